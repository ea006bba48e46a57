// The database check and the SQL layer under it, against a real MariaDB server started for this
// executable, a listener that never answers and a port where nothing listens.
#include "core/database/database.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "platform/sql/sql.h"
#include "support/mariadb.h"
#include "support/ports.h"

namespace {

using core::database::Config;
using tests::support::ClosedPort;
using tests::support::MariaDB;
using tests::support::SilentServer;

auto* const env = tests::support::AddMariaDBEnvironment(TALVERO_SOURCE_DIR);

// Init writes the package's state; every test that runs it starts from the state at start-up.
void resetCheck() {
  core::database::DB.reset();
  core::database::IsConnected = false;
  core::database::Error.clear();
}

Config configFor(const MariaDB& server) {
  return {server.Host(), std::to_string(server.Port()), server.User(), server.Password(),
          server.Schema()};
}

std::string dsnFor(const MariaDB& server, const std::string& user, const std::string& password) {
  return user + ":" + password + "@tcp(127.0.0.1:" + std::to_string(server.Port()) + ")/" +
         server.Schema();
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Runs `call` on a thread of its own against `silent`. A client still waiting after `limit` is
// let go by closing the silent server's connections, so the test ends either way. Returns
// {whether `call` returned within `limit`, its error}.
std::pair<bool, std::string> callAgainst(SilentServer& silent, std::chrono::seconds limit,
                                         std::function<std::string()> call) {
  auto result = std::async(std::launch::async, std::move(call));
  bool inTime = result.wait_for(limit) == std::future_status::ready;
  silent.Stop();
  return {inTime, result.get()};
}

TEST(DataSourceName, JoinsTheTenPiecesAsTheyAre) {
  struct Case {
    Config config;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"db.example", "3306", "hml", "abc123xyz", "hml_mkt_talvero"},
       "hml:abc123xyz@tcp(db.example:3306)/hml_mkt_talvero?parseTime=true"},
      {{"", "", "", "", ""}, ":@tcp(:)/?parseTime=true"},
      // Nothing is escaped or trimmed.
      {{" h ", "x:1", "u@s", "p@ss:w/rd", "s?t"}, "u@s:p@ss:w/rd@tcp( h :x:1)/s?t?parseTime=true"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::database::DataSourceName(c.config), c.expected);
  }
}

TEST(Init, PassesAgainstTheServer) {
  // "localhost" must go over TCP too: the user exists only for 127.0.0.1.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    resetCheck();
    core::database::Error = "left over from an earlier check";
    Config config = configFor(env->Server());
    config.Host = host;
    EXPECT_EQ(core::database::Init(config), "");
    EXPECT_TRUE(core::database::IsConnected);
    EXPECT_EQ(core::database::Error, "");
    ASSERT_NE(core::database::DB, nullptr);
    // The handle keeps its session and still answers.
    EXPECT_EQ(core::database::DB->Ping().error(), "");
  }
}

TEST(Init, FailsWhenTheLoginOrTheConnectionFails) {
  const MariaDB& server = env->Server();
  const Config good = configFor(server);
  ClosedPort closed;
  auto with = [&](const std::function<void(Config&)>& change) {
    Config config = good;
    change(config);
    return config;
  };
  struct Case {
    const char* name;
    Config config;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"wrong password", with([](Config& c) { c.Pass = "wrongpass"; }),
       "Error 1045 (28000): Access denied for user 'hml'@'127.0.0.1' (using password: YES)"},
      {"unknown user", with([](Config& c) { c.User = "nobody"; }),
       "Error 1045 (28000): Access denied for user 'nobody'@'127.0.0.1'"},
      {"schema the user may not use", with([](Config& c) { c.Schema = "hml_mkt_absent"; }),
       "Error 1044 (42000): Access denied for user 'hml'@'127.0.0.1' to database "
       "'hml_mkt_absent'"},
      {"nothing listens", with([&](Config& c) { c.Port = std::to_string(closed.Port()); }),
       "Can't connect to server on '127.0.0.1'"},
      {"port that is no number", with([](Config& c) { c.Port = "33o6"; }), "invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetCheck();
    std::string err = core::database::Init(c.config);
    EXPECT_TRUE(contains(err, c.expected)) << err;
    EXPECT_EQ(core::database::Error, err);
    EXPECT_FALSE(core::database::IsConnected);
    // Opening succeeded; only the ping failed.
    EXPECT_NE(core::database::DB, nullptr);
    EXPECT_FALSE(contains(err, c.config.Pass)) << err;
    EXPECT_FALSE(contains(err, good.Pass)) << err;
  }
}

TEST(Init, SkipsThePingWhenOpeningFails) {
  resetCheck();
  // Nothing is escaped, so a schema can carry an option that the driver rejects.
  Config config = configFor(env->Server());
  config.Schema += "?parseTime=maybe&";
  std::string err = core::database::Init(config);
  EXPECT_EQ(err, "invalid bool value: maybe");
  EXPECT_EQ(core::database::Error, err);
  EXPECT_FALSE(core::database::IsConnected);
  EXPECT_EQ(core::database::DB, nullptr);
}

TEST(Init, GivesUpOnAServerThatNeverAnswers) {
  resetCheck();
  SilentServer silent;
  Config config = configFor(env->Server());
  config.Port = std::to_string(silent.Port());
  // The limit is 10 s; the rest is slack for a loaded machine.
  auto [inTime, err] = callAgainst(silent, std::chrono::seconds(40),
                                   [&config] { return core::database::Init(config); });
  EXPECT_TRUE(inTime) << "Init was still waiting after 40 s";
  EXPECT_TRUE(contains(err, "Lost connection")) << err;
  EXPECT_EQ(core::database::Error, err);
  EXPECT_FALSE(core::database::IsConnected);
}

TEST(Open, FailsForAnUnknownDriver) {
  auto db = platform::sql::Open("postgres", dsnFor(env->Server(), "hml", "secret123"));
  EXPECT_FALSE(db.ok());
  EXPECT_EQ(db.error(), "sql: unknown driver \"postgres\" (not registered)");
}

// Refuses every name, quoting it back: enough to see that Open reaches the driver.
class RefusingDriver : public platform::sql::Driver {
 public:
  platform::result::Result<std::unique_ptr<platform::sql::Connector>> OpenConnector(
      std::string_view dataSourceName) override {
    return platform::result::Fail("refused " + std::string(dataSourceName));
  }
};

TEST(Register, AddsDriversAndGuardsTheirNames) {
  auto driver = std::make_shared<RefusingDriver>();
  EXPECT_TRUE(platform::sql::Register("refusing", driver).ok());
  EXPECT_EQ(platform::sql::Open("refusing", "a:b@tcp(h:1)/s").error(), "refused a:b@tcp(h:1)/s");
  EXPECT_EQ(platform::sql::Register("refusing", driver).error(),
            "sql: Register called twice for driver refusing");
  EXPECT_EQ(platform::sql::Register("mysql", driver).error(),
            "sql: Register called twice for driver mysql");
  EXPECT_EQ(platform::sql::Register("", driver).error(), "sql: Register driver name is empty");
  EXPECT_EQ(platform::sql::Register("none", nullptr).error(), "sql: Register driver is nil");
  auto db = platform::sql::Open("mysql", "/");
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_NE(*db, nullptr);
}

TEST(Open, RejectsMalformedNamesWithoutShowingThePassword) {
  struct Case {
    std::string dsn;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"hml:s3cr3tpw@tcp(127.0.0.1:3306)",
       "invalid DSN: missing the slash separating the database name"},
      {"hml:s3cr3tpw@tcp(127.0.0.1:3306/db",
       "invalid DSN: network address not terminated (missing closing brace)"},
      {"hml:s3cr3tpw@tcp(127.0.0.1:3306)x/db",
       "invalid DSN: did you forget to escape a param value?"},
      {"hml:s3cr3tpw@unix(/tmp/sock)/db", "invalid DSN: unsupported network \"unix\""},
      {"hml:s3cr3tpw@tcp(h:1)/db?parseTime=maybe", "invalid bool value: maybe"},
      {"hml:s3cr3tpw@tcp(h:1)/db?timeout=10",
       "invalid DSN: invalid duration \"10\" for \"timeout\""},
      {"hml:s3cr3tpw@tcp(h:1)/db?writeTimeout=1.2.3s",
       "invalid DSN: invalid duration \"1.2.3s\" for \"writeTimeout\""},
      {"hml:s3cr3tpw@tcp(h:1)/db?readTimeout=-1s",
       "invalid DSN: invalid duration \"-1s\" for \"readTimeout\""},
      {"hml:s3cr3tpw@tcp(h:1)/db?parseTime=true&tls=true",
       "invalid DSN: unsupported parameter \"tls\""},
      // A control byte in a name is quoted as its escape, so the message stays one line.
      {"hml:s3cr3tpw@tcp(h:1)/db?t\nls=true", "invalid DSN: unsupported parameter \"t\\nls\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto db = platform::sql::Open("mysql", c.dsn);
    EXPECT_FALSE(db.ok());
    EXPECT_EQ(db.error(), c.expected);
    EXPECT_FALSE(contains(db.error(), "s3cr3tpw"));
  }
}

// Names whose credentials lack their "@" or run past their place: the parts a message would
// quote (the network, an option's value) then hold pieces of the password.
TEST(Open, NeverShowsAPieceOfThePasswordOfANameThatLacksItsAtSign) {
  const std::string unshown = "invalid DSN: unsupported network (not shown)";
  struct Case {
    std::string dsn;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"hml:s3cr3tpw/db", unshown},
      {"hml:s3cr(3tpw)/db", unshown},
      {"hml:s3cr@3tpw/db", unshown},
      {"hml:s3cr/3tpw@tcp(h:1)", unshown},
      {"hml:s3cr/3tpw?parseTime=maybe@tcp(h:1)", unshown},
      // The password is known here, and cut out of the option's value that quotes it.
      {"hml:x@/db?parseTime=s3cr3tpw", "invalid bool value: s3cr3tpw"},
      {"hml:s3cr3tpw@/db?parseTime=s3cr3tpw", "invalid bool value: ***"},
      {"hml:s3cr3tpw@tcp(h:s3cr3tpw)/db", ""},
      // A transport's own name is no secret.
      {"hml:s3cr3tpw@tcp6(h:1)/db", "invalid DSN: unsupported network \"tcp6\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto db = platform::sql::Open("mysql", c.dsn);
    if (c.expected.empty()) {
      // Parsed; the address fails only when the session is opened.
      ASSERT_TRUE(db.ok()) << db.error();
      const std::string err = (*db)->Ping().error();
      EXPECT_EQ(err, "dial tcp h:***: invalid port");
      continue;
    }
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error(), c.expected);
    if (c.dsn.starts_with("hml:s3cr")) {
      for (const char* piece : {"s3cr", "3t", "pw"}) EXPECT_FALSE(contains(db.error(), piece));
    }
  }
}

// A password with every character the name is split at logs in, and a wrong one is refused
// with the server's text, which holds neither.
TEST(Init, TakesAPasswordThatHoldsTheNamesSeparators) {
  const MariaDB& server = env->Server();
  const std::string odd = "Pw@tcp(9:1)/x?parseTime=maybe";
  ASSERT_EQ(server
                .Execute("CREATE USER IF NOT EXISTS 'sep'@'127.0.0.1' IDENTIFIED BY '" + odd +
                         "'; GRANT ALL ON " + server.Schema() + ".* TO 'sep'@'127.0.0.1';")
                .error(),
            "");
  Config config = configFor(server);
  config.User = "sep";
  const struct {
    std::string password;
    std::string expected;
  } cases[] = {
      {odd, ""},
      {"Wr@tcp(ong)/pw?timeout=x",
       "Error 1045 (28000): Access denied for user 'sep'@'127.0.0.1' (using password: YES)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    resetCheck();
    config.Pass = c.password;
    EXPECT_EQ(core::database::Init(config), c.expected);
    EXPECT_EQ(core::database::IsConnected, c.expected.empty());
  }
}

TEST(Open, SplitsTheNameAtTheLastSlashAndTheLastAtSignBeforeIt) {
  const MariaDB& server = env->Server();
  // Every character that the split looks for, in the password.
  const std::string odd = "p@ss:w/rd(x)";
  ASSERT_EQ(server
                .Execute("CREATE USER IF NOT EXISTS 'odd'@'127.0.0.1' IDENTIFIED BY '" + odd +
                         "'; GRANT ALL ON " + server.Schema() + ".* TO 'odd'@'127.0.0.1';")
                .error(),
            "");
  const std::string port = std::to_string(server.Port());
  const std::vector<std::string> reachable = {
      "odd:" + odd + "@tcp(127.0.0.1:" + port + ")/" + server.Schema(),
      "odd:" + odd + "@tcp(127.0.0.1:" + port + ")/" + server.Schema() +
          "?parseTime=true&timeout=5s&readTimeout=1m&writeTimeout=1.5s&noValue",
      "odd:" + odd + "@tcp(127.0.0.1:" + port + ")/",
      "odd:" + odd + "@tcp(localhost:" + port + ")/?parseTime=0",
  };
  for (const auto& dsn : reachable) {
    SCOPED_TRACE(dsn);
    auto db = platform::sql::Open("mysql", dsn);
    ASSERT_TRUE(db.ok()) << db.error();
    EXPECT_EQ((*db)->Ping().error(), "");
  }
  // Forms that open without connecting; where they point, nothing answers.
  ClosedPort closed;
  const std::vector<std::string> unreachable = {
      "",
      "/",
      "hml@/db",
      "hml:pw@/db",
      "hml:pw@tcp/db",
      "hml:pw@tcp()/db",
      "hml:pw@tcp(::1)/db",
      "hml:pw@tcp([::1]:" + std::to_string(closed.Port()) + ")/db?timeout=0",
      "hml:pw@tcp(127.0.0.1:" + std::to_string(closed.Port()) + ")/db",
      "hml:pw@tcp(127.0.0.1:1)/db?timeout=1h30m&readTimeout=.5s&writeTimeout=250ms",
  };
  for (const auto& dsn : unreachable) {
    SCOPED_TRACE(dsn);
    auto db = platform::sql::Open("mysql", dsn);
    ASSERT_TRUE(db.ok()) << db.error();
    EXPECT_NE(*db, nullptr);
  }
}

TEST(Ping, KeepsItsSessionAndReplacesABrokenOne) {
  const MariaDB& server = env->Server();
  const std::string setUp =
      "CREATE USER IF NOT EXISTS 'keeper'@'127.0.0.1' IDENTIFIED BY 'first';"
      "ALTER USER 'keeper'@'127.0.0.1' IDENTIFIED BY 'first';"
      "GRANT ALL ON " +
      server.Schema() + ".* TO 'keeper'@'127.0.0.1';";
  ASSERT_EQ(server.Execute(setUp).error(), "");
  auto sessionIds = [&server] {
    auto ids = server.Execute(
        "SELECT ID FROM information_schema.PROCESSLIST WHERE USER = 'keeper' ORDER BY ID;");
    EXPECT_EQ(ids.error(), "");
    return ids.value_or("");
  };
  auto opened = platform::sql::Open("mysql", dsnFor(server, "keeper", "first"));
  ASSERT_TRUE(opened.ok()) << opened.error();
  const std::shared_ptr<platform::sql::DB> db = *opened;
  ASSERT_EQ(db->Ping().error(), "");
  const std::string first = sessionIds();
  ASSERT_FALSE(first.empty());

  // A second login would now be refused; the kept session needs none.
  ASSERT_EQ(server.Execute("ALTER USER 'keeper'@'127.0.0.1' IDENTIFIED BY 'second';").error(), "");
  EXPECT_EQ(db->Ping().error(), "");
  EXPECT_EQ(sessionIds(), first);
  auto fresh = platform::sql::Open("mysql", dsnFor(server, "keeper", "first"));
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_TRUE(contains((*fresh)->Ping().error(), "Access denied"))
      << "the new handle logged in anyway";

  // Killed on the server's side, the session is replaced by a new one at the next ping.
  ASSERT_EQ(server
                .Execute("ALTER USER 'keeper'@'127.0.0.1' IDENTIFIED BY 'first';"
                         "KILL " +
                         first + ";")
                .error(),
            "");
  EXPECT_EQ(db->Ping().error(), "");
  const std::string second = sessionIds();
  EXPECT_FALSE(second.empty());
  EXPECT_NE(second, first);
}

TEST(Ping, HonoursAShorterTimeoutFromTheName) {
  SilentServer silent;
  auto opened = platform::sql::Open(
      "mysql", "hml:pw@tcp(127.0.0.1:" + std::to_string(silent.Port()) + ")/db?timeout=1s");
  ASSERT_TRUE(opened.ok()) << opened.error();
  const std::shared_ptr<platform::sql::DB> db = *opened;
  // Well under the default limit of 10 s, so a timeout that was not applied shows.
  auto [inTime, pingErr] =
      callAgainst(silent, std::chrono::seconds(8), [&db] { return db->Ping().error(); });
  EXPECT_TRUE(inTime) << "the 1 s limit was not applied";
  EXPECT_TRUE(contains(pingErr, "Lost connection")) << pingErr;
}

}  // namespace
