// talvero-shelf end to end, on the framework's test helpers: the real binary, started on a free
// port (Service waits for its "listening on :<port>" line), answers its route over loopback, and
// its admin listener, at SHELF_ADMIN_ADDR, counts the answer under the service's own name.
#include <gtest/gtest.h>

#include "support/client.h"
#include "support/service.h"

namespace {

using tests::support::RoundTripOnce;
using tests::support::Service;

TEST(Shelf, ItsRouteAnswersAndItsMetricsHaveItsName) {
  Service shelf(TALVERO_SHELF_BINARY, {"SHELF_ADMIN_ADDR=127.0.0.1:0"}, "SHELF_PORT");
  ASSERT_TRUE(shelf.Ready()) << shelf.Failure();
  const int admin = tests::support::AdminPort(shelf.Program());
  ASSERT_GT(admin, 0) << shelf.Stderr();
  const auto answer = RoundTripOnce(shelf.Port(), "GET /shelf HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"({"shelf":"open"})");
  EXPECT_EQ(tests::support::Sample(tests::support::Scrape(admin),
                                   R"(shelf_http_requests_total{method="GET",code="200"})"),
            1);
}

}  // namespace
