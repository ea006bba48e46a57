// End to end on the real talvero-api binary under a limit of tasks (RLIMIT_NPROC), from one task
// up: at every limit the service either starts and serves, or ends with status 1 and a line that
// says what it could not start. It never aborts, never dies by a signal and never writes a stack
// trace, since the cause is the process's own limit. The limit counts every task of the user, so
// the binary runs as a user id that no process has; only root can start it so.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/app.h"
#include "support/client.h"
#include "support/command.h"
#include "support/ports.h"
#include "support/service.h"

namespace {

using namespace std::chrono_literals;
using tests::support::ClosedPort;
using tests::support::Get;
using tests::support::Process;
using tests::support::RoundTripOnce;
using tests::support::ScratchDir;
using tests::support::Service;

// A user id that owns no process now, from the top of the range no system gives out.
std::string unusedUid() {
  for (int uid = 64999; uid > 60000; --uid) {
    bool used = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      struct stat info {};
      if (::stat(entry.path().c_str(), &info) == 0 && info.st_uid == static_cast<uid_t>(uid)) {
        used = true;
        break;
      }
    }
    if (!used) return std::to_string(uid);
  }
  return "";
}

// The binary, where a user with no rights of its own can run it.
std::filesystem::path reachableCopy(const ScratchDir& dir) {
  std::filesystem::permissions(dir.Path(), std::filesystem::perms(0755));
  const std::filesystem::path copy = dir.Path() / "talvero-api";
  std::filesystem::copy_file(TALVERO_API_BINARY, copy);
  std::filesystem::permissions(copy, std::filesystem::perms(0755));
  return copy;
}

// A sanitizer's runtime starts tasks of its own (the leak check's tracer at exit, the thread
// checker's background thread), which the limit would count beside the service's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

TEST(TaskLimit, AtAnyLimitTheServiceServesOrEndsWithStatusOneAndALine) {
  if (sanitized) GTEST_SKIP() << "a sanitizer's own tasks would count toward the limit";
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run the binary as a user with no tasks";
  const std::string uid = unusedUid();
  ASSERT_NE(uid, "") << "no free user id";
  ScratchDir dir;
  const std::filesystem::path binary = reachableCopy(dir);
  ClosedPort noDatabase;
  const std::vector<std::string> env = {"TALVERO_HOST=127.0.0.1",
                                        "TALVERO_DB_PORT=" + std::to_string(noDatabase.Port()),
                                        "TALVERO_DB_PASSWORD=", "TALVERO_ADMIN_ADDR=127.0.0.1:0"};
  bool served = false;
  // From a limit where not even the signal thread starts to one where every thread does.
  for (const int limit : {1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 64}) {
    SCOPED_TRACE("limit of " + std::to_string(limit) + " tasks");
    Service api("/usr/bin/prlimit", env, "TALVERO_PORT",
                {"--nproc=" + std::to_string(limit), "setpriv", "--reuid=" + uid, "--regid=" + uid,
                 "--clear-groups", binary.string()});
    Process& process = api.Program();
    if (api.Ready()) {
      served = true;
      const auto answer = RoundTripOnce(api.Port(), Get("/"));
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(process.Stop(10s), 0) << process.Stderr();
    } else {
      ASSERT_TRUE(process.Wait(30s)) << api.Failure();
      EXPECT_EQ(process.ExitCode(), 1) << api.Failure();
      EXPECT_NE(process.Stderr().find("cannot start"), std::string::npos) << process.Stderr();
    }
    EXPECT_EQ(process.Stderr().find("terminate called"), std::string::npos) << process.Stderr();
    EXPECT_EQ(process.Stderr().find("panic"), std::string::npos) << process.Stderr();
  }
  EXPECT_TRUE(served) << "the service never started, even with 64 tasks";
}

}  // namespace
