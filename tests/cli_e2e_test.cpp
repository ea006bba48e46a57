// End to end on the real talvero-api binary: its command line. --version and --help answer and
// exit 0 before any start-up work, any other argument is refused with status 2 without being
// echoed, and the settings table that --help prints is the README's.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/version/version.h"
#include "support/command.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/settings.h"

namespace {

using namespace std::chrono_literals;
using tests::support::AllNames;
using tests::support::HelpSettings;
using tests::support::Outcome;
using tests::support::ReadFile;
using tests::support::ReadmeSettings;
using tests::support::RunCommand;
using tests::support::SettingRow;

const std::string usageLine = "Usage: talvero-api [--help | --version]";

Outcome api(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  return RunCommand(TALVERO_API_BINARY, args, env, 30s);
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(CommandLine, VersionPrintsTheBuildsVersionAndExitsZero) {
  Outcome run = api({"--version"});
  ASSERT_EQ(run.failure, "");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "talvero-api " + platform::version::Text() + "\n");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(
      std::regex_match(run.out, std::regex(R"(talvero-api \d+\.\d+\.\d+( \(\w+(-dirty)?\))?\n)")))
      << run.out;
}

TEST(CommandLine, HelpPrintsTheUsageAndTheSettingsAndExitsZero) {
  Outcome run = api({"--help"});
  ASSERT_EQ(run.failure, "");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(firstLine(run.out), usageLine);
  std::vector<SettingRow> rows = HelpSettings(run.out);
  ASSERT_GE(rows.size(), 10u) << run.out;
  for (const SettingRow& row : rows) {
    std::string names = *row.names.begin();
    EXPECT_FALSE(row.meaning.empty()) << names;
    EXPECT_FALSE(row.fallback.empty()) << names;
  }
  for (const char* line : {"  --help ", "  --version "}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line;
  }
}

// An argument may be a value typed by mistake, a password among them: the refusal names an
// option by its name only and an operand not at all.
TEST(CommandLine, AnyOtherArgumentIsRefusedWithStatusTwoAndTheUsage) {
  const std::string secret = "Pw9secretQz4";
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the first line on standard error
  };
  const std::vector<Case> cases = {
      {{"--verison"}, R"(talvero-api: unknown option "--verison")"},
      {{"-h"}, R"(talvero-api: unknown option "-h")"},
      {{"--"}, R"(talvero-api: unknown option "--")"},
      {{"--help=all"}, R"(talvero-api: unknown option "--help" (its value not shown))"},
      {{"--db-password=" + secret},
       R"(talvero-api: unknown option "--db-password" (its value not shown))"},
      {{secret}, "talvero-api: unexpected operand (not shown)"},
      {{""}, "talvero-api: unexpected operand (not shown)"},
      {{"--help", "--version"}, "talvero-api: takes one argument at most, got 2"},
      {{"--version", secret, "x"}, "talvero-api: takes one argument at most, got 3"},
  };
  for (const Case& c : cases) {
    std::string label = c.args.front() + " (" + std::to_string(c.args.size()) + " arguments)";
    Outcome run = api(c.args);
    ASSERT_EQ(run.failure, "") << label;
    EXPECT_EQ(run.exitCode, 2) << label;
    EXPECT_EQ(run.out, "") << label;
    EXPECT_EQ(firstLine(run.err), c.error) << label;
    EXPECT_NE(run.err.find("\n" + usageLine + "\n"), std::string::npos) << label << run.err;
    EXPECT_EQ(run.err.find(secret), std::string::npos) << label << run.err;
  }
}

// A database port with a listener that accepts nothing: a connection to it waits in its queue,
// where poll sees it.
class DatabaseProbe {
 public:
  DatabaseProbe() : fd_(tests::support::BindFreePort()) { ::listen(fd_, 8); }
  ~DatabaseProbe() { ::close(fd_); }
  DatabaseProbe(const DatabaseProbe&) = delete;
  DatabaseProbe& operator=(const DatabaseProbe&) = delete;

  int Port() const { return tests::support::LocalPort(fd_); }
  bool Connected(std::chrono::milliseconds wait) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
  }

 private:
  int fd_;
};

// The arguments are answered before any setting is read and before the database check: with the
// setting that start-up reads first broken (it would end start-up with status 1) and a database
// that start-up would connect to, --help and --version still answer, and the refusal is still
// the refusal.
TEST(CommandLine, ArgumentsAreAnsweredBeforeAnyStartUpWork) {
  DatabaseProbe database;
  const std::vector<std::string> env = {"TALVERO_HOST=127.0.0.1",
                                        "TALVERO_DB_PORT=" + std::to_string(database.Port()),
                                        "TALVERO_PORT=0", "TALVERO_STDOUT_TIMEOUT=soon"};
  const std::vector<std::pair<std::string, int>> cases = {
      {"--help", 0}, {"--version", 0}, {"--bogus", 2}};
  for (const auto& [arg, status] : cases) {
    Outcome run = api({arg}, env);
    ASSERT_EQ(run.failure, "") << arg;
    EXPECT_EQ(run.exitCode, status) << arg << run.err;
    EXPECT_EQ(run.err.find("TALVERO_STDOUT_TIMEOUT"), std::string::npos) << arg << run.err;
    EXPECT_FALSE(database.Connected(0ms)) << arg << " connected to the database";
  }
  // Started without an argument and with the setting mended, the same binary goes to the
  // database at once: the probe sees it.
  tests::support::Process service;
  ASSERT_TRUE(service.Start(TALVERO_API_BINARY, {}, {env.begin(), env.end() - 1}));
  EXPECT_TRUE(database.Connected(20s)) << service.Stderr();
  service.Stop();
}

// --help names the settings and their defaults, never a value of the environment: with every
// setting set to a value of its own, none of them shows.
TEST(CommandLine, HelpPrintsNoValueOfTheEnvironment) {
  tests::support::ScratchDir dir;
  const std::string marker = "Mk7vQ2envValue";
  std::filesystem::path passwordFile = dir.Path() / "db-password";
  { std::ofstream(passwordFile) << marker << "FromFile\n"; }
  std::set<std::string> names = AllNames(HelpSettings(api({"--help"}).out));
  ASSERT_FALSE(names.empty());
  std::vector<std::string> env;
  for (const std::string& name : names) env.push_back(name + "=" + marker + name);
  env.push_back("TALVERO_DB_PASSWORD_FILE=" + passwordFile.string());
  Outcome run = api({"--help"}, env);
  ASSERT_EQ(run.failure, "");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out.find(marker), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(dir.Path().string()), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "");
}

// The README's settings table and --help's are the same rows: the same names, meanings and
// defaults (code quoting aside; the host default is the build's, which the README gives for a
// build that keeps the stock one).
TEST(CommandLine, HelpAndTheReadmeHoldTheSameSettingsTable) {
  std::vector<SettingRow> help = HelpSettings(api({"--help"}).out);
  std::vector<SettingRow> readme =
      ReadmeSettings(ReadFile(std::filesystem::path(TALVERO_SOURCE_DIR) / "README.md"));
  ASSERT_FALSE(help.empty());
  ASSERT_FALSE(readme.empty());
  for (const SettingRow& row : readme) EXPECT_FALSE(row.names.empty()) << row.meaning;
  EXPECT_EQ(AllNames(help), AllNames(readme));
  for (SettingRow row : help) {
    std::string name = *row.names.begin();
    if (row.names.count("TALVERO_HOST") != 0 && row.fallback.starts_with(TALVERO_DEFAULT_HOST)) {
      row.fallback.replace(0, std::string_view(TALVERO_DEFAULT_HOST).size(), "127.0.0.1");
    }
    auto same = std::find_if(readme.begin(), readme.end(),
                             [&](const SettingRow& r) { return r.names == row.names; });
    ASSERT_NE(same, readme.end()) << name << " has no README row naming the same settings";
    EXPECT_EQ(same->meaning, row.meaning) << name;
    EXPECT_EQ(same->fallback, row.fallback) << name;
  }
}

}  // namespace
