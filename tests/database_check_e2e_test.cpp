// End to end on the real talvero-api binary: the database check at start-up against a real
// MariaDB server whose password holds every character the data-source name is split at, a port
// where nothing listens and a wrong password. A failed check is logged once with the client's
// own text, which readiness repeats; with TALVERO_DB_REQUIRED=1 it ends the start instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/app.h"
#include "support/client.h"
#include "support/mariadb.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/service.h"

namespace {

using namespace std::chrono_literals;
using tests::support::ClosedPort;
using tests::support::Get;
using tests::support::LogMessages;
using tests::support::Process;
using tests::support::RoundTripOnce;
using tests::support::Service;

// The parts the data-source name is split at ("@", "tcp(", ")", "/", "?", ":"), so that a
// password that reached a parser's message, or split the name in the wrong place, would show.
const std::string password = "Pw@tcp(9:1)/x?parseTime=maybe";
const std::string wrongPassword = "Wr@tcp(ong)/pw?timeout=x";

auto* const database = tests::support::AddMariaDBEnvironment(TALVERO_SOURCE_DIR, password);

const std::string unreachable = "database unreachable: ";
const std::string refusedText = "Can't connect to server on '127.0.0.1'";
const std::string deniedText =
    "Error 1045 (28000): Access denied for user 'hml'@'127.0.0.1' (using password: YES)";
const std::string downBody =
    R"({"errors":[{"type":"internal_error","message":"Conexão com a base de dados falhou!"}]})";

// The settings of a service on the tests' database with an admin listener, `extra` last so
// that they win.
std::vector<std::string> settings(const std::vector<std::string>& extra = {}) {
  auto out = database->Server().ServiceSettings();
  out.insert(out.end(), {"TALVERO_USER_DATA_URL=http://127.0.0.1:1/api/sign/user_data",
                         "TALVERO_ADMIN_ADDR=127.0.0.1:0"});
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// The ways to miss the database: a port where nothing listens, or the wrong password (given
// as the variable, the file setting emptied so that it does not win).
struct Miss {
  std::string name;
  std::vector<std::string> env;
  std::string cause;  // what the client's text holds
};

std::vector<Miss> misses(const ClosedPort& closed) {
  return {
      {"nothing listens", {"TALVERO_DB_PORT=" + std::to_string(closed.Port())}, refusedText},
      {"wrong password",
       {"TALVERO_DB_PASSWORD_FILE=", "TALVERO_DB_PASSWORD=" + wrongPassword},
       deniedText},
  };
}

// The log lines of `stderrText` that tell the database is unreachable.
std::vector<std::string> unreachableLines(const std::string& stderrText) {
  std::vector<std::string> found;
  for (const std::string& message : LogMessages(stderrText)) {
    if (message.starts_with("database unreachable")) found.push_back(message);
  }
  return found;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Neither password, nor the parts of either between the characters the name is split at.
void expectNoPassword(const std::string& text) {
  for (const char* piece : {"Pw@", "parseTime=maybe", "Wr@", "ong)", "timeout=x"}) {
    EXPECT_FALSE(contains(text, piece)) << piece << " in: " << text;
  }
  EXPECT_FALSE(contains(text, password)) << text;
  EXPECT_FALSE(contains(text, wrongPassword)) << text;
}

// Required or not, a service whose check passed is ready and serves, and logs nothing of it.
TEST(DatabaseCheck, PassesWithAPasswordThatHoldsTheNamesSeparators) {
  for (const std::string required : {"", "0", "1"}) {
    SCOPED_TRACE("TALVERO_DB_REQUIRED=" + required);
    Service api(TALVERO_API_BINARY, settings({"TALVERO_DB_REQUIRED=" + required}));
    ASSERT_TRUE(api.Ready()) << api.Failure();
    const int admin = tests::support::AdminPort(api.Program());
    ASSERT_GT(admin, 0) << api.Stderr();
    auto ready = RoundTripOnce(admin, Get("/readyz"));
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 200);
    EXPECT_EQ(ready->body, "ok\n");
    auto answer = RoundTripOnce(api.Port(), Get("/"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_NE(answer->body, downBody);
    api.Program().Stop();
    EXPECT_TRUE(unreachableLines(api.Stderr()).empty()) << api.Stderr();
  }
}

TEST(DatabaseCheck, AFailureIsLoggedOnceAndReadinessGivesTheSameCause) {
  ClosedPort closed;
  for (const Miss& miss : misses(closed)) {
    SCOPED_TRACE(miss.name);
    Service api(TALVERO_API_BINARY, settings(miss.env));
    ASSERT_TRUE(api.Ready()) << api.Failure();
    const int admin = tests::support::AdminPort(api.Program());
    ASSERT_GT(admin, 0) << api.Stderr();
    // Asked twice: the outcome of the one check stands.
    std::vector<std::string> bodies;
    for (int i = 0; i < 2; ++i) {
      auto ready = RoundTripOnce(admin, Get("/readyz"));
      ASSERT_TRUE(ready);
      EXPECT_EQ(ready->status, 503);
      bodies.push_back(ready->body);
    }
    EXPECT_EQ(bodies[0], bodies[1]);
    EXPECT_TRUE(bodies[0].starts_with(unreachable + miss.cause)) << bodies[0];
    expectNoPassword(bodies[0]);
    // Once the process has ended, all it logged is in.
    api.Program().Stop();
    const std::vector<std::string> lines = unreachableLines(api.Stderr());
    ASSERT_EQ(lines.size(), 1u) << api.Stderr();
    EXPECT_EQ(lines[0] + "\n", bodies[0]);
    expectNoPassword(api.Stderr());
  }
}

TEST(DatabaseRequired, AFailedCheckEndsTheStartWithTheCause) {
  ClosedPort closed;
  for (const Miss& miss : misses(closed)) {
    SCOPED_TRACE(miss.name);
    Process api;
    auto env = settings(miss.env);
    env.insert(env.end(), {"TALVERO_PORT=0", "TALVERO_DB_REQUIRED=1"});
    ASSERT_TRUE(api.Start(TALVERO_API_BINARY, {}, env));
    ASSERT_TRUE(api.Wait(60s)) << "still running: " << api.Stderr();
    EXPECT_EQ(api.ExitCode(), 1);
    const std::vector<std::string> lines = unreachableLines(api.Stderr());
    ASSERT_EQ(lines.size(), 1u) << api.Stderr();
    EXPECT_TRUE(lines[0].starts_with(unreachable + miss.cause)) << lines[0];
    EXPECT_FALSE(contains(api.Stderr(), "listening on")) << api.Stderr();
    EXPECT_FALSE(contains(api.Stderr(), "admin: serving")) << api.Stderr();
    expectNoPassword(api.Stderr());
  }
}

TEST(DatabaseRequired, OffOrUnsetTheServiceRunsWithoutItsDatabase) {
  ClosedPort closed;
  const std::string noDatabase = "TALVERO_DB_PORT=" + std::to_string(closed.Port());
  for (const std::vector<std::string>& extra : {std::vector<std::string>{noDatabase},
                                                {noDatabase, "TALVERO_DB_REQUIRED=0"},
                                                {noDatabase, "TALVERO_DB_REQUIRED="}}) {
    SCOPED_TRACE(extra.back());
    Service api(TALVERO_API_BINARY, settings(extra));
    ASSERT_TRUE(api.Ready()) << api.Failure();
    auto answer = RoundTripOnce(api.Port(), Get("/"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, downBody);
    api.Program().Stop();
    EXPECT_EQ(unreachableLines(api.Stderr()).size(), 1u) << api.Stderr();
  }
}

// In the journal's format the failed check is an error, whether the service runs on without
// its database or ends its start.
TEST(DatabaseCheck, TheFailureIsAnErrorInTheJournalFormat) {
  ClosedPort closed;
  const std::string noDatabase = "TALVERO_DB_PORT=" + std::to_string(closed.Port());
  for (const std::string required : {"0", "1"}) {
    SCOPED_TRACE("TALVERO_DB_REQUIRED=" + required);
    Process api;
    auto env = settings({noDatabase, "TALVERO_LOG_FORMAT=journal"});
    env.insert(env.end(), {"TALVERO_PORT=0", "TALVERO_DB_REQUIRED=" + required});
    ASSERT_TRUE(api.Start(TALVERO_API_BINARY, {}, env));
    if (required == "0") {
      ASSERT_TRUE(api.WaitForStderr("database unreachable", 60s)) << api.Stderr();
      api.Stop();
    } else {
      ASSERT_TRUE(api.Wait(60s)) << "still running: " << api.Stderr();
    }
    std::size_t marked = 0;
    std::istringstream lines(api.Stderr());
    for (std::string line; std::getline(lines, line);) {
      if (!contains(line, "database unreachable")) continue;
      EXPECT_TRUE(line.starts_with("<3>")) << line;
      ++marked;
    }
    EXPECT_EQ(marked, 1u) << api.Stderr();
  }
}

TEST(DatabaseRequired, AValueOtherThanOneOrZeroIsRefusedNamingTheSetting) {
  for (const std::string value : {"true", "yes", "on", "2", "01", " 1", "1 "}) {
    SCOPED_TRACE(value);
    Process api;
    auto env = settings({"TALVERO_PORT=0", "TALVERO_DB_REQUIRED=" + value});
    ASSERT_TRUE(api.Start(TALVERO_API_BINARY, {}, env));
    ASSERT_TRUE(api.Wait(60s)) << "still running: " << api.Stderr();
    EXPECT_EQ(api.ExitCode(), 1);
    EXPECT_TRUE(contains(api.Stderr(), "TALVERO_DB_REQUIRED: must be 1 or 0\n")) << api.Stderr();
    EXPECT_FALSE(contains(api.Stderr(), "listening on")) << api.Stderr();
    // Refused before the check: no line of its outcome.
    EXPECT_TRUE(unreachableLines(api.Stderr()).empty()) << api.Stderr();
  }
}

}  // namespace
