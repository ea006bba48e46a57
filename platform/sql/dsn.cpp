// The "mysql" driver's data-source names and sessions, shared by the handle of sql.h and the
// pool of pool.h.
#include <errmsg.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "platform/sql/mysql.h"
#include "platform/sql/sql.h"
#include "platform/text/text.h"

namespace platform::sql {

using result::Fail;
using result::Result;
using result::Status;

// `message` with every occurrence of `password` cut out.
std::string withoutPassword(std::string message, const std::string& password) {
  if (password.empty()) return message;
  for (size_t at = message.find(password); at != std::string::npos;
       at = message.find(password, at + 3)) {
    message.replace(at, password.size(), "***");
  }
  return message;
}

namespace {

// Connector/C keeps its limits as int milliseconds; stay well inside that.
constexpr double maxTimeoutSeconds = 1'000'000;
// Only plugins that never put the password on the wire in clear; a server cannot talk the
// client down to "mysql_clear_password" or "dialog".
constexpr const char* allowedAuthPlugins =
    "mysql_native_password,client_ed25519,caching_sha2_password,sha256_password";

std::string ensureHavePort(const std::string& addr) {
  if (text::SplitHostPort(addr)) return addr;
  bool ipv6 = addr.find(':') != std::string::npos;
  return (ipv6 ? "[" + addr + "]" : addr) + ":" + std::to_string(DefaultPort);
}

Result<bool> readBool(std::string_view s) {
  if (s == "1" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "false" || s == "FALSE" || s == "False") return false;
  return Fail("invalid bool value: " + std::string(s));
}

// A duration without a sign ("10s", "1.5m", "1h30m", "0": numbers with the units h, m, s, ms,
// us or ns, fractions allowed) in whole seconds, rounded up.
Result<unsigned> readSeconds(std::string_view s) {
  const result::Failure invalid{"invalid duration " + text::Quote(s)};
  if (s == "0") return 0u;
  if (s.empty()) return invalid;
  static const std::map<std::string_view, double> units = {
      {"ns", 1e-9}, {"us", 1e-6}, {"\xc2\xb5s", 1e-6}, {"\xce\xbcs", 1e-6},
      {"ms", 1e-3}, {"s", 1},     {"m", 60},           {"h", 3600}};
  auto isNumber = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
  double total = 0;
  size_t i = 0;
  while (i < s.size()) {
    // Digits read by hand: the decimal point must not follow the locale.
    double value = 0, scale = 1;
    bool digits = false, fraction = false;
    for (; i < s.size() && isNumber(s[i]); ++i) {
      if (s[i] == '.') {
        if (fraction) return invalid;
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
    if (!digits || unit == units.end()) return invalid;
    total += value * unit->second;
  }
  return static_cast<unsigned>(std::ceil(std::min(total, maxTimeoutSeconds)));
}

Status parseParams(std::string_view params, MysqlConfig& cfg) {
  while (!params.empty()) {
    size_t amp = params.find('&');
    std::string_view param = params.substr(0, amp);
    params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
    size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = param.substr(0, eq), value = param.substr(eq + 1);
    if (key == "parseTime") {
      Result<bool> b = readBool(value);
      if (!b) return b.failure();
      cfg.parseTime = *b;
    } else if (key == "timeout" || key == "readTimeout" || key == "writeTimeout") {
      Result<unsigned> seconds = readSeconds(value);
      if (!seconds) return Fail("invalid DSN: " + seconds.error() + " for " + text::Quote(key));
      unsigned& limit = key == "timeout"       ? cfg.timeout
                        : key == "readTimeout" ? cfg.readTimeout
                                               : cfg.writeTimeout;
      limit = *seconds;
    } else {
      // Any other pair is refused rather than passed on as a session variable: the check has
      // no use for them, so a typo cannot pass unnoticed.
      return Fail("invalid DSN: unsupported parameter " + text::Quote(key));
    }
  }
  return {};
}

// The credentials and the network ahead of the data-source name's last "/": the last "@"
// ends the credentials, the first ":" in them ends the user name. No message quotes the
// credentials.
Status parseAddressPart(std::string_view left, MysqlConfig& cfg) {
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
        return Fail("invalid DSN: did you forget to escape a param value?");
      }
      return Fail("invalid DSN: network address not terminated (missing closing brace)");
    }
    cfg.addr = netAddr.substr(paren + 1, netAddr.size() - paren - 2);
  }
  cfg.net = netAddr.substr(0, paren);
  return {};
}

// The network named in an error: only a transport's own name, which is no secret. Any other
// word may be a piece of the credentials of a name that lacks their "@" ("user:password/db",
// "user:pass@word/db"), so it is not shown.
std::string shownNetwork(std::string_view net) {
  static const std::string_view known[] = {"tcp4", "tcp6", "udp", "unix", "pipe", "memory"};
  if (std::find(std::begin(known), std::end(known), net) != std::end(known)) {
    return text::Quote(net);
  }
  return "(not shown)";
}

// Splits the data-source name at its last "/": credentials and address before it, the schema
// and the options after it. The address part is settled first, so that a name whose
// credentials run past their place fails there, before an option's value is quoted.
Status splitDsn(std::string_view dsn, MysqlConfig& cfg) {
  size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos) {
    if (!dsn.empty()) return Fail("invalid DSN: missing the slash separating the database name");
  } else {
    if (Status s = parseAddressPart(dsn.substr(0, slash), cfg); !s) return s.failure();
  }
  if (cfg.net.empty()) cfg.net = "tcp";
  if (cfg.net != "tcp") return Fail("invalid DSN: unsupported network " + shownNetwork(cfg.net));
  if (slash != std::string_view::npos) {
    std::string_view rest = dsn.substr(slash + 1);
    size_t question = rest.find('?');
    cfg.dbName = rest.substr(0, question);
    if (question != std::string_view::npos) {
      if (Status s = parseParams(rest.substr(question + 1), cfg); !s) return s.failure();
    }
  }
  cfg.addr = cfg.addr.empty() ? ensureHavePort("127.0.0.1") : ensureHavePort(cfg.addr);
  return {};
}

struct ServerAddress {
  std::string host;
  unsigned port;
};

// The server of "host:port", its port 1 to 65535 in decimal digits. Port 0 would make
// Connector/C fall back to MYSQL_TCP_PORT or its built-in default.
Result<ServerAddress> parseServerAddress(const std::string& addr) {
  const result::Failure invalid{"dial tcp " + addr + ": invalid port"};
  Result<text::HostPort> split = text::SplitHostPort(addr);
  if (!split) return invalid;
  const std::string& port = split->port;
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), text::IsDigit)) {
    return invalid;
  }
  const auto number = static_cast<unsigned>(std::stoul(port));
  if (number == 0 || number > 65535) return invalid;
  return ServerAddress{std::move(split->host), number};
}

// The session's options: TCP only, the limits of `cfg`, no local files, and only login
// plugins that never put the password on the wire in clear.
Status setOptions(MYSQL* mysql, const MysqlConfig& cfg) {
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  // No query runs here, but a server must never be able to ask for a local file.
  unsigned localInfile = 0;
  // Connector/C waits for the server's greeting and login answer within the connect
  // limit, and for each later read or write within its own limit; it does not retry.
  bool ok = mysql_optionsv(mysql, MYSQL_OPT_PROTOCOL, &protocol) == 0 &&
            mysql_optionsv(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &cfg.timeout) == 0 &&
            mysql_optionsv(mysql, MYSQL_OPT_READ_TIMEOUT, &cfg.readTimeout) == 0 &&
            mysql_optionsv(mysql, MYSQL_OPT_WRITE_TIMEOUT, &cfg.writeTimeout) == 0 &&
            mysql_optionsv(mysql, MYSQL_OPT_LOCAL_INFILE, &localInfile) == 0 &&
            mysql_optionsv(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4") == 0 &&
            mysql_optionsv(mysql, MARIADB_OPT_RESTRICTED_AUTH, allowedAuthPlugins) == 0;
  if (!ok) return Fail("mysql: a connection option was refused");
  return {};
}

}  // namespace

// The parsed name; a failure never holds the password, wherever in the name it stood.
Result<MysqlConfig> parseDsn(std::string_view dsn) {
  MysqlConfig cfg;
  if (Status split = splitDsn(dsn, cfg); !split) {
    return Fail(withoutPassword(split.error(), cfg.passwd));
  }
  return cfg;
}

// Connector/C's message; a server's own error as "Error <code> (<state>): <message>". The password
// is cut out in case a server ever echoes it back.
std::string errorText(MYSQL* mysql, const std::string& password) {
  unsigned code = mysql_errno(mysql);
  std::string message = mysql_error(mysql);
  if (code > 0 && code < CR_MIN_ERROR) {
    message = "Error " + std::to_string(code) + " (" + mysql_sqlstate(mysql) + "): " + message;
  }
  if (message.empty()) message = "mysql: unknown error";
  return withoutPassword(std::move(message), password);
}

bool libraryStarted() {
  // Connector/C's global set-up is not thread-safe; a static's first use runs it once, before
  // any session can exist. The library is never ended: sessions may outlive every static.
  static const bool started = mysql_library_init(0, nullptr, nullptr) == 0;
  return started;
}

Result<MYSQL*> connectMysql(const MysqlConfig& cfg) {
  Result<ServerAddress> address = parseServerAddress(cfg.addr);
  if (!address) return Fail(withoutPassword(address.error(), cfg.passwd));
  MYSQL* mysql = mysql_init(nullptr);
  if (mysql == nullptr) return Fail("mysql: out of memory");
  Status ready = setOptions(mysql, cfg);
  // The password goes in even when empty, so that Connector/C never reads MYSQL_PWD.
  if (ready &&
      mysql_real_connect(mysql, address->host.c_str(), cfg.user.c_str(), cfg.passwd.c_str(),
                         cfg.dbName.empty() ? nullptr : cfg.dbName.c_str(), address->port, nullptr,
                         0) == nullptr) {
    ready = Fail(errorText(mysql, cfg.passwd), static_cast<int>(mysql_errno(mysql)));
  }
  if (!ready) {
    mysql_close(mysql);
    return ready.failure();
  }
  return mysql;
}

}  // namespace platform::sql
