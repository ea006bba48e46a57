#include "platform/sql/sql.h"

#include <errmsg.h>
#include <mysql.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>

namespace platform::sql {

namespace {

// `s` in double quotes with quotes, backslashes and control bytes escaped, so that odd bytes
// stay visible in a message.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// ---- The "mysql" driver -------------------------------------------------------------------

constexpr unsigned defaultTimeoutSeconds = 10;
// Connector/C keeps its limits as int milliseconds; stay well inside that.
constexpr double maxTimeoutSeconds = 1'000'000;
// Only plugins that never put the password on the wire in clear; a server cannot talk the
// client down to "mysql_clear_password" or "dialog".
constexpr const char* allowedAuthPlugins =
    "mysql_native_password,client_ed25519,caching_sha2_password,sha256_password";

struct mysqlConfig {
  std::string user;
  std::string passwd;
  std::string net;
  std::string addr;
  std::string dbName;
  bool parseTime = false;
  // Whole seconds; 0 is no limit.
  unsigned timeout = defaultTimeoutSeconds;
  unsigned readTimeout = defaultTimeoutSeconds;
  unsigned writeTimeout = defaultTimeoutSeconds;
};

// "host:port" or "[host]:port" into its two parts; nullopt when there is no port part.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos || end + 1 >= addr.size() || addr[end + 1] != ':') {
      return std::nullopt;
    }
    return std::pair{std::string(addr.substr(1, end - 1)), std::string(addr.substr(end + 2))};
  }
  size_t colon = addr.find(':');
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1))};
}

std::string ensureHavePort(const std::string& addr) {
  if (splitHostPort(addr)) return addr;
  bool ipv6 = addr.find(':') != std::string::npos;
  return (ipv6 ? "[" + addr + "]" : addr) + ":3306";
}

std::optional<bool> readBool(std::string_view s) {
  if (s == "1" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

// A duration without a sign ("10s", "1.5m", "1h30m", "0": numbers with the units h, m, s, ms,
// us or ns, fractions allowed) in whole seconds, rounded up.
std::optional<unsigned> readSeconds(std::string_view s) {
  if (s == "0") return 0;
  if (s.empty()) return std::nullopt;
  static const std::map<std::string_view, double> units = {
      {"ns", 1e-9}, {"us", 1e-6}, {"\xc2\xb5s", 1e-6}, {"\xce\xbcs", 1e-6},
      {"ms", 1e-3}, {"s", 1},     {"m", 60},           {"h", 3600}};
  auto isNumber = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
  double total = 0;
  size_t i = 0;
  while (i < s.size()) {
    // Digits by hand rather than through the C library, whose decimal point follows the locale.
    double value = 0, scale = 1;
    bool digits = false, fraction = false;
    for (; i < s.size() && isNumber(s[i]); ++i) {
      if (s[i] == '.') {
        if (fraction) return std::nullopt;
        fraction = true;
      } else if (fraction) {
        scale /= 10;
        value += (s[i] - '0') * scale;
        digits = true;
      } else {
        value = value * 10 + (s[i] - '0');
        digits = true;
      }
    }
    size_t start = i;
    while (i < s.size() && !isNumber(s[i])) ++i;
    auto unit = units.find(s.substr(start, i - start));
    if (!digits || unit == units.end()) return std::nullopt;
    total += value * unit->second;
  }
  return static_cast<unsigned>(std::ceil(std::min(total, maxTimeoutSeconds)));
}

std::string parseParams(std::string_view params, mysqlConfig& cfg) {
  while (!params.empty()) {
    size_t amp = params.find('&');
    std::string_view param = params.substr(0, amp);
    params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
    size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = param.substr(0, eq), value = param.substr(eq + 1);
    if (key == "parseTime") {
      auto b = readBool(value);
      if (!b) return "invalid bool value: " + std::string(value);
      cfg.parseTime = *b;
    } else if (key == "timeout" || key == "readTimeout" || key == "writeTimeout") {
      auto seconds = readSeconds(value);
      if (!seconds) return "invalid DSN: invalid duration " + quote(value) + " for " + quote(key);
      unsigned& limit = key == "timeout"       ? cfg.timeout
                        : key == "readTimeout" ? cfg.readTimeout
                                               : cfg.writeTimeout;
      limit = *seconds;
    } else {
      // Any other pair is refused rather than passed on as a session variable: the check has
      // no use for them, so a typo cannot pass unnoticed.
      return "invalid DSN: unsupported parameter " + quote(key);
    }
  }
  return "";
}

// Splits the data-source name: the last "/" ends the address part,
// the last "@" before it ends the credentials, the first ":" in them ends the user name.
// No message quotes the credentials.
std::string parseDSN(std::string_view dsn, mysqlConfig& cfg) {
  size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos) {
    if (!dsn.empty()) return "invalid DSN: missing the slash separating the database name";
  } else {
    std::string_view left = dsn.substr(0, slash);
    size_t netStart = 0;
    if (size_t at = left.rfind('@'); at != std::string_view::npos) {
      std::string_view credentials = left.substr(0, at);
      size_t colon = credentials.find(':');
      cfg.user = credentials.substr(0, colon);
      if (colon != std::string_view::npos) cfg.passwd = credentials.substr(colon + 1);
      netStart = at + 1;
    }
    std::string_view netAddr = left.substr(netStart);
    size_t paren = netAddr.find('(');
    if (paren != std::string_view::npos) {
      if (netAddr.back() != ')') {
        if (netAddr.find(')', paren + 1) != std::string_view::npos) {
          return "invalid DSN: did you forget to escape a param value?";
        }
        return "invalid DSN: network address not terminated (missing closing brace)";
      }
      cfg.addr = netAddr.substr(paren + 1, netAddr.size() - paren - 2);
    }
    cfg.net = netAddr.substr(0, paren);

    std::string_view rest = dsn.substr(slash + 1);
    size_t question = rest.find('?');
    cfg.dbName = rest.substr(0, question);
    if (question != std::string_view::npos) {
      if (std::string err = parseParams(rest.substr(question + 1), cfg); !err.empty()) return err;
    }
  }

  if (cfg.net.empty()) cfg.net = "tcp";
  if (cfg.net != "tcp") return "invalid DSN: unsupported network " + quote(cfg.net);
  cfg.addr = cfg.addr.empty() ? "127.0.0.1:3306" : ensureHavePort(cfg.addr);
  return "";
}

// Connector/C's message; a server's own error as "Error <code> (<state>): <message>". The password
// is cut out in case a server ever echoes it back.
std::string errorText(MYSQL* mysql, const std::string& password) {
  unsigned code = mysql_errno(mysql);
  std::string text = mysql_error(mysql);
  if (code > 0 && code < CR_MIN_ERROR) {
    text = "Error " + std::to_string(code) + " (" + mysql_sqlstate(mysql) + "): " + text;
  }
  if (text.empty()) text = "mysql: unknown error";
  if (!password.empty()) {
    for (size_t at = text.find(password); at != std::string::npos;
         at = text.find(password, at + 3)) {
      text.replace(at, password.size(), "***");
    }
  }
  return text;
}

class mysqlConn : public Conn {
 public:
  mysqlConn(MYSQL* mysql, std::string password) : mysql_(mysql), password_(std::move(password)) {}
  ~mysqlConn() override { mysql_close(mysql_); }
  mysqlConn(const mysqlConn&) = delete;
  mysqlConn& operator=(const mysqlConn&) = delete;

  std::string Ping() override {
    return mysql_ping(mysql_) == 0 ? "" : errorText(mysql_, password_);
  }

 private:
  MYSQL* mysql_;
  std::string password_;
};

class mysqlConnector : public Connector {
 public:
  explicit mysqlConnector(mysqlConfig cfg) : cfg_(std::move(cfg)) {}

  std::pair<std::unique_ptr<Conn>, std::string> Connect() override {
    auto hostPort = splitHostPort(cfg_.addr);
    unsigned port = 0;
    if (hostPort) port = readPort(hostPort->second);
    // Port 0 would make Connector/C fall back to MYSQL_TCP_PORT or its built-in default.
    if (port == 0) return {nullptr, "dial tcp " + cfg_.addr + ": invalid port"};

    MYSQL* mysql = mysql_init(nullptr);
    if (mysql == nullptr) return {nullptr, "mysql: out of memory"};
    auto conn = std::make_unique<mysqlConn>(mysql, cfg_.passwd);
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    // No query runs here, but a server must never be able to ask for a local file.
    unsigned localInfile = 0;
    // Connector/C waits for the server's greeting and login answer within the connect
    // limit, and for each later read or write within its own limit; it does not retry.
    bool ok = mysql_optionsv(mysql, MYSQL_OPT_PROTOCOL, &protocol) == 0 &&
              mysql_optionsv(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &cfg_.timeout) == 0 &&
              mysql_optionsv(mysql, MYSQL_OPT_READ_TIMEOUT, &cfg_.readTimeout) == 0 &&
              mysql_optionsv(mysql, MYSQL_OPT_WRITE_TIMEOUT, &cfg_.writeTimeout) == 0 &&
              mysql_optionsv(mysql, MYSQL_OPT_LOCAL_INFILE, &localInfile) == 0 &&
              mysql_optionsv(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4") == 0 &&
              mysql_optionsv(mysql, MARIADB_OPT_RESTRICTED_AUTH, allowedAuthPlugins) == 0;
    if (!ok) return {nullptr, "mysql: a connection option was refused"};
    // The password goes in even when empty, so that Connector/C never reads MYSQL_PWD.
    if (mysql_real_connect(mysql, hostPort->first.c_str(), cfg_.user.c_str(), cfg_.passwd.c_str(),
                           cfg_.dbName.empty() ? nullptr : cfg_.dbName.c_str(), port, nullptr,
                           0) == nullptr) {
      return {nullptr, errorText(mysql, cfg_.passwd)};
    }
    return {std::move(conn), ""};
  }

 private:
  static unsigned readPort(std::string_view s) {
    if (s.empty() || s.size() > 5) return 0;
    unsigned port = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return 0;
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
    return port <= 65535 ? port : 0;
  }

  const mysqlConfig cfg_;
};

class mysqlDriver : public Driver {
 public:
  // Connector/C's global set-up is not thread-safe; the registry runs this once, before any
  // session can exist. The library is never ended: sessions may outlive every static.
  mysqlDriver() : started_(mysql_library_init(0, nullptr, nullptr) == 0) {}

  std::pair<std::unique_ptr<Connector>, std::string> OpenConnector(
      std::string_view dataSourceName) override {
    if (!started_) return {nullptr, "mysql: the client library failed to start"};
    mysqlConfig cfg;
    if (std::string err = parseDSN(dataSourceName, cfg); !err.empty()) return {nullptr, err};
    return {std::make_unique<mysqlConnector>(std::move(cfg)), ""};
  }

 private:
  const bool started_;
};

// ---- The registry -------------------------------------------------------------------------

struct registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Driver>, std::less<>> drivers;
};

registry& drivers() {
  static registry* r = [] {
    // Never destroyed, so that handles kept in other statics stay usable until the end.
    auto* created = new registry;
    created->drivers.emplace("mysql", std::make_shared<mysqlDriver>());
    return created;
  }();
  return *r;
}

}  // namespace

std::string Register(std::string_view name, std::shared_ptr<Driver> driver) {
  if (driver == nullptr) return "sql: Register driver is nil";
  if (name.empty()) return "sql: Register driver name is empty";
  registry& r = drivers();
  std::lock_guard lock(r.mu);
  if (!r.drivers.emplace(std::string(name), std::move(driver)).second) {
    return "sql: Register called twice for driver " + std::string(name);
  }
  return "";
}

DB::DB(std::unique_ptr<Connector> connector) : connector_(std::move(connector)) {}

std::string DB::Ping() {
  std::lock_guard lock(mu_);
  if (conn_ != nullptr) {
    if (std::string err = conn_->Ping(); err.empty()) return "";
    conn_.reset();
  }
  auto [conn, err] = connector_->Connect();
  if (!err.empty()) return err;
  if (err = conn->Ping(); !err.empty()) return err;
  conn_ = std::move(conn);
  return "";
}

std::pair<std::shared_ptr<DB>, std::string> Open(std::string_view driverName,
                                                 std::string_view dataSourceName) {
  std::shared_ptr<Driver> driver;
  {
    registry& r = drivers();
    std::lock_guard lock(r.mu);
    auto found = r.drivers.find(driverName);
    if (found == r.drivers.end()) {
      return {nullptr, "sql: unknown driver " + quote(driverName) + " (not registered)"};
    }
    driver = found->second;
  }
  auto [connector, err] = driver->OpenConnector(dataSourceName);
  if (!err.empty()) return {nullptr, err};
  return {std::make_shared<DB>(std::move(connector)), ""};
}

}  // namespace platform::sql
