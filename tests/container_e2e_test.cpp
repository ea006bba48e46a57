// The container image end to end: scripts/image.sh builds it from this build's binary with
// buildah, into a storage of the suite's own; its configuration and its files are read back
// from the built image, and a container of it runs the way a runtime starts one: the image's
// entry point, user and environment, on its own root (a chroot, in a mount and process
// namespace of its own with /proc mounted), against a real MariaDB server on loopback. It
// needs root, for buildah's storage and for the chroot; run otherwise, every case fails and
// says so.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/client.h"
#include "support/command.h"
#include "support/mariadb.h"
#include "support/process.h"
#include "support/service.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tests::support::Outcome;
using tests::support::Process;
using tests::support::ReadFile;
using tests::support::RoundTripOnce;
using tests::support::RunCommand;
using tests::support::ScratchDir;

auto* const database = tests::support::AddMariaDBEnvironment(TALVERO_SOURCE_DIR);

const std::string tag = "localhost/talvero-api:test";
const std::string buildah = "/usr/bin/buildah";
// Where the container finds the password, as a Secret's file is mounted in a pod.
const std::string passwordFile = "/run/secrets/talvero-api/db-password";

// What the image's configuration says, one "key=value" line each: its user, its entry point's
// words, its environment and its exposed ports.
const std::string configFormat =
    "user={{.OCIv1.Config.User}}\n"
    "{{range .OCIv1.Config.Entrypoint}}entrypoint={{.}}\n{{end}}"
    "{{range .OCIv1.Config.Env}}env={{.}}\n{{end}}"
    "{{range $port, $_ := .OCIv1.Config.ExposedPorts}}port={{$port}}\n{{end}}";

std::vector<std::string> valuesOf(const std::string& lines, const std::string& key) {
  std::vector<std::string> values;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + "=", 0) == 0) values.push_back(line.substr(key.size() + 1));
  }
  return values;
}

// The first line of /proc/`pid`/status that starts with `field`, without it.
std::string statusField(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
  }
  return "";
}

class Image : public testing::Test {
 protected:
  // Once for each suite of this file: a fresh storage and a fresh image.
  static void SetUpTestSuite() {
    failure_.clear();
    container_.clear();
    if (::geteuid() != 0) {
      failure_ = "needs root: buildah's storage and the container's chroot";
      return;
    }
    scratch_ = std::make_unique<ScratchDir>();
    storage_ = {"--root",           (scratch_->Path() / "root").string(),
                "--runroot",        (scratch_->Path() / "run").string(),
                "--storage-driver", "vfs"};
    std::vector<std::string> build = {std::string(TALVERO_SOURCE_DIR) + "/scripts/image.sh",
                                      "build", TALVERO_API_BINARY, tag};
    build.insert(build.end(), storage_.begin(), storage_.end());
    if (!run("/bin/bash", build)) return;
    std::optional<Outcome> config =
        buildahRun({"inspect", "--type", "image", "--format", configFormat, tag});
    std::optional<Outcome> from = buildahRun({"from", "--quiet", tag});
    if (!config || !from) return;
    config_ = config->out;
    container_ = from->out.substr(0, from->out.find('\n'));
    std::optional<Outcome> mount = buildahRun({"mount", container_});
    if (mount) rootfs_ = fs::canonical(mount->out.substr(0, mount->out.find('\n')));
  }
  static void TearDownTestSuite() {
    if (!container_.empty()) buildahRun({"rm", container_});
    container_.clear();
    scratch_.reset();
  }

  void SetUp() override { ASSERT_EQ(failure_, ""); }

  // Runs `program` to its end; false, with failure_ set, when it fails.
  static bool run(const std::string& program, const std::vector<std::string>& args) {
    Outcome outcome = RunCommand(program, args, {}, 120s);
    if (outcome.failure.empty() && outcome.exitCode == 0) return true;
    failure_ = program + " " + args[0] + ": " + outcome.failure + " " + outcome.out + outcome.err;
    return false;
  }
  static std::optional<Outcome> buildahRun(const std::vector<std::string>& args) {
    std::vector<std::string> all = storage_;
    all.insert(all.end(), args.begin(), args.end());
    Outcome outcome = RunCommand(buildah, all, {}, 60s);
    if (outcome.failure.empty() && outcome.exitCode == 0) return outcome;
    failure_ = "buildah " + args[0] + ": " + outcome.failure + " " + outcome.err;
    return std::nullopt;
  }

  static std::unique_ptr<ScratchDir> scratch_;
  static std::vector<std::string> storage_;
  static std::string failure_;
  static std::string config_;
  static std::string container_;
  static fs::path rootfs_;
};

std::unique_ptr<ScratchDir> Image::scratch_;
std::vector<std::string> Image::storage_;
std::string Image::failure_;
std::string Image::config_;
std::string Image::container_;
fs::path Image::rootfs_;

TEST_F(Image, RunsTheBinaryAsTheUnprivilegedUserWithTheAdminListenerOnEveryAddress) {
  EXPECT_EQ(valuesOf(config_, "user"), std::vector<std::string>{"65532:65532"});
  EXPECT_EQ(valuesOf(config_, "entrypoint"), std::vector<std::string>{"/usr/bin/talvero-api"});
  std::vector<std::string> env = valuesOf(config_, "env");
  EXPECT_EQ(std::count(env.begin(), env.end(), "TALVERO_ADMIN_ADDR=:9081"), 1) << config_;
  std::vector<std::string> ports = valuesOf(config_, "port");
  EXPECT_EQ(std::set<std::string>(ports.begin(), ports.end()),
            (std::set<std::string>{"8081/tcp", "9081/tcp"}));
}

TEST_F(Image, HoldsNoShellAndNoProgramButTheServiceAndTheLoader) {
  std::vector<std::string> programs;
  for (const auto& entry : fs::recursive_directory_iterator(rootfs_)) {
    if (!entry.is_regular_file()) continue;
    std::string name = entry.path().filename().string();
    bool executable = (entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none;
    if (executable && name != "talvero-api" && name.rfind("ld-linux", 0) != 0) {
      programs.push_back(fs::relative(entry.path(), rootfs_).string());
    }
  }
  EXPECT_EQ(programs, std::vector<std::string>{});
  for (const char* shell : {"bin/sh", "usr/bin/sh", "bin/bash", "bin/busybox"}) {
    EXPECT_FALSE(fs::exists(rootfs_ / shell)) << shell;
  }
  // A shell asked for in the container is not to be found (chroot's 127).
  Outcome sh = RunCommand("/usr/sbin/chroot", {rootfs_.string(), "/bin/sh", "-c", "true"});
  EXPECT_EQ(sh.exitCode, 127) << sh.out << sh.err;
  // Its user, and the CA bundle of the outbound calls.
  std::string passwd = ReadFile(rootfs_ / "etc/passwd");
  EXPECT_NE(passwd.find(":x:65532:65532:"), std::string::npos) << passwd;
  EXPECT_EQ(ReadFile(rootfs_ / "etc/ssl/certs/ca-certificates.crt"),
            ReadFile("/etc/ssl/certs/ca-certificates.crt"));
}

// A container of the image, started as a runtime starts one, with the settings a pod gives.
class Container : public Image {
 protected:
  void SetUp() override {
    Image::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    const tests::support::MariaDB& server = database->Server();
    fs::create_directories(rootfs_ / "proc");
    fs::path secret = rootfs_ / fs::path(passwordFile).relative_path();
    fs::create_directories(secret.parent_path());
    fs::copy_file(server.PasswordFile(), secret, fs::copy_options::overwrite_existing);
    ASSERT_EQ(::chown(secret.c_str(), 65532, 65532), 0);
    ASSERT_EQ(::chmod(secret.c_str(), 0400), 0);

    std::vector<std::string> env = valuesOf(config_, "env");
    // Both ports taken by the system; the admin address keeps the image's form, no host.
    for (std::string setting :
         {"TALVERO_HOST=" + server.Host(), "TALVERO_DB_PORT=" + std::to_string(server.Port()),
          "TALVERO_DB_PASSWORD_FILE=" + passwordFile, std::string("TALVERO_PORT=0"),
          std::string("TALVERO_ADMIN_ADDR=:0")}) {
      env.push_back(setting);
    }
    for (const char* sanitizer : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(sanitizer))
        env.push_back(std::string(sanitizer) + "=" + value);
    }
    std::vector<std::string> args = {"--mount",
                                     "--pid",
                                     "--fork",
                                     "--kill-child",
                                     "--mount-proc=" + (rootfs_ / "proc").string(),
                                     "/usr/sbin/chroot",
                                     "--userspec=" + valuesOf(config_, "user").at(0),
                                     rootfs_.string()};
    for (const std::string& word : valuesOf(config_, "entrypoint")) args.push_back(word);
    ASSERT_EQ(runtime_.Start("/usr/bin/unshare", args, env, false).error(), "");
  }
  void TearDown() override {
    std::string reports = tests::support::SanitizerReports(runtime_.Stderr());
    EXPECT_EQ(reports, "") << "sanitizer report from the container";
  }

  // The port in the line `what` ... on :<port>, once the service has logged it.
  int loggedPort(const std::string& what) {
    const std::regex line(what + " on :(\\d{1,5})\n");
    int port = -1;
    runtime_.WaitForOutput(
        [&](const std::string&, const std::string& err) {
          std::smatch m;
          if (!std::regex_search(err, m, line)) return false;
          port = std::stoi(m.str(1));
          return true;
        },
        30s);
    return port;
  }

  // The service: the process that unshare forked, the first of the container's namespace.
  pid_t service() {
    std::ifstream children("/proc/" + std::to_string(runtime_.Pid()) + "/task/" +
                           std::to_string(runtime_.Pid()) + "/children");
    pid_t pid = -1;
    children >> pid;
    return pid;
  }

  Process runtime_;
};

TEST_F(Container, ServesReadyAsTheUnprivilegedUserAndStopsOnSigterm) {
  int admin = loggedPort("admin: serving /healthz, /readyz and /metrics");
  ASSERT_GT(admin, 0) << runtime_.Stderr();
  for (const char* path : {"/healthz", "/readyz"}) {
    auto answer = RoundTripOnce(admin, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(answer.has_value()) << path;
    EXPECT_EQ(answer->status, 200) << path << ": " << answer->raw << runtime_.Stderr();
  }

  pid_t pid = service();
  ASSERT_GT(pid, 0);
  // Every id of the process is the image's user, with no capability left.
  for (const char* ids : {"Uid", "Gid"}) {
    EXPECT_EQ(statusField(pid, ids), "\t65532\t65532\t65532\t65532") << ids;
  }
  EXPECT_EQ(statusField(pid, "CapEff"), "\t0000000000000000");
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/root"), rootfs_);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"),
            rootfs_ / "usr/bin/talvero-api");

  // SIGTERM, as the runtime sends it: an orderly stop with status 0.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(runtime_.Wait(60s)) << runtime_.Stderr();
  EXPECT_EQ(runtime_.ExitCode(), 0) << runtime_.Stderr();
  EXPECT_NE(runtime_.Stderr().find("shutdown: done"), std::string::npos) << runtime_.Stderr();
}

}  // namespace
