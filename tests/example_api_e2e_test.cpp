// End to end on the real talvero-example binary's notes under /api: a MariaDB of its own schema,
// and a people service on loopback. Each road with its errors: notes made, read and deleted
// through the pool; JSON bodies with numbers and booleans, and those refused; statuses, 405 with
// "Allow", the caller check; the author looked up with the whole answer of the call; and the
// database stopped and started again under a running service.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "support/client.h"
#include "support/mariadb.h"
#include "support/peer.h"
#include "support/service.h"

namespace {

using namespace std::chrono_literals;
using tests::support::Peer;
using tests::support::Received;
using tests::support::Reply;
using tests::support::Respond;
using tests::support::Response;
using tests::support::Service;

// The binary under test: this tree's, or another build of the same sources that the variable
// names (the one built out of the tree on the framework's install).
const std::string binary = [] {
  // A variable that is set but empty counts as unset, so the path built into the test is used then
  // as well.
  const char* other = std::getenv("TALVERO_EXAMPLE_BINARY_UNDER_TEST");
  std::string chosen = other != nullptr && *other != '\0' ? other : TALVERO_EXAMPLE_BINARY;
  // Printed while globals are initialised, ahead of the tests' own output, so a log shows which
  // build its results belong to.
  std::printf("example under test: %s\n", chosen.c_str());
  return chosen;
}();

// The tests reach the database through this pointer. The schema name given here is also written
// out in the query that counts the notes, so the two must change together.
auto* const env =
    tests::support::AddMariaDBEnvironment(TALVERO_SOURCE_DIR, "", {"notes_example", ""});

// The people service: a few authors, one unknown, one that fails, one that answers no JSON.
Reply person(const Received& request) {
  // Targets are compared as they came over the wire, escapes included: the author "a/../b" has to
  // arrive as a%2F..%2Fb, and a service that sent the slashes bare would not match.
  if (request.target == "/people/ana") return Respond(200, R"({"name":"Ana","team":7})");
  if (request.target == "/people/a%2F..%2Fb") return Respond(200, R"({"name":"one segment"})");
  if (request.target == "/people/ghost") return Respond(404, "not here");
  if (request.target == "/people/plain") return Respond(200, "not json");
  // The author "broken" ends here, and so does a target nobody planned for; the body repeats the
  // target to help find out why.
  return Respond(500, "unexpected " + request.target);
}

// Builds the exact error body a test expects. An empty parameter selects internal_error and leaves
// the "parameter" key out; otherwise the type is invalid_parameter. Both arguments go in
// unescaped, so they must not hold quotes or backslashes.
std::string errorList(const std::string& parameter, const std::string& message) {
  if (parameter.empty()) {
    return R"({"errors":[{"type":"internal_error","message":")" + message + R"("}]})";
  }
  return R"({"errors":[{"type":"invalid_parameter","parameter":")" + parameter +
         R"(","message":")" + message + R"("}]})";
}

// One people service and one running binary serve the whole suite, because starting them for each
// test would be slow. Notes therefore outlive the test that made them: a test works on notes it
// made itself and must not count on an empty table.
class ExampleApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The people service has to exist first, as start() puts its URL into the service's settings.
    people_ = std::make_unique<Peer>(person);
    service_ = start();
  }
  static void TearDownTestSuite() {
    // Taken down in the reverse order, so the people service is still there for as long as the
    // service that calls it.
    service_.reset();
    people_.reset();
  }
  // Asserted before each test: if the binary did not start, the body is skipped and the reason is
  // shown, instead of a row of failed connections.
  void SetUp() override { ASSERT_TRUE(service_->Ready()) << service_->Failure(); }

  // The real binary on the test's database and people service.
  static std::unique_ptr<Service> start() {
    return std::make_unique<Service>(
        binary,
        std::vector<std::string>{"TALVERO_EXAMPLE_DSN=" + env->Server().DataSourceName(),
                                 "TALVERO_EXAMPLE_PEOPLE_URL=" + people_->Url(""),
                                 "TALVERO_DB_POOL_ACQUIRE_TIMEOUT=2"},
        "TALVERO_EXAMPLE_PORT");
  }

  // Sends one request on a connection of its own. An empty caller leaves the X-Caller header out
  // altogether, which is how the 401 cases are made.
  static Response ask(const std::string& method, const std::string& target,
                      const std::string& body = "", const std::string& caller = "ana") {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: x\r\n";
    if (!caller.empty()) request += "X-Caller: " + caller + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // The last argument says that the answer to HEAD ends after its headers, whatever length they
    // announce.
    auto response = tests::support::RoundTripOnce(service_->Port(), request, method == "HEAD");
    // With no answer at all the test gets a default Response, so its status check fails in place
    // of an empty optional being dereferenced.
    return response ? *response : Response{};
  }

  // Makes a note and gives its address.
  static std::string make(const std::string& body) {
    const Response made = ask("POST", "/api/notes", body);
    // EXPECT and not ASSERT, because a fatal assertion can only return from a function without a
    // result. After a failure the caller goes on with whatever Location holds.
    EXPECT_EQ(made.status, 201) << made.raw;
    return made.Header("Location");
  }

  // Static because GoogleTest builds a new fixture object for each test, and these two must last
  // across them.
  static inline std::unique_ptr<Peer> people_;
  static inline std::unique_ptr<Service> service_;
};

TEST_F(ExampleApi, ANoteIsMadeReadAndDeletedWithItsStatuses) {
  // The values differ from the defaults 0 and false, so reading them back proves that they were
  // stored.
  const Response made =
      ask("POST", "/api/notes", R"({"text":"buy milk","author":"ana","priority":5,"done":true})");
  ASSERT_EQ(made.status, 201) << made.raw;
  EXPECT_EQ(made.Header("Content-Type"), "application/json");
  const std::string location = made.Header("Location");
  // Fatal, since cutting the id out below relies on this prefix: "/api/notes/12" gives "12".
  ASSERT_EQ(location.rfind("/api/notes/", 0), 0u) << made.raw;
  const std::string id = location.substr(std::string("/api/notes/").size());
  const std::string note =
      R"({"id":)" + id + R"(,"text":"buy milk","author":"ana","priority":5,"done":true})";
  EXPECT_EQ(made.body, note);

  const Response read = ask("GET", location);
  EXPECT_EQ(read.status, 200) << read.raw;
  EXPECT_EQ(read.body, note);
  const Response head = ask("HEAD", location);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  // Left out, the number and the boolean keep their defaults.
  const Response plain = ask("GET", make(R"({"text":"call rui","author":"ana"})"));
  // The closing brace in the pattern ties the match to the end of the object.
  EXPECT_NE(plain.body.find(R"("priority":0,"done":false})"), std::string::npos) << plain.body;

  const Response deleted = ask("DELETE", location);
  EXPECT_EQ(deleted.status, 204) << deleted.raw;
  EXPECT_EQ(deleted.body, "");
  EXPECT_FALSE(deleted.Has("Content-Type"));
  // The second DELETE is expected to answer 404 like the GET: deleting a note again does not count
  // as a success.
  for (const char* method : {"GET", "DELETE"}) {
    const Response gone = ask(method, location);
    EXPECT_EQ(gone.status, 404) << method;
    EXPECT_EQ(gone.body, errorList("id", "no note has this id")) << method;
  }
  // Twenty nines are more than 64 bits can hold; such an id is expected to be a note that does not
  // exist, not a failure of the service.
  EXPECT_EQ(ask("GET", "/api/notes/99999999999999999999").status, 404);
}

TEST_F(ExampleApi, BodiesThatAreNotANoteAreRefusedNamingWhy) {
  // The last case has a text of exactly 16 << 10 = 16384 bytes, so the JSON around it is what
  // takes the body past the limit: the limit covers the whole body, not the text. For the
  // priority, 10 is the first number above the range.
  const struct {
    const char* name;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"not JSON", "{text", 400,
       errorList("body", "invalid character 't' looking for beginning of object key string")},
      {"a string where a number goes", R"({"text":"a","author":"b","priority":"high"})", 400,
       errorList("body",
                 "json: cannot unmarshal string into field Note.priority of type int64 between 0 "
                 "and 9")},
      {"a number past the bound", R"({"text":"a","author":"b","priority":10})", 400,
       errorList("body",
                 "json: cannot unmarshal number 10 into field Note.priority of type int64 between "
                 "0 and 9")},
      {"a number where a boolean goes", R"({"text":"a","author":"b","done":1})", 400,
       errorList("body", "json: cannot unmarshal number into field Note.done of type bool")},
      {"no text", R"({"author":"b"})", 400, errorList("text", "a note needs a text")},
      {"an empty author", R"({"text":"a","author":""})", 400,
       errorList("author", "a note needs an author")},
      {"past the bound", R"({"text":")" + std::string(16 << 10, 'x') + R"(","author":"b"})", 413,
       errorList("body", "a note is at most 16384 bytes")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response refused = ask("POST", "/api/notes", c.body);
    EXPECT_EQ(refused.status, c.status) << refused.raw;
    EXPECT_EQ(refused.body, c.answer);
  }
}

TEST_F(ExampleApi, MethodsCallerAndPathsAnswerWithTheirStatuses) {
  // The method cases need a note that exists, so that their 405 cannot be mistaken for a missing
  // note.
  const std::string note = make(R"({"text":"a","author":"ana"})");
  const struct {
    const char* name;
    std::string method;
    std::string target;
    std::string caller;
    int status;
    // The whole header value, order of methods included; empty in the cases that are not a 405.
    std::string allow;
  } cases[] = {
      {"the list takes only POST", "GET", "/api/notes", "ana", 405, "POST"},
      {"a note takes no PUT", "PUT", note, "ana", 405, "GET, HEAD, DELETE"},
      {"the author takes only GET", "POST", note + "/author", "ana", 405, "GET"},
      {"no caller", "GET", note, "", 401, ""},
      {"no route under /api", "GET", "/api/elsewhere", "ana", 404, ""},
      {"an id that is no number", "GET", "/api/notes/abc", "ana", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response answer = ask(c.method, c.target, "", c.caller);
    EXPECT_EQ(answer.status, c.status) << answer.raw;
    EXPECT_EQ(answer.Header("Allow"), c.allow);
    EXPECT_EQ(answer.Header("Content-Type"), "application/json");
  }
  // Spelled out because this error has the type action_forbidden, which errorList does not build.
  EXPECT_EQ(
      ask("GET", note, "", "").body,
      R"({"errors":[{"type":"action_forbidden","message":"the X-Caller header is required"}]})");
}

// Text that would change a statement built from it is stored and read back as it came, and the
// table is still there.
TEST_F(ExampleApi, HostileTextIsStoredAsItCame) {
  // Holds both kinds of quote, a backslash and two SQL comment marks, so gluing it into a
  // statement would break or alter that statement.
  const std::string text = R"('; DROP TABLE notes; -- " \ ' OR 1=1 #)";
  const std::string author = "x' OR 'a'='a";
  // Quote adds the JSON quotes and escapes. The same quoted form is sent and looked for in the
  // answer, so the check relies on the service escaping text the same way.
  const std::string quotedText = platform::json::Quote(text);
  const std::string quotedAuthor = platform::json::Quote(author);
  const Response read =
      ask("GET", make(R"({"text":)" + quotedText + R"(,"author":)" + quotedAuthor + "}"));
  ASSERT_EQ(read.status, 200) << read.raw;
  EXPECT_NE(read.body.find(R"("text":)" + quotedText + R"(,"author":)" + quotedAuthor),
            std::string::npos)
      << read.body;
  // Asked of the database directly, past the service. The query fails if the table is gone, and
  // the note made above keeps the count over zero.
  auto count = env->Server().Execute("SELECT COUNT(*) FROM notes_example.notes");
  ASSERT_TRUE(count) << count.error();
  EXPECT_GT(std::stoi(*count), 0);
}

TEST_F(ExampleApi, TheAuthorComesFromThePeopleServiceByItsWholeAnswer) {
  const struct {
    const char* name;
    std::string author;
    int status;
    std::string body;  // "" for the note's own answer, checked apart
  } cases[] = {
      {"known", "ana", 200, R"({"author":{"name":"Ana","team":7}})"},
      {"a name with a slash is one segment", "a/../b", 200, R"({"author":{"name":"one segment"}})"},
      {"unknown to the people service", "ghost", 404,
       errorList("author", "the people service knows no ghost")},
      {"an answer without JSON", "plain", 502, errorList("", "the people service failed")},
      {"the people service fails", "broken", 502, errorList("", "the people service failed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The author is put between the quotes as it is, so the names in the table must need no JSON
    // escaping.
    const std::string note = make(R"({"text":"t","author":")" + c.author + R"("})");
    const std::string id = note.substr(std::string("/api/notes/").size());
    // The note was made by "ana" but is asked for by "rui", so the header checked at the end can
    // only come from this request.
    const Response answer = ask("GET", note + "/author", "", "rui");
    EXPECT_EQ(answer.status, c.status) << answer.raw;
    std::string want = c.body;
    // substr(1) drops the opening brace so that the id can go in front: for note 12,
    // {"author":{"name":"Ana","team":7}} becomes {"note":12,"author":{"name":"Ana","team":7}}.
    if (c.status == 200) want = R"({"note":)" + id + "," + c.body.substr(1);
    EXPECT_EQ(answer.body, want);
  }
  const auto requests = people_->Requests();
  ASSERT_FALSE(requests.empty());
  // The people service records requests for the whole suite. The first one belongs to this test
  // only as long as no test before it has an author looked up.
  EXPECT_EQ(requests.front().Header("X-Caller"), "rui");
}

// A database that goes away is answered 503 and logged, and the service serves again once it is
// back, on sessions the pool opens anew.
TEST(ExampleApiDatabase, StoppedThenStartedAgain) {
  // Declared before the service, hence destroyed after it. This test has its own pair because it
  // also needs the admin address, whose port 0 lets the system pick a free one.
  Peer people(person);
  Service service(binary,
                  {"TALVERO_EXAMPLE_DSN=" + env->Server().DataSourceName(),
                   "TALVERO_EXAMPLE_PEOPLE_URL=" + people.Url(""),
                   "TALVERO_DB_POOL_ACQUIRE_TIMEOUT=2", "TALVERO_ADMIN_ADDR=127.0.0.1:0"},
                  "TALVERO_EXAMPLE_PORT");
  ASSERT_TRUE(service.Ready()) << service.Failure();
  auto post = [&service] {
    const std::string body = R"({"text":"t","author":"ana"})";
    auto answer = tests::support::RoundTripOnce(
        service.Port(), "POST /api/notes HTTP/1.1\r\nHost: x\r\nX-Caller: ana\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
    return answer ? *answer : Response{};
  };
  // The port was chosen at start-up, so it has to be learned from the running process.
  const int admin = tests::support::AdminPort(service.Program());
  ASSERT_GT(admin, 0) << service.Stderr();
  // Joins status and body so that one comparison covers both; the newline in "200 ok\n" is part of
  // the body.
  auto ready = [admin] {
    auto answer = tests::support::RoundTripOnce(admin, "GET /readyz HTTP/1.1\r\nHost: x\r\n\r\n");
    return answer ? std::to_string(answer->status) + " " + answer->body : "no answer";
  };
  // Shows that notes and readiness work before the stop, so the 503 that follows is due to the
  // stop alone.
  EXPECT_EQ(post().status, 201);
  EXPECT_EQ(ready(), "200 ok\n");
  // The checks between Stop and Start do not abort the test, so a failure there still lets the
  // shared database come back up.
  ASSERT_TRUE(env->Server().Stop());
  const Response down = post();
  EXPECT_EQ(down.status, 503) << down.raw;
  EXPECT_EQ(down.body, errorList("", "the notes database is unavailable"));
  // Waits for the log line, which may reach the test later than the answer does.
  EXPECT_TRUE(service.Program().WaitForStderr("notes: the database failed: ", 10s));
  const std::string unready = ready();
  // Only the start is compared, because the reason after it depends on how the connection failed.
  EXPECT_EQ(unready.rfind("503 notes database unreachable: ", 0), 0u) << unready;
  ASSERT_TRUE(env->Server().Start());
  // Asked once, without a retry: the first request after the restart must already succeed,
  // whatever sessions the stop broke.
  EXPECT_EQ(post().status, 201);
  EXPECT_EQ(ready(), "200 ok\n");
  // Searched last, when the log also holds what the failed connections wrote.
  EXPECT_EQ(service.Stderr().find(env->Server().Password()), std::string::npos);
}

// Without a database, /api answers 503 and the rest of the service serves as before.
TEST(ExampleApiDatabase, NoneConfigured) {
  // No settings are passed, so there is no data source name. The request carries a caller, which
  // rules out the 401 as its answer.
  Service service(binary, {}, "TALVERO_EXAMPLE_PORT");
  ASSERT_TRUE(service.Ready()) << service.Failure();
  auto answer = tests::support::RoundTripOnce(
      service.Port(), "GET /api/notes/1 HTTP/1.1\r\nHost: x\r\nX-Caller: ana\r\n\r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(answer->body, errorList("", "no notes database is configured"));
}

}  // namespace
