// The access line: its fields in order, the status of a request left unanswered, and the
// client's bytes of the method and path written so that none can break the line or forge a
// field.
#include "src/access/access.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using platform::server::Answered;

TEST(AccessLine, HoldsTheFieldsInOrderWithOutsideBytesEscaped) {
  const struct {
    Answered request;
    std::string lookup;
    std::string line;
  } cases[] = {
      {{"GET", "/path", 200, 229, 1200us}, "ok", "access: GET /path 200 229 1.2ms lookup=ok"},
      {{"HEAD", "/", 200, 0, 250us}, "none", "access: HEAD / 200 0 0.250ms lookup=none"},
      {{"POST", "/a\nb", 200, 0, 12345678ns},
       "no_auth",
       "access: POST /a\\x0ab 200 0 12.3ms lookup=no_auth"},
      {{"GET", "/x\x01\x7f\r", 200, 5, 2s},
       "rejected",
       "access: GET /x\\x01\\x7f\\x0d 200 5 2000.0ms lookup=rejected"},
      {{"GET", "/a b 200 1 1.0ms lookup=ok", 200, 1, 1ms},
       "unreachable",
       "access: GET /a\\x20b\\x20200\\x201\\x201.0ms\\x20lookup=ok 200 1 1.0ms lookup=unreachable"},
      {{"GET", "/back\\slash", 503, 72, 3ms},
       "none",
       "access: GET /back\\x5cslash 503 72 3.0ms lookup=none"},
      {{"GET", "/caf\xc3\xa9", 200, 1, 1ms},
       "ok",
       "access: GET /caf\\xc3\\xa9 200 1 1.0ms lookup=ok"},
      {{"BREW", "", 0, 0, 4ms}, "undecodable", "access: BREW - - 0 4.0ms lookup=undecodable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(src::access::Line(c.request, c.lookup), c.line) << c.line;
  }
}

}  // namespace
