// The framework as a package for services of other teams: `cmake --install --component dev` of
// this build tree puts the headers, the static libraries and the CMake package under a scratch
// prefix and nothing else; examples/shelf, configured against that prefix alone with
// find_package(talvero), builds, and serves under its own names: its route, its readiness check
// on /readyz, its metrics as shelf_..., and the framework's settings as SHELF_... The same
// `cpack -G DEB` that packs the service makes talvero-api-dev beside it: the same files under
// /usr, the -dev packages its headers need as its dependencies, nothing lintian warns of, and a
// service builds on it unpacked. This build has its tests, so the install holds the test
// helpers too (talvero::testkit), on which the service's own test runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/client.h"
#include "support/command.h"
#include "support/package.h"
#include "support/service.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tests::support::Outcome;
using tests::support::RunCommand;
using tests::support::ScratchDir;
using tests::support::Service;

// The files under `root`, as paths relative to it.
std::set<std::string> filesUnder(const fs::path& root) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), root).string());
  }
  return files;
}

// The example service in `examples/<name>` configured in `build` against the framework under
// `prefix`, and built: the first step that failed, or the build's outcome.
Outcome buildExample(const std::string& name, const fs::path& prefix, const fs::path& build) {
  Outcome configured = RunCommand(
      TALVERO_CMAKE, {"-S", TALVERO_SOURCE_DIR "/examples/" + name, "-B", build.string(),
                      "-DCMAKE_PREFIX_PATH=" + prefix.string(),
                      "-DCMAKE_CXX_COMPILER=" TALVERO_CXX_COMPILER, "-DCMAKE_BUILD_TYPE=Release"});
  if (configured.exitCode != 0) return configured;
  return RunCommand(TALVERO_CMAKE, {"--build", build.string(), "-j2"}, {}, 300s);
}

Outcome buildShelf(const fs::path& prefix, const fs::path& build) {
  return buildExample("shelf", prefix, build);
}

#define ASSERT_RAN(outcome) \
  ASSERT_EQ((outcome).exitCode, 0) << (outcome).failure << (outcome).out << (outcome).err

class Development : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = std::make_unique<ScratchDir>();
    install_ = RunCommand(TALVERO_CMAKE, {"--install", TALVERO_BUILD_DIR, "--component", "dev",
                                          "--prefix", prefix().string()});
    if (install_.exitCode != 0) return;
    build_ = buildShelf(prefix(), scratch_->Path() / "shelf");
    binary_ = (scratch_->Path() / "shelf" / "talvero-shelf").string();
  }
  static void TearDownTestSuite() { scratch_.reset(); }

  static fs::path prefix() { return scratch_->Path() / "usr"; }

  void built() {
    ASSERT_RAN(install_);
    ASSERT_RAN(build_);
  }

  static inline std::unique_ptr<ScratchDir> scratch_;
  static inline Outcome install_, build_;
  static inline std::string binary_;
};

TEST_F(Development, TheInstallHoldsHeadersLibrariesAndThePackageOnly) {
  ASSERT_RAN(install_);
  const std::set<std::string> files = filesUnder(prefix());
  for (const char* expected :
       {"include/talvero/core/router/router.h", "include/talvero/core/admin/admin.h",
        "include/talvero/platform/server/server.h", "include/talvero/platform/result/result.h",
        "include/talvero/src/lib/curl/curl.h", "lib/talvero/libplatform_server.a",
        "lib/talvero/libcore_admin.a", "lib/talvero/libsrc_curl.a",
        "lib/cmake/talvero/talveroConfig.cmake", "lib/cmake/talvero/talveroConfigVersion.cmake",
        "lib/cmake/talvero/talveroTargets.cmake", "share/doc/talvero-api-dev/copyright",
        "share/doc/talvero-api-dev/changelog.gz", "include/talvero/support/service.h",
        "include/talvero/support/mariadb.h", "lib/talvero/libsupport_service.a",
        "lib/cmake/talvero/talveroTestkitTargets.cmake",
        "share/talvero/scripts/mariadb-sandbox.sh"}) {
    EXPECT_EQ(files.count(expected), 1u) << expected;
  }
  for (const std::string& file : files) {
    const bool header = file.starts_with("include/talvero/") && file.ends_with(".h");
    const bool library = file.starts_with("lib/talvero/lib") && file.ends_with(".a");
    const bool package = file.starts_with("lib/cmake/talvero/talvero");
    const bool document = file.starts_with("share/doc/talvero-api-dev/");
    const bool script = file == "share/talvero/scripts/mariadb-sandbox.sh";
    EXPECT_TRUE(header || library || package || document || script)
        << file << " is not the framework's";
  }
}

TEST_F(Development, AServiceBuiltOutOfTreeServesUnderItsOwnNames) {
  built();
  const fs::path stock = scratch_->Path() / "stock";
  // The declared name of the admin setting is the service's no more: its value would not parse.
  Service shelf(binary_,
                {"SHELF_ADMIN_ADDR=127.0.0.1:0", "TALVERO_ADMIN_ADDR=not an address",
                 "SHELF_STOCK_FILE=" + stock.string()},
                "SHELF_PORT");
  ASSERT_TRUE(shelf.Ready()) << shelf.Failure();
  const int admin = tests::support::AdminPort(shelf.Program());
  ASSERT_GT(admin, 0) << shelf.Stderr();

  const auto get = [](int port, const std::string& path) {
    auto answer =
        tests::support::RoundTripOnce(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    return answer ? std::to_string(answer->status) + " " + answer->body : "no answer";
  };
  EXPECT_EQ(get(shelf.Port(), "/shelf"), R"(200 {"shelf":"open"})");
  EXPECT_EQ(get(admin, "/readyz"), "503 shelf unstocked: no file at \"" + stock.string() + "\"\n");
  { std::ofstream(stock) << "1\n"; }
  EXPECT_EQ(get(admin, "/readyz"), "200 ok\n");

  const tests::support::Samples samples = tests::support::Scrape(admin);
  EXPECT_EQ(
      tests::support::Sample(samples, R"(shelf_http_requests_total{method="GET",code="200"})"), 1);
  for (const auto& [series, value] : samples) {
    EXPECT_FALSE(series.starts_with("talvero_")) << series;
  }
  EXPECT_EQ(shelf.Program().Stop(), 0) << shelf.Stderr();
}

TEST_F(Development, TheServicesOwnTestRunsOnTheTestkit) {
  built();
  const Outcome tested =
      RunCommand((scratch_->Path() / "shelf" / "talvero-shelf-test").string(), {});
  EXPECT_EQ(tested.exitCode, 0) << tested.failure << tested.out << tested.err;
  EXPECT_NE(tested.out.find("[  PASSED  ] 1 test."), std::string::npos) << tested.out;
}

// examples/notes, built on the install alone, passes the whole end-to-end test of the copy that
// this tree builds: its notes in MariaDB, statuses, methods, JSON bodies and outbound calls.
TEST_F(Development, TheExampleServiceBuiltOutOfTreePassesItsEndToEndTest) {
  ASSERT_RAN(install_);
  const fs::path build = scratch_->Path() / "notes";
  const Outcome built = buildExample("notes", prefix(), build);
  ASSERT_RAN(built);
  const std::string binary = (build / "talvero-example").string();
  const Outcome tested = RunCommand(TALVERO_EXAMPLE_API_TEST, {},
                                    {"TALVERO_EXAMPLE_BINARY_UNDER_TEST=" + binary}, 300s);
  EXPECT_EQ(tested.exitCode, 0) << tested.failure << tested.out << tested.err;
  EXPECT_NE(tested.out.find("example under test: " + binary), std::string::npos) << tested.out;
  EXPECT_NE(tested.out.find("[  PASSED  ]"), std::string::npos) << tested.out;
}

TEST_F(Development, AFrameworkSettingThatDoesNotParseIsRefusedUnderTheServicesName) {
  built();
  const Outcome refused = RunCommand(binary_, {}, {"SHELF_SHUTDOWN_TIMEOUT=soon", "SHELF_PORT=0"});
  EXPECT_EQ(refused.exitCode, 1) << refused.failure << refused.err;
  EXPECT_EQ(refused.err, "SHELF_SHUTDOWN_TIMEOUT: must be a positive whole number of seconds\n");
}

class DevelopmentPackage : public Development {
 protected:
  static void SetUpTestSuite() {
    Development::SetUpTestSuite();
    packed_ = std::make_unique<tests::support::PackagedBuild>(
        tests::support::BuildTree{TALVERO_BUILD_DIR, TALVERO_CMAKE, TALVERO_CPACK});
  }
  static void TearDownTestSuite() {
    packed_.reset();
    Development::TearDownTestSuite();
  }
  void SetUp() override {
    ASSERT_RAN(packed_->Pack());
    ASSERT_FALSE(packed_->Deb().empty()) << "the service's package is made still";
    ASSERT_FALSE(packed_->DevDeb().empty()) << packed_->Pack().out;
  }
  static std::string field(const std::string& name) {
    const Outcome read = RunCommand("/usr/bin/dpkg-deb", {"-f", packed_->DevDeb().string(), name});
    return read.exitCode == 0 ? read.out : "(" + read.err + ")";
  }

  static inline std::unique_ptr<tests::support::PackagedBuild> packed_;
};

TEST_F(DevelopmentPackage, ItsFieldsNameItAndTheDevPackagesItsHeadersNeed) {
  const Outcome architecture = RunCommand("/usr/bin/dpkg", {"--print-architecture"});
  const struct {
    std::string name, value;
  } fields[] = {
      {"Package", "talvero-api-dev\n"},
      {"Section", "libdevel\n"},
      {"Architecture", architecture.out},
      {"Depends",
       "libboost-dev (>= 1.74), libcurl4-openssl-dev | libcurl-dev, libmariadb-dev, libre2-dev, "
       "rapidjson-dev, zlib1g-dev, pkg-config | pkgconf\n"},
      {"Suggests", "libgtest-dev, mariadb-server, mariadb-client\n"},
  };
  for (const auto& f : fields) EXPECT_EQ(field(f.name), f.value) << f.name;
  EXPECT_EQ(field("Version"),
            RunCommand("/usr/bin/dpkg-deb", {"-f", packed_->Deb().string(), "Version"}).out);
}

TEST_F(DevelopmentPackage, LintianFindsNoErrorAndNoWarning) {
  const Outcome found = RunCommand(
      "/usr/bin/lintian",
      {"--no-cfg", "--fail-on", "error,warning", "--pedantic", packed_->DevDeb().string()}, {},
      180s);
  EXPECT_EQ(found.exitCode, 0) << found.failure << found.out << found.err;
}

TEST_F(DevelopmentPackage, ItHoldsTheDevInstallAndAServiceBuildsOnItUnpacked) {
  ASSERT_RAN(install_);
  ScratchDir root;
  ASSERT_RAN(
      RunCommand("/usr/bin/dpkg-deb", {"-x", packed_->DevDeb().string(), root.Path().string()}));
  EXPECT_EQ(filesUnder(root.Path() / "usr"), filesUnder(prefix()));
  const Outcome built = buildShelf(root.Path() / "usr", root.Path() / "shelf");
  ASSERT_RAN(built);
  const Outcome refused = RunCommand((root.Path() / "shelf" / "talvero-shelf").string(), {},
                                     {"SHELF_SHUTDOWN_TIMEOUT=0"});
  EXPECT_EQ(refused.err, "SHELF_SHUTDOWN_TIMEOUT: must be a positive whole number of seconds\n");
}

}  // namespace
