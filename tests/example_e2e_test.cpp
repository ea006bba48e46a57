// End to end on the real talvero-example binary (examples/notes), with a real notes store on
// loopback: each route with its groups, the caller check that refuses a request without
// "X-Caller", the error lists, the note relayed from the store, and the store's failures.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/client.h"
#include "support/peer.h"
#include "support/ports.h"
#include "support/service.h"

namespace {

using namespace std::chrono_literals;
using tests::support::Peer;
using tests::support::Received;
using tests::support::Reply;
using tests::support::Respond;
using tests::support::RoundTripOnce;
using tests::support::Service;

const std::string forbidden =
    R"({"errors":[{"type":"action_forbidden","message":"the X-Caller header is required"}]})";
const std::string badId =
    R"({"errors":[{"type":"invalid_parameter","parameter":"id","message":"a note id is a whole number"}]})";
const std::string storeDown =
    R"({"errors":[{"type":"internal_error","message":"the notes store did not answer"}]})";

std::string notFound(const std::string& method) {
  return R"({"errors":[{"type":"invalid_parameter","parameter":"path","message":"no route takes )" +
         method + R"( on this path"}]})";
}

// The whole answer the service gives with the JSON document `body`, its Date left out.
std::string jsonAnswer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: <date>\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The notes store: each note's path answers as the table below needs, among them answers that
// fail on purpose.
Reply storeAnswer(const Received& request) {
  if (request.target == "/notes/7") return Respond(200, "buy milk");
  if (request.target == "/notes/404") return Respond(404, "no such note");
  if (request.target == "/notes/8") {
    return {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ncut short", Reply::Then::Close};
  }
  if (request.target == "/notes/9") return {"", Reply::Then::Reset};
  // Past the 64 KiB that the service reads of a note.
  if (request.target == "/notes/10") return Respond(200, std::string(65 << 10, 'x'));
  return Respond(500, "unexpected " + request.target);
}

// [guide:test-fixture]
// One notes store and one example service for the whole suite: the service is the real
// binary, started on a free port (Service waits for its "listening on :<port>" line) and
// pointed at the store on loopback.
class Example : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    store_ = std::make_unique<Peer>(storeAnswer);
    service_ = std::make_unique<Service>(
        TALVERO_EXAMPLE_BINARY,
        std::vector<std::string>{"TALVERO_EXAMPLE_STORE_URL=" + store_->Url("")},
        "TALVERO_EXAMPLE_PORT");
  }
  static void TearDownTestSuite() {
    service_.reset();
    store_.reset();
  }
  void SetUp() override { ASSERT_TRUE(service_->Ready()) << service_->Failure(); }

  static std::string get(const std::string& target, const std::string& headers = "") {
    auto response = RoundTripOnce(service_->Port(),
                                  "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n");
    return response ? tests::support::WithoutDate(*response) : "no answer";
  }

  static inline std::unique_ptr<Peer> store_;
  static inline std::unique_ptr<Service> service_;
};
// [/guide:test-fixture]

// [guide:test-table]
TEST_F(Example, EachRouteAnswersWithItsGroups) {
  const std::string caller = "X-Caller: ana\r\n";
  const struct {
    const char* name;
    std::string target;
    std::string headers;
    std::string body;
  } cases[] = {
      {"the name is decoded", "/hello/J%C3%BAlia", "", R"({"hello":"Júlia"})"},
      {"the name is escaped as JSON", "/hello/%3Cb%3E", "", R"({"hello":"\u003cb\u003e"})"},
      {"a name stops at a slash", "/hello/a/b", "", notFound("GET")},
      {"a note id that is not a number", "/notes/abc", caller, badId},
      {"an empty note id", "/notes/", caller, badId},
      {"no caller on a note", "/notes/7", "", forbidden},
      {"no caller on a bad note id", "/notes/abc", "", forbidden},
      {"an empty caller", "/notes/7", "X-Caller: \r\n", forbidden},
      {"no route takes the path", "/elsewhere", caller, notFound("GET")},
      {"a line feed in the path", "/a%0Ab", "", notFound("GET")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get(c.target, c.headers), jsonAnswer(c.body));
  }
}
// [/guide:test-table]

TEST_F(Example, TheMethodReachesTheControllerThroughTheRequestHolder) {
  auto response = RoundTripOnce(
      service_->Port(), "DELETE /elsewhere HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(response);
  EXPECT_EQ(tests::support::WithoutDate(*response), jsonAnswer(notFound("DELETE")));
}

TEST_F(Example, ANoteIsRelayedFromTheStoreWithTheCaller) {
  const std::size_t before = store_->Requests().size();
  EXPECT_EQ(get("/notes/7", "X-Caller: ana\r\n"), jsonAnswer(R"({"id":"7","text":"buy milk"})"));
  // Curl hands over the body whatever the status: the store's own 404 text is the note.
  EXPECT_EQ(get("/notes/404", "X-Caller: rui\r\n"),
            jsonAnswer(R"({"id":"404","text":"no such note"})"));
  const auto requests = store_->Requests();
  ASSERT_EQ(requests.size(), before + 2);
  EXPECT_EQ(requests[before].requestLine, "GET /notes/7 HTTP/1.1");
  EXPECT_EQ(requests[before].Header("X-Caller"), "ana");
  EXPECT_EQ(requests[before + 1].Header("X-Caller"), "rui");
  EXPECT_EQ(requests[before].body, "");
}

TEST_F(Example, AStoreThatFailsIsAnsweredAsAnInternalErrorAndLogged) {
  const struct {
    const char* name;
    std::string id;
    std::string cause;  // in the log line, after the address
  } cases[] = {
      {"cut short mid-body", "8", ": transfer closed with 91 bytes remaining to read"},
      {"reset before answering", "9", ": Recv failure: Connection reset by peer"},
      {"past the note's bound", "10", ": response body exceeds 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get("/notes/" + c.id, "X-Caller: ana\r\n"), jsonAnswer(storeDown));
    const std::string logged =
        "notes: the store failed: Get " + store_->Url("/notes/" + c.id) + c.cause;
    EXPECT_TRUE(service_->Program().WaitForStderr(logged, 10s)) << service_->Stderr();
  }
}

// No store listening: the send fails, and Curl's own log line comes before the service's.
TEST(ExampleStoreDown, ANoteIsAnsweredAsAnInternalErrorAndBothLinesAreLogged) {
  tests::support::ClosedPort down;
  const std::string url = "http://127.0.0.1:" + std::to_string(down.Port());
  Service service(TALVERO_EXAMPLE_BINARY, {"TALVERO_EXAMPLE_STORE_URL=" + url},
                  "TALVERO_EXAMPLE_PORT");
  ASSERT_TRUE(service.Ready()) << service.Failure();
  auto response =
      RoundTripOnce(service.Port(), "GET /notes/7 HTTP/1.1\r\nHost: x\r\nX-Caller: ana\r\n\r\n");
  ASSERT_TRUE(response);
  EXPECT_EQ(tests::support::WithoutDate(*response), jsonAnswer(storeDown));
  const std::string failure = "Get " + url + "/notes/7: ";
  ASSERT_TRUE(service.Program().WaitForStderr("notes: the store failed: " + failure, 10s))
      << service.Stderr();
  const std::string log = service.Stderr();
  const auto first = log.find(failure);
  EXPECT_LT(first, log.find("notes: the store failed: "));
  // It stops in order on SIGTERM, with nothing cut.
  EXPECT_EQ(service.Program().Stop(), 0);
  EXPECT_NE(service.Stderr().find("shutdown: done; 0 requests cut"), std::string::npos);
}

}  // namespace
