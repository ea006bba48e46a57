// The install and the Debian package, from this build tree: `cmake --install` into a scratch
// prefix and `cpack -G DEB` into a scratch directory, once for the suite. The installed units
// pass systemd-analyze verify (which needs no running systemd), run the service hardened and
// name their documentation; the template units run an instance per port like the main units;
// the package holds the installed files at their paths and nothing else, and declares the
// libraries the binary links. Its policy (lintian, hardening, maintainer scripts) is
// package_policy_test's.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/version/version.h"
#include "support/command.h"
#include "support/package.h"
#include "support/settings.h"

namespace {

namespace fs = std::filesystem;
using tests::support::BuildTree;
using tests::support::HelpSettings;
using tests::support::Outcome;
using tests::support::PackagedBuild;
using tests::support::ReadFile;
using tests::support::RunCommand;
using tests::support::ScratchDir;
using tests::support::SettingRow;

const std::string unitDir = "lib/systemd/system";
const std::string docDir = "share/doc/talvero-api";
const std::vector<std::string> units = {"talvero-api.service", "talvero-api.socket",
                                        "talvero-api@.service", "talvero-api@.socket"};
// What the install puts under its prefix, and nothing more.
const std::set<std::string> installedFiles = {
    "bin/talvero-api",
    unitDir + "/talvero-api.service",
    unitDir + "/talvero-api.socket",
    unitDir + "/talvero-api@.service",
    unitDir + "/talvero-api@.socket",
    docDir + "/talvero-api.env.example",
    docDir + "/README.md",
    docDir + "/copyright",
    docDir + "/changelog.gz",
    "share/man/man8/talvero-api.8.gz",
};

// A unit file's entries: "Key" to its values in order, over all sections.
std::multimap<std::string, std::string> unitEntries(const std::string& text) {
  std::multimap<std::string, std::string> entries;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    std::size_t eq = line.find('=');
    if (eq != std::string::npos) entries.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return entries;
}

std::vector<std::string> valuesOf(const std::multimap<std::string, std::string>& entries,
                                  const std::string& key) {
  std::vector<std::string> values;
  for (auto [at, end] = entries.equal_range(key); at != end; ++at) values.push_back(at->second);
  return values;
}

// The default that --help gives for the setting `name`.
std::string helpDefault(const std::string& name) {
  Outcome help = RunCommand(TALVERO_API_BINARY, {"--help"});
  for (const SettingRow& row : HelpSettings(help.out)) {
    if (row.names.count(name) != 0) return row.fallback;
  }
  return "";
}

class Package : public testing::Test {
 protected:
  // One install and one package for the whole suite, both from the build tree as it stands.
  static void SetUpTestSuite() {
    build_ =
        std::make_unique<PackagedBuild>(BuildTree{TALVERO_BUILD_DIR, TALVERO_CMAKE, TALVERO_CPACK});
    prefix_ = build_->Prefix();
    deb_ = build_->Deb();
  }
  static void TearDownTestSuite() { build_.reset(); }

  void SetUp() override {
    ASSERT_EQ(build_->Install().failure, "");
    ASSERT_EQ(build_->Install().exitCode, 0) << build_->Install().err;
  }
  void needPackage() {
    const Outcome& pack = build_->Pack();
    ASSERT_EQ(pack.failure, "");
    ASSERT_EQ(pack.exitCode, 0) << pack.out << pack.err;
    ASSERT_FALSE(deb_.empty()) << pack.out;
  }
  Outcome dpkgDeb(const std::vector<std::string>& args) {
    std::vector<std::string> all = args;
    all.push_back(deb_.string());
    return RunCommand("/usr/bin/dpkg-deb", all);
  }

  static std::unique_ptr<PackagedBuild> build_;
  static fs::path prefix_;
  static fs::path deb_;
};

std::unique_ptr<PackagedBuild> Package::build_;
fs::path Package::prefix_;
fs::path Package::deb_;

TEST_F(Package, InstallPutsItsFilesInPlaceAndNothingElse) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(prefix_)) {
    if (!entry.is_directory()) files.insert(fs::relative(entry.path(), prefix_).string());
  }
  EXPECT_EQ(files, installedFiles);
  Outcome version = RunCommand((prefix_ / "bin/talvero-api").string(), {"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "talvero-api " + platform::version::Text() + "\n");
  // The service unit names the binary where this install put it.
  auto service = unitEntries(ReadFile(prefix_ / unitDir / "talvero-api.service"));
  EXPECT_EQ(valuesOf(service, "ExecStart"),
            std::vector<std::string>{(prefix_ / "bin/talvero-api").string()});
}

// systemd-analyze verify, as the service's units are installed: the template units as an
// instance of each, for port 8082, since a template is checked through an instance. It looks
// the units' manual page up through MANPATH.
Outcome verifyUnits(const fs::path& dir, const fs::path& manPath) {
  std::vector<std::string> args = {"verify"};
  for (const std::string& unit : units) {
    std::string name = unit;
    if (std::size_t at = name.find("@."); at != std::string::npos) name.insert(at + 1, "8082");
    if (name != unit) fs::create_symlink(dir / unit, dir / name);
    args.push_back((dir / name).string());
  }
  return RunCommand("/usr/bin/systemd-analyze", args, {"MANPATH=" + manPath.string()});
}

TEST_F(Package, UnitsPassSystemdAnalyzeVerify) {
  ScratchDir installed;
  for (const std::string& unit : units)
    fs::copy_file(prefix_ / unitDir / unit, installed.Path() / unit);
  Outcome verify = verifyUnits(installed.Path(), prefix_ / "share/man");
  ASSERT_EQ(verify.failure, "");
  EXPECT_EQ(verify.exitCode, 0) << verify.err;
  EXPECT_EQ(verify.err, "") << "warnings";

  // The check bites where it runs: the same units fail it with the binary they name missing,
  // and with their manual page missing.
  ScratchDir noManual;
  std::string installedBinary = "ExecStart=" + (prefix_ / "bin/talvero-api").string();
  const struct {
    std::string what;
    std::string binary;  // what ExecStart= names instead of the installed binary
    fs::path manPath;
    std::string named;  // in systemd-analyze's complaint
  } breakages[] = {
      {"binary missing", "ExecStart=/nonexistent/talvero-api", prefix_ / "share/man",
       "/nonexistent/talvero-api"},
      {"manual page missing", installedBinary, noManual.Path(), "talvero-api(8)"},
  };
  for (const auto& broken : breakages) {
    ScratchDir dir;
    for (const std::string& unit : units) {
      std::string text = ReadFile(prefix_ / unitDir / unit);
      std::size_t at = text.find(installedBinary);
      ASSERT_EQ(at != std::string::npos, unit.ends_with(".service")) << unit;
      if (at != std::string::npos) text.replace(at, installedBinary.size(), broken.binary);
      std::ofstream(dir.Path() / unit) << text;
    }
    Outcome refused = verifyUnits(dir.Path(), broken.manPath);
    EXPECT_NE(refused.exitCode, 0) << broken.what;
    EXPECT_NE(refused.err.find(broken.named), std::string::npos) << broken.what << refused.err;
  }
}

// Every unit names the manual page and the README, at the path where this install put it.
TEST_F(Package, UnitsNameTheirManualPageAndTheInstalledReadme) {
  fs::path readme = prefix_ / docDir / "README.md";
  ASSERT_TRUE(fs::exists(readme));
  const std::vector<std::string> expected = {"man:talvero-api(8)", "file://" + readme.string()};
  for (const std::string& unit : units) {
    std::vector<std::string> documentation;
    for (const std::string& value :
         valuesOf(unitEntries(ReadFile(prefix_ / unitDir / unit)), "Documentation")) {
      std::istringstream uris(value);
      for (std::string uri; uris >> uri;) documentation.push_back(uri);
    }
    EXPECT_EQ(documentation, expected) << unit;
  }
}

// An instance of the template socket listens on the port its name gives and starts the
// instance of the template service of the same name.
TEST_F(Package, TemplateSocketListensOnTheInstancesPortForItsInstance) {
  auto socket = unitEntries(ReadFile(prefix_ / unitDir / "talvero-api@.socket"));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"ListenStream", "%i"},
      {"Service", "talvero-api@%i.service"},
      {"Accept", "no"},
      {"WantedBy", "sockets.target"},
  };
  for (const auto& [key, value] : expected) {
    EXPECT_EQ(valuesOf(socket, key), std::vector<std::string>{value}) << key;
  }
}

// The template service is the main service but for its socket, which is its instance's, its
// settings, which the instance's own file completes, and its description: the same binary,
// credential, limits and hardening, so that an instance cannot drift from the main unit.
TEST_F(Package, TemplateServiceRunsLikeTheMainOneOnItsInstancesSocket) {
  auto main = unitEntries(ReadFile(prefix_ / unitDir / "talvero-api.service"));
  auto instance = unitEntries(ReadFile(prefix_ / unitDir / "talvero-api@.service"));
  const std::set<std::string> own = {"Description", "EnvironmentFile"};
  std::set<std::string> keys;
  for (const auto& entries : {main, instance}) {
    for (const auto& [key, value] : entries) {
      if (own.count(key) == 0) keys.insert(key);
    }
  }
  for (const std::string& key : keys) {
    std::vector<std::string> wanted = valuesOf(main, key);
    for (std::string& value : wanted) {
      if (value == "talvero-api.socket") value = "talvero-api@%i.socket";
    }
    EXPECT_EQ(valuesOf(instance, key), wanted) << key;
  }
  EXPECT_EQ(valuesOf(instance, "EnvironmentFile"),
            (std::vector<std::string>{"-/etc/talvero-api/talvero-api.env",
                                      "-/etc/talvero-api/talvero-api@%i.env"}));
  std::vector<std::string> description = valuesOf(instance, "Description");
  ASSERT_EQ(description.size(), 1u);
  EXPECT_NE(description[0].find("%i"), std::string::npos) << description[0];
}

TEST_F(Package, ServiceUnitRunsItHardenedWithTheCredentialAndTheSocket) {
  auto service = unitEntries(ReadFile(prefix_ / unitDir / "talvero-api.service"));
  const std::vector<std::pair<std::string, std::string>> required = {
      {"DynamicUser", "yes"},
      {"ProtectSystem", "strict"},
      {"ProtectHome", "yes"},
      {"NoNewPrivileges", "yes"},
      {"PrivateTmp", "yes"},
      {"PrivateDevices", "yes"},
      {"CapabilityBoundingSet", ""},
      {"RestrictAddressFamilies", "AF_INET AF_INET6 AF_UNIX"},
      {"SystemCallArchitectures", "native"},
      {"Restart", "on-failure"},
      {"EnvironmentFile", "-/etc/talvero-api/talvero-api.env"},
      {"LoadCredential", "db-password:/etc/talvero-api/db-password"},
      {"Environment", "TALVERO_DB_PASSWORD_FILE=%d/db-password"},
      {"Environment", "TALVERO_SHUTDOWN_DELAY=5"},

      // The journal takes each line's priority from its mark.
      {"Environment", "TALVERO_LOG_FORMAT=journal"},

      // A start without its database fails, and is tried again for as long as it takes.
      {"Environment", "TALVERO_DB_REQUIRED=1"},
      {"StartLimitIntervalSec", "0"},
      {"KillSignal", "SIGTERM"},
      {"Requires", "talvero-api.socket"},
      {"After", "talvero-api.socket"},
      {"Sockets", "talvero-api.socket"},
  };
  for (const auto& [key, value] : required) {
    std::vector<std::string> values = valuesOf(service, key);
    EXPECT_NE(std::find(values.begin(), values.end(), value), values.end()) << key << "=" << value;
  }
  // systemd waits longer than the service's own delay and grace period together before it
  // kills it.
  std::vector<std::string> stop = valuesOf(service, "TimeoutStopSec");
  ASSERT_EQ(stop.size(), 1u);
  std::string grace = helpDefault("TALVERO_SHUTDOWN_TIMEOUT");
  ASSERT_FALSE(grace.empty());
  const std::string delaySetting = "TALVERO_SHUTDOWN_DELAY=";
  int delay = 0;
  for (const std::string& value : valuesOf(service, "Environment")) {
    if (value.rfind(delaySetting, 0) == 0) delay = std::stoi(value.substr(delaySetting.size()));
  }
  EXPECT_GT(std::stoi(stop[0]), delay + std::stoi(grace));

  auto socket = unitEntries(ReadFile(prefix_ / unitDir / "talvero-api.socket"));
  EXPECT_EQ(valuesOf(socket, "ListenStream"),
            std::vector<std::string>{helpDefault("TALVERO_PORT")});
  EXPECT_EQ(valuesOf(socket, "Service"), std::vector<std::string>{"talvero-api.service"});
}

// The unit's bound on tasks holds the serving threads at their default cap and room for the
// process's own threads besides: the cap is reached before the unit's bound bites.
TEST_F(Package, ServiceUnitLeavesRoomForOtherThreadsAboveTheThreadCap) {
  auto service = unitEntries(ReadFile(prefix_ / unitDir / "talvero-api.service"));
  std::vector<std::string> tasks = valuesOf(service, "TasksMax");
  ASSERT_EQ(tasks.size(), 1u);
  std::string cap = helpDefault("TALVERO_MAX_WORKERS");
  ASSERT_FALSE(cap.empty());
  EXPECT_GE(std::stoi(tasks[0]), std::stoi(cap) + 64) << "TasksMax=" << tasks[0];
}

// The example settings file offers every setting that belongs in it, and none of those that go
// elsewhere under systemd: the password is the credential, the port the socket unit's.
TEST_F(Package, SettingsExampleOffersTheSettingsOfHelp) {
  std::set<std::string> elsewhere = {"TALVERO_DB_PASSWORD", "TALVERO_DB_PASSWORD_FILE",
                                     "TALVERO_PORT"};
  std::set<std::string> offered;
  std::istringstream lines(ReadFile(prefix_ / "share/doc/talvero-api/talvero-api.env.example"));
  for (std::string line; std::getline(lines, line);) {
    std::size_t eq = line.find('=');
    if (line.starts_with("#TALVERO_") && eq != std::string::npos) {
      offered.insert(line.substr(1, eq - 1));
    }
  }
  std::set<std::string> wanted;
  for (const SettingRow& row : HelpSettings(RunCommand(TALVERO_API_BINARY, {"--help"}).out)) {
    for (const std::string& name : row.names) {
      if (elsewhere.count(name) == 0) wanted.insert(name);
    }
  }
  ASSERT_FALSE(wanted.empty());
  EXPECT_EQ(offered, wanted);
}

TEST_F(Package, DebHoldsTheInstalledFilesAtTheirPathsAndNothingElse) {
  needPackage();
  Outcome contents = dpkgDeb({"-c"});
  ASSERT_EQ(contents.exitCode, 0) << contents.err;
  std::set<std::string> files, dirs;
  std::istringstream lines(contents.out);
  for (std::string line; std::getline(lines, line);) {
    // "-rwxr-xr-x root/root 839864 2026-01-01 08:50 ./usr/bin/talvero-api"
    std::string path = line.substr(line.find(" ./") + 3);
    std::string owner = line.substr(11, line.find(' ', 11) - 11);
    EXPECT_EQ(owner, "root/root") << line;
    if (line[0] == 'd') {
      dirs.insert(path.substr(0, path.size() - 1));
    } else {
      EXPECT_EQ(line[0], '-') << line;
      files.insert(path);
    }
  }
  std::set<std::string> expected, ancestors;
  for (const std::string& file : installedFiles) {
    expected.insert("usr/" + file);
    for (fs::path p = fs::path("usr/" + file).parent_path(); !p.empty(); p = p.parent_path()) {
      ancestors.insert(p.string());
    }
  }
  EXPECT_EQ(files, expected);
  EXPECT_EQ(dirs, ancestors);

  ScratchDir unpacked;
  Outcome extract =
      RunCommand("/usr/bin/dpkg-deb", {"-x", deb_.string(), unpacked.Path().string()});
  ASSERT_EQ(extract.exitCode, 0) << extract.err;
  auto service = unitEntries(ReadFile(unpacked.Path() / "usr" / unitDir / "talvero-api.service"));
  EXPECT_EQ(valuesOf(service, "ExecStart"), std::vector<std::string>{"/usr/bin/talvero-api"});
  EXPECT_EQ(fs::status(unpacked.Path() / "usr/bin/talvero-api").permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
}

TEST_F(Package, DebDeclaresTheLibrariesTheBinaryLinksAndItsOwnFields) {
  needPackage();
  Outcome depends = dpkgDeb({"-f"});
  ASSERT_EQ(depends.exitCode, 0) << depends.err;
  std::map<std::string, std::string> fields;
  std::istringstream lines(depends.out);
  for (std::string line; std::getline(lines, line);) {
    std::size_t colon = line.find(": ");
    if (line[0] != ' ' && colon != std::string::npos) {
      fields[line.substr(0, colon)] = line.substr(colon + 2);
    }
  }
  std::set<std::string> packages;
  std::istringstream list(fields["Depends"]);
  for (std::string item; std::getline(list, item, ',');) {
    item.erase(0, item.find_first_not_of(' '));
    packages.insert(item.substr(0, item.find(' ')));
  }
  for (const char* library : {"libcurl", "libre2-", "libmariadb", "libc6", "libstdc++", "zlib1g"}) {
    bool named = std::any_of(packages.begin(), packages.end(),
                             [&](const std::string& p) { return p.starts_with(library); });
    EXPECT_TRUE(named) << library << " not in Depends: " << fields["Depends"];
  }
  EXPECT_EQ(fields["Package"], "talvero-api");
  EXPECT_EQ(fields["Version"], platform::version::Number());
  EXPECT_NE(fields["Maintainer"].find('<'), std::string::npos) << fields["Maintainer"];
  EXPECT_NE(fields["Description"], "");
}

TEST_F(Package, DebCarriesMaintainerScriptsThatParse) {
  needPackage();
  ScratchDir control;
  Outcome extract = RunCommand("/usr/bin/dpkg-deb", {"-e", deb_.string(), control.Path().string()});
  ASSERT_EQ(extract.exitCode, 0) << extract.err;
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    fs::path path = control.Path() / script;
    ASSERT_TRUE(fs::exists(path)) << script;
    EXPECT_NE(fs::status(path).permissions() & fs::perms::owner_exec, fs::perms::none) << script;
    Outcome parse = RunCommand("/bin/sh", {"-n", path.string()});
    EXPECT_EQ(parse.exitCode, 0) << script << parse.err;
  }
}

}  // namespace
