// The Debian package of this build tree held to Debian's policy, once packed for the suite:
// lintian finds no error and no warning in it, its binary is hardened, its manual page and
// changelog are there and compressed so that the same source packs the same bytes, and its
// maintainer scripts, run as dpkg runs them into a scratch root, enable nothing on a first
// install, keep the operator's choice on an upgrade and forget it on a purge.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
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
using namespace std::chrono_literals;
using tests::support::BuildTree;
using tests::support::HelpSettings;
using tests::support::Outcome;
using tests::support::PackagedBuild;
using tests::support::ReadFile;
using tests::support::RunCommand;
using tests::support::ScratchDir;
using tests::support::SettingRow;

const fs::path docDir = "usr/share/doc/talvero-api";
const fs::path manualPage = "usr/share/man/man8/talvero-api.8.gz";

// The lines of `text` that start with `prefix`.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(prefix)) found.push_back(line);
  }
  return found;
}

// The files under `root`, relative to it, links included.
std::set<std::string> filesUnder(const fs::path& root) {
  std::set<std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory() || entry.is_symlink()) {
      files.insert(fs::relative(entry.path(), root).string());
    }
  }
  return files;
}

// lintian with every tag shown, failing on an error or a warning; its own settings files are
// left out, so that only its defaults count.
Outcome lintian(const fs::path& deb) {
  return RunCommand(
      "/usr/bin/lintian",
      {"--no-cfg", "--fail-on", "error,warning", "--display-info", "--pedantic", deb.string()}, {},
      180s);
}

class PackagePolicy : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    build_ =
        std::make_unique<PackagedBuild>(BuildTree{TALVERO_BUILD_DIR, TALVERO_CMAKE, TALVERO_CPACK});
    unpacked_ = std::make_unique<ScratchDir>();
    RunCommand("/usr/bin/dpkg-deb", {"-x", build_->Deb().string(), unpacked_->Path().string()});
  }
  static void TearDownTestSuite() {
    unpacked_.reset();
    build_.reset();
  }

  void SetUp() override {
    const Outcome& pack = build_->Pack();
    ASSERT_EQ(pack.failure, "");
    ASSERT_EQ(pack.exitCode, 0) << pack.out << pack.err;
    ASSERT_FALSE(build_->Deb().empty()) << pack.out;
  }
  static const fs::path& unpacked() { return unpacked_->Path(); }
  static const fs::path& deb() { return build_->Deb(); }

  static std::unique_ptr<PackagedBuild> build_;
  static std::unique_ptr<ScratchDir> unpacked_;
};

std::unique_ptr<PackagedBuild> PackagePolicy::build_;
std::unique_ptr<ScratchDir> PackagePolicy::unpacked_;

TEST_F(PackagePolicy, LintianFindsNoErrorAndNoWarning) {
  Outcome found = lintian(deb());
  ASSERT_EQ(found.failure, "");
  EXPECT_EQ(found.exitCode, 0) << found.out << found.err;
  EXPECT_EQ(linesStartingWith(found.out, "E: "), std::vector<std::string>{}) << found.out;
  EXPECT_EQ(linesStartingWith(found.out, "W: "), std::vector<std::string>{}) << found.out;
  if (TALVERO_HARDENED) {
    // The hardening tags are only informational, so they do not fail the run: none may show.
    EXPECT_EQ(found.out.find("hardening-"), std::string::npos) << found.out;
  }

  // The check bites: the same package without its copyright file fails it.
  ScratchDir tree;
  fs::path root = tree.Path() / "root";
  ASSERT_EQ(RunCommand("/usr/bin/dpkg-deb", {"-R", deb().string(), root.string()}).exitCode, 0);
  fs::remove(root / docDir / "copyright");
  fs::path broken = tree.Path() / "talvero-api_broken.deb";
  Outcome repack =
      RunCommand("/usr/bin/dpkg-deb", {"--root-owner-group", "-b", root.string(), broken.string()});
  ASSERT_EQ(repack.exitCode, 0) << repack.err;
  Outcome refused = lintian(broken);
  EXPECT_NE(refused.exitCode, 0) << refused.out;
  EXPECT_NE(refused.out.find("E: talvero-api: no-copyright-file"), std::string::npos)
      << refused.out;
}

TEST_F(PackagePolicy, PackagedBinaryIsHardened) {
  if (!TALVERO_HARDENED) GTEST_SKIP() << "a build with sanitizers is not hardened: pack another";
  fs::path binary = unpacked() / "usr/bin/talvero-api";
  const struct {
    std::string what;
    std::string part;   // readelf's option for the part of the file that shows it
    std::string shown;  // a pattern of readelf's lines
  } features[] = {
      {"position independent executable", "--file-header", R"(Type:\s+DYN\b)"},
      {"PIE flag", "--dynamic", R"(\(FLAGS_1\).*\bPIE\b)"},
      {"BIND_NOW", "--dynamic", R"(\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b)"},
      {"RELRO", "--program-headers", R"(\bGNU_RELRO\b)"},
      {"stack protector", "--dyn-syms", R"(\b__stack_chk_fail\b)"},
      {"FORTIFY", "--dyn-syms", R"(\b__(?!stack_)\w+_chk\b)"},
  };
  for (const auto& feature : features) {
    Outcome shown = RunCommand("/usr/bin/readelf", {"--wide", feature.part, binary.string()});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_TRUE(std::regex_search(shown.out, std::regex(feature.shown))) << feature.what;
  }
}

// gzip -9n leaves the original name and time stamp out of the header (RFC 1952: no FNAME flag,
// MTIME zero), so that packing the same source again gives the same bytes.
TEST_F(PackagePolicy, CompressedDocumentsCarryNoNameAndNoTime) {
  for (const fs::path& file : {docDir / "changelog.gz", manualPage}) {
    std::string bytes = ReadFile(unpacked() / file);
    ASSERT_GE(bytes.size(), 10u) << file;
    EXPECT_EQ(bytes.substr(0, 3), std::string("\x1f\x8b\x08")) << file;
    EXPECT_EQ(bytes[3] & 0x08, 0) << file << ": holds a name";
    EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0')) << file << ": holds a time";
    EXPECT_EQ(bytes[8], '\x02') << file << ": not compressed at the highest level";
  }
}

// The manual page is --help as it stands: every setting of --help is in it, under the release
// number.
TEST_F(PackagePolicy, ManualPageHoldsEverySettingOfHelpUnderTheRelease) {
  Outcome page = RunCommand("/usr/bin/gzip", {"-dc", (unpacked() / manualPage).string()});
  ASSERT_EQ(page.exitCode, 0) << page.err;
  EXPECT_NE(page.out.find(".TH TALVERO-API \"8\""), std::string::npos) << page.out;
  EXPECT_NE(page.out.find("\"talvero-api " + std::string(platform::version::Number()) + "\""),
            std::string::npos)
      << page.out.substr(0, 400);
  std::vector<SettingRow> settings = HelpSettings(RunCommand(TALVERO_API_BINARY, {"--help"}).out);
  ASSERT_FALSE(settings.empty());
  for (const SettingRow& row : settings) {
    for (const std::string& name : row.names) {
      EXPECT_NE(page.out.find(name), std::string::npos) << name;
    }
  }
}

// The changelog's top entry is of the package's version, the release the binary reports.
TEST_F(PackagePolicy, ChangelogTopEntryIsThePackagesVersion) {
  ScratchDir plain;
  Outcome text =
      RunCommand("/usr/bin/gzip", {"-dc", (unpacked() / docDir / "changelog.gz").string()});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  std::ofstream(plain.Path() / "changelog") << text.out;
  Outcome top = RunCommand("/usr/bin/dpkg-parsechangelog",
                           {"-l", (plain.Path() / "changelog").string(), "-S", "Version"});
  ASSERT_EQ(top.exitCode, 0) << top.err;
  Outcome field = RunCommand("/usr/bin/dpkg-deb", {"-f", deb().string(), "Version"});
  ASSERT_EQ(field.exitCode, 0) << field.err;
  EXPECT_EQ(top.out, field.out);
  EXPECT_EQ(top.out, std::string(platform::version::Number()) + "\n");
}

// The maintainer scripts, run as dpkg runs them for a scratch root (DPKG_ROOT, where
// deb-systemd-helper keeps its record and the links; systemd itself is left alone there), one
// step after the other: the files under the root's /etc/systemd/system and /var/lib/systemd
// after each.
TEST_F(PackagePolicy, MaintainerScriptsEnableNothingKeepTheOperatorsChoiceAndForgetOnPurge) {
  ScratchDir root, control;
  ASSERT_EQ(RunCommand("/usr/bin/dpkg-deb", {"-x", deb().string(), root.Path().string()}).exitCode,
            0);
  ASSERT_EQ(
      RunCommand("/usr/bin/dpkg-deb", {"-e", deb().string(), control.Path().string()}).exitCode, 0);
  const std::string state = "deb-systemd-helper-enabled/";
  const std::string socketLink = "sockets.target.wants/talvero-api.socket";
  const std::set<std::string> recorded = {state + "talvero-api.service.dsh-also",
                                          state + "talvero-api.socket.dsh-also"};
  std::set<std::string> recordedEnabled = recorded;
  recordedEnabled.insert(state + socketLink);
  const struct {
    std::string step;
    std::vector<std::string> args;  // a script and its arguments, or systemctl's
    std::set<std::string> links;    // under etc/systemd/system
    std::set<std::string> records;  // under var/lib/systemd
  } steps[] = {
      {"first install", {"postinst", "configure"}, {}, recorded},
      {"operator enables the socket",
       {"systemctl", "--root=" + root.Path().string(), "enable", "talvero-api.socket"},
       {socketLink},
       recorded},
      {"upgrade", {"postinst", "configure", "0.8.0"}, {socketLink}, recordedEnabled},
      {"removal", {"prerm", "remove"}, {socketLink}, recordedEnabled},
      {"purge", {"postrm", "purge"}, {}, {}},
  };
  for (const auto& step : steps) {
    std::vector<std::string> args(step.args.begin() + 1, step.args.end());
    Outcome ran;
    if (step.args[0] == "systemctl") {
      ran = RunCommand("/usr/bin/systemctl", args);
    } else {
      args.insert(args.begin(), (control.Path() / step.args[0]).string());
      ran = RunCommand("/bin/sh", args,
                       {"DPKG_ROOT=" + root.Path().string(), "DPKG_MAINTSCRIPT_PACKAGE=talvero-api",
                        "DPKG_MAINTSCRIPT_NAME=" + step.args[0]});
    }
    ASSERT_EQ(ran.exitCode, 0) << step.step << ": " << ran.err;
    EXPECT_EQ(filesUnder(root.Path() / "etc/systemd/system"), step.links) << step.step;
    EXPECT_EQ(filesUnder(root.Path() / "var/lib/systemd"), step.records) << step.step;
  }
}

}  // namespace
