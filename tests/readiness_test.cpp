// The readiness checks of the admin listener: by default the database check at start-up; once a
// service sets its own, /readyz runs them in order at every request, answers 503 with the line of
// the first that fails ("<name>: <reason>", or "<name>" for a failure without a reason) and 200
// "ok" while none fails; a shutdown comes before them all.
#include "core/admin/admin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/database/database.h"
#include "support/recorder.h"

namespace {

using core::admin::ReadinessCheck;
using platform::result::Fail;
using platform::result::Status;
using tests::support::Recorder;

Recorder readyz() {
  platform::http::Request r;
  r.method = "GET";
  r.path = "/readyz";
  r.target = "/readyz";
  Recorder w;
  core::admin::Handle(w, r);
  return w;
}

ReadinessCheck passing(std::string name) {
  return {std::move(name), [] { return Status(); }};
}

ReadinessCheck failing(std::string name, std::string reason) {
  return {std::move(name), [reason] { return Status(Fail(reason)); }};
}

TEST(Readiness, TheFirstCheckThatFailsAnswersWithItsLine) {
  core::database::IsConnected = false;
  core::database::Error = "the database's own error";
  const struct {
    std::string name;
    std::vector<ReadinessCheck> checks;
    int code;
    std::string body;
  } cases[] = {
      {"the default is the database check",
       {core::admin::DatabaseCheck()},
       503,
       "database unreachable: the database's own error\n"},
      {"none set", {}, 200, "ok\n"},
      {"all pass", {passing("store"), passing("cache")}, 200, "ok\n"},
      {"one fails",
       {passing("store"), failing("cache cold", "no entries yet")},
       503,
       "cache cold: no entries yet\n"},
      {"the first failure wins",
       {failing("store down", "refused"), failing("cache cold", "no entries yet")},
       503,
       "store down: refused\n"},
      {"a failure without a reason is the name alone",
       {failing("not warmed up", "")},
       503,
       "not warmed up\n"},
  };
  for (const auto& c : cases) {
    core::admin::SetReadinessChecks(c.checks);
    const Recorder w = readyz();
    EXPECT_EQ(w.Code(), c.code) << c.name;
    EXPECT_EQ(w.Body(), c.body) << c.name;
  }
  core::admin::SetReadinessChecks({core::admin::DatabaseCheck()});
}

TEST(Readiness, ChecksRunAtEveryRequestAndAnAddedOneRunsAfterTheOthers) {
  core::database::IsConnected = true;
  std::atomic<int> runs{0};
  std::atomic<bool> cold{true};
  core::admin::AddReadinessCheck({"cache cold", [&] {
                                    ++runs;
                                    return cold ? Status(Fail("warming")) : Status();
                                  }});
  EXPECT_EQ(readyz().Body(), "cache cold: warming\n");
  cold = false;
  EXPECT_EQ(readyz().Body(), "ok\n");
  EXPECT_EQ(runs, 2);
  core::database::IsConnected = false;
  core::database::Error = "";
  EXPECT_EQ(readyz().Body(), "database unreachable\n") << "the database check still runs first";
  EXPECT_EQ(runs, 2) << "a check after a failing one does not run";
  core::admin::MarkShuttingDown();
  EXPECT_EQ(readyz().Body(), "shutting down\n");
  core::admin::SetReadinessChecks({core::admin::DatabaseCheck()});
}

}  // namespace
