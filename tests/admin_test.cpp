// The admin handler: health, readiness from the database check and the shutdown mark, the
// metrics page with the build's own gauge, and the answers to every other path and method; and
// the listener, which serves on its own port until it is stopped and joined.
#include "core/admin/admin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/database/database.h"
#include "platform/version/version.h"
#include "support/client.h"
#include "support/logs.h"
#include "support/recorder.h"
#include "support/samples.h"

namespace {

using tests::support::Client;
using tests::support::LogCapture;
using tests::support::Recorder;

Recorder handle(const std::string& method, const std::string& path) {
  platform::http::Request r;
  r.method = method;
  r.path = path;
  r.target = path;
  Recorder w;
  core::admin::Handle(w, r);
  return w;
}

TEST(Admin, EveryPathAndMethodGetsItsAnswer) {
  core::database::IsConnected = true;
  const struct {
    std::string method, path;
    int code;
    std::string body;  // "" where the test below looks at it
    std::string allow;
  } cases[] = {
      {"GET", "/healthz", 200, "ok\n", ""},
      {"HEAD", "/healthz", 200, "ok\n", ""},
      {"GET", "/metrics", 200, "", ""},
      {"HEAD", "/metrics", 200, "", ""},
      {"POST", "/healthz", 405, "method not allowed\n", "GET, HEAD"},
      {"PUT", "/readyz", 405, "method not allowed\n", "GET, HEAD"},
      {"DELETE", "/metrics", 405, "method not allowed\n", "GET, HEAD"},
      {"GET", "/", 404, "404 page not found\n", ""},
      {"GET", "/healthz/", 404, "404 page not found\n", ""},
      {"GET", "/metrics/x", 404, "404 page not found\n", ""},
      {"GET", "/HEALTHZ", 404, "404 page not found\n", ""},
      {"POST", "/other", 404, "404 page not found\n", ""},
  };
  for (const auto& c : cases) {
    const Recorder w = handle(c.method, c.path);
    EXPECT_EQ(w.Code(), c.code) << c.method << " " << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(w.Body(), c.body) << c.method << " " << c.path;
    }
    EXPECT_EQ(w.SentHeader().Get("Allow"), c.allow) << c.method << " " << c.path;
    EXPECT_EQ(w.SentHeader().Get("Content-Type").rfind("text/plain; ", 0), 0u) << c.path;
  }
}

TEST(Admin, TheMetricsPageIsTheExpositionWithTheBuildsOwnGauge) {
  const Recorder w = handle("GET", "/metrics");
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string build = "talvero_build_info{version=\"" +
                            std::string(platform::version::Number()) + "\",revision=\"" +
                            std::string(platform::version::Revision()) + "\"}";
  const auto samples = tests::support::ParseSamples(w.Body());
  ASSERT_TRUE(samples.count(build)) << w.Body();
  EXPECT_EQ(samples.at(build), 1);
  EXPECT_NE(w.Body().find("# TYPE talvero_build_info gauge\n"), std::string::npos);
  EXPECT_NE(w.Body().find("# TYPE talvero_database_check_success gauge\n"), std::string::npos);
}

// One test, in this order, since the shutdown mark cannot be taken back.
TEST(Admin, ReadinessFollowsTheDatabaseCheckThenTheShutdown) {
  const struct {
    bool connected;
    std::string error;  // the check's, when it failed
    bool shutdown;
    int code;
    std::string body;
  } steps[] = {
      {true, "", false, 200, "ok\n"},
      {false, "", false, 503, "database unreachable\n"},
      {false, "Error 1045 (28000): Access denied", false, 503,
       "database unreachable: Error 1045 (28000): Access denied\n"},
      {true, "", false, 200, "ok\n"},
      {true, "", true, 503, "shutting down\n"},
      {false, "Can't connect", true, 503, "shutting down\n"},
  };
  for (const auto& step : steps) {
    core::database::IsConnected = step.connected;
    core::database::Error = step.error;
    if (step.shutdown) core::admin::MarkShuttingDown();
    const Recorder w = handle("GET", "/readyz");
    EXPECT_EQ(w.Code(), step.code) << step.connected << step.shutdown;
    EXPECT_EQ(w.Body(), step.body) << step.connected << step.shutdown;
    // Health does not depend on either.
    EXPECT_EQ(handle("GET", "/healthz").Code(), 200);
  }
}

// The listener serves from Start on; once Stop returns its thread is joined, its port refuses
// connections and the connection it kept open is closed, and serving ended without a failure.
TEST(AdminListener, StopClosesItsPortAndConnectionsAndJoinsItsThread) {
  LogCapture logs;
  core::admin::Listener admin;
  ASSERT_TRUE(admin.Listen("127.0.0.1:0").ok());
  const int port = admin.Port();
  ASSERT_GT(port, 0);
  admin.Start();
  Client kept(port);
  const auto health = kept.RoundTrip("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(health) << kept.Error();
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok\n");

  admin.Stop();
  EXPECT_EQ(admin.Port(), 0);
  EXPECT_TRUE(kept.WaitClosed()) << "the kept connection outlived the stop";
  Client late(port);
  EXPECT_FALSE(late.Connected());
  EXPECT_NE(late.Error().find("Connection refused"), std::string::npos) << late.Error();
  admin.Stop();  // stopped already: nothing more to do
  const std::vector<std::string> lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
  EXPECT_EQ(
      tests::support::LogMessage(lines[0]),
      "admin: serving /healthz, /readyz and /metrics on 127.0.0.1:" + std::to_string(port) + "\n");
}

}  // namespace
