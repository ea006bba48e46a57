/*
 * Checks form parsing against in-memory requests, first ParseQuery on bare query strings, then
 * ParseForm on a request's method, Content-Type, body and query together. The two makeRequest
 * overloads build the requests, over a StringBody or over a test body that never ends or fails
 * midway. Expected errors are compared as exact text; for ParseForm an empty string means success.
 * A body is used up as it is read, so each case builds its own.
 */
#include "platform/form/form.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::form {
namespace {

using http::Body;
using http::Request;
using http::StringBody;

// A body that never ends, counting the bytes handed out, so a test can see how much was read.
class EndlessBody : public Body {
 public:
  // Fills whatever buffer it is given and never signals an end, so only the caller's own bound can
  // stop the reading.
  platform::result::Result<std::size_t> Read(char* buffer, std::size_t n) override {
    std::fill_n(buffer, n, 'a');
    served += n;
    return n;
  }
  // Total over all calls; the test keeps its own pointer to the body and reads this once ParseForm
  // has returned.
  std::size_t served = 0;
};

// A body that gives some bytes and then fails, as a connection that drops does.
class FailingBody : public Body {
 public:
  // The first call gives one whole pair and the start of another, and the calls after it fail. Had
  // the parser kept what arrived before the failure, "a" would show up in the form.
  platform::result::Result<std::size_t> Read(char* buffer, std::size_t n) override {
    if (gave_) return platform::result::Fail("read tcp 127.0.0.1:8081: connection reset by peer");
    gave_ = true;
    const std::string_view part = "a=1&b=";
    const std::size_t count = std::min(n, part.size());
    std::memcpy(buffer, part.data(), count);
    return count;
  }

 private:
  bool gave_ = false;
};

Request makeRequest(std::string method, std::optional<std::string> contentType,
                    std::shared_ptr<Body> body, std::string rawQuery = "") {
  Request r;
  r.method = std::move(method);
  r.path = "/";
  r.rawQuery = std::move(rawQuery);
  // std::nullopt leaves the header out, while "" adds an empty one; the method table below tries
  // both.
  if (contentType) r.headers.Add("Content-Type", *contentType);
  r.body = std::move(body);
  return r;
}

// Wraps the text in a StringBody and hands over to the overload above. A bare nullptr would fit
// both overloads, so a request without a body has to spell out std::shared_ptr<Body>().
Request makeRequest(std::string method, std::optional<std::string> contentType, std::string body,
                    std::string rawQuery = "") {
  return makeRequest(std::move(method), std::move(contentType),
                     std::make_shared<StringBody>(std::move(body)), std::move(rawQuery));
}

constexpr const char* formType = "application/x-www-form-urlencoded";

TEST(ParseQueryTest, SplitsPairsAndDecodes) {
  struct QueryCase {
    std::string query;
    Values want;
  };
  // Both "&" and ";" separate pairs, empty pieces are skipped, and only the first "=" splits a
  // pair. Decoding comes after splitting: in "%41%62=%7a%2B%26%3d" the decoded "&" and "=" stay in
  // the value, giving "Ab" with "z+&=". A repeated key keeps its values in order.
  const std::vector<QueryCase> cases = {
      {"", {}},
      {"a=1&b=2", {{"a", {"1"}}, {"b", {"2"}}}},
      {"a=1;b=2", {{"a", {"1"}}, {"b", {"2"}}}},
      {"&&a=1&;&b=2&", {{"a", {"1"}}, {"b", {"2"}}}},
      {"a=1&a=2;a=3", {{"a", {"1", "2", "3"}}}},
      {"flag", {{"flag", {""}}}},
      {"k=", {{"k", {""}}}},
      {"=v", {{"", {"v"}}}},
      {"k=v=w", {{"k", {"v=w"}}}},
      {"a+b=c+d", {{"a b", {"c d"}}}},
      {"%41%62=%7a%2B%26%3d", {{"Ab", {"z+&="}}}},
      {"%c3%a9=%E2%82%AC", {{"\xC3\xA9", {"\xE2\x82\xAC"}}}},
  };
  for (const auto& c : cases) {
    Values got;
    EXPECT_TRUE(ParseQuery(c.query, got).ok()) << c.query;
    EXPECT_EQ(got, c.want) << c.query;
  }
}

TEST(ParseQueryTest, BadEscapeQuotesThePiece) {
  struct EscapeCase {
    std::string query;
    std::string wantErr;
  };
  // The message quotes the percent sign and at most two bytes after it: "%zzzz" is reported as
  // "%zz", and "%%41" as "%%4", since the second percent sign is taken as a digit of the first.
  // Control bytes, quotes, backslashes and broken UTF-8 come out escaped.
  const std::vector<EscapeCase> cases = {
      {"a=%zz", R"(invalid URL escape "%zz")"},
      {"a=%", R"(invalid URL escape "%")"},
      {"a=%4", R"(invalid URL escape "%4")"},
      {"a=%4g", R"(invalid URL escape "%4g")"},
      {"a=%zzzz", R"(invalid URL escape "%zz")"},
      {"%zz=1", R"(invalid URL escape "%zz")"},
      {"a=%%41", R"(invalid URL escape "%%4")"},
      {std::string("a=%\x01\x7f"), R"(invalid URL escape "%\x01\x7f")"},
      {"a=%\n\t", R"(invalid URL escape "%\n\t")"},
      {"a=%\"\\", R"(invalid URL escape "%\"\\")"},
      {"a=%\xff", R"(invalid URL escape "%\xff")"},
      {"a=%\xe2\x82\xac", R"(invalid URL escape "%\xe2\x82")"},  // cut inside a character
      {"a=%\xc3\xa9", "invalid URL escape \"%\xc3\xa9\""},       // prints as it is
      {"a=%\xc2\xa0", R"(invalid URL escape "%\u00a0")"},        // no-break space
      {"a=%\xc2\x85", R"(invalid URL escape "%\u0085")"},
  };
  for (const auto& c : cases) {
    Values got;
    EXPECT_EQ(ParseQuery(c.query, got).error(), c.wantErr) << c.query;
  }
}

TEST(ParseQueryTest, GoesOnAfterAFailureAndReportsTheFirst) {
  Values got;
  // Three of the five pairs are bad: two in the value, one in the key. Each is dropped whole, b
  // and d are kept, and "%zz" is reported because it comes first.
  EXPECT_EQ(ParseQuery("a=%zz&b=2;c=%yy&%xx=3&d=4", got).error(), R"(invalid URL escape "%zz")");
  EXPECT_EQ(got, (Values{{"b", {"2"}}, {"d", {"4"}}}));
}

TEST(ParseFormTest, ReadsTheBodyOnlyForFormPostsOfPostPutAndPatch) {
  // The body holds a bad escape, so a read body fails and an unread one does not.
  struct MethodCase {
    std::string method;
    std::optional<std::string> contentType;
    std::string wantErr;
  };
  const std::string badEscape = R"(invalid URL escape "%zz")";
  // The method must match in exact upper case, while the media type matches in any case and with
  // spaces around it. A missing or empty Content-Type is no error; the body is just left alone.
  const std::vector<MethodCase> cases = {
      {"POST", formType, badEscape},
      {"PUT", formType, badEscape},
      {"PATCH", formType, badEscape},
      {"POST", "Application/X-WWW-Form-Urlencoded; charset=utf-8", badEscape},
      {"POST", "  application/x-www-form-urlencoded  ", badEscape},
      {"GET", formType, ""},
      {"DELETE", formType, ""},
      {"post", formType, ""},
      {"Put", formType, ""},
      {"POST", "multipart/form-data; boundary=xyz", ""},
      {"POST", std::nullopt, ""},
      {"POST", "", ""},
      {"POST", "text/plain", ""},
      {"POST", "application/json", ""},
  };
  for (const auto& c : cases) {
    auto body = std::make_shared<StringBody>("a=%zz");
    Request r = makeRequest(c.method, c.contentType, body);
    EXPECT_EQ(ParseForm(r), c.wantErr) << c.method << " " << c.contentType.value_or("<none>");
    if (c.wantErr.empty()) {
      char byte;
      // The body is shared with the request, so one byte still readable here shows that ParseForm
      // took none. A failed read counts as 0 and fails the check too.
      EXPECT_EQ(body->Read(&byte, 1).value_or(0), 1u) << "the body was read: " << c.method;
    }
  }
}

TEST(ParseFormTest, MediaTypeErrors) {
  struct MimeCase {
    std::string contentType;
    std::string wantErr;
  };
  // The body "a=1" parses without error, so an error can only come from the header. A lone "text"
  // passes without a slash, and one trailing ";" is allowed but an empty parameter between two is
  // not. Parameter names are compared without case, and a repeat is an error only when its value
  // differs.
  const std::vector<MimeCase> cases = {
      {"/plain", "mime: no media type"},
      {"   ", "mime: no media type"},
      {"; charset=utf-8", "mime: no media type"},
      {"text", ""},
      {"text plain", "mime: expected slash after first token"},
      {"text(plain)", "mime: expected slash after first token"},
      {"text/", "mime: expected token after slash"},
      {"text/plain/x", "mime: unexpected content after media subtype"},
      {"text/plain x", "mime: unexpected content after media subtype"},
      {"text/pl\xc3\xa1in", "mime: unexpected content after media subtype"},
      {"text/plain\xc2\xa0", ""},  // Unicode white space is trimmed
      {"TEXT/Plain;", ""},
      {"text/plain; ;", "mime: invalid media parameter"},
      {"text/plain; charset", "mime: invalid media parameter"},
      {"text/plain; charset=", "mime: invalid media parameter"},
      {"text/plain; =utf-8", "mime: invalid media parameter"},
      {"text/plain; charset=\"utf-8", "mime: invalid media parameter"},
      {"text/plain; charset=\"a\nb\"", "mime: invalid media parameter"},
      {"text/plain; charset=utf-8 x", "mime: invalid media parameter"},
      {"text/plain; charset=\"utf-8\"; q=\"a\\\"b\"", ""},
      {"text/plain; a=1; A=2", "mime: duplicate parameter name"},
      {"text/plain; a=1; A=1", ""},
  };
  for (const auto& c : cases) {
    Request r = makeRequest("POST", c.contentType, "a=1");
    EXPECT_EQ(ParseForm(r), c.wantErr) << c.contentType;
  }
}

TEST(ParseFormTest, FormPostWithABadParameterIsStillReadAndReportsTheParameter) {
  Values form;
  // Parameter, body and query each hold an error, and the parameter's is the one reported. The
  // form type is still recognised, so the body is read and its good pair kept.
  Request r = makeRequest("POST", std::string(formType) + "; charset", "a=1&b=%zz", "c=%yy");
  EXPECT_EQ(ParseForm(r, form), "mime: invalid media parameter");
  EXPECT_EQ(form, (Values{{"a", {"1"}}}));
}

TEST(ParseFormTest, BodyLimit) {
  struct LimitCase {
    std::size_t size;
    std::string wantErr;
  };
  const std::vector<LimitCase> cases = {
      {MaxFormBytes - 1, ""},
      {MaxFormBytes, ""},
      {MaxFormBytes + 1, "http: POST too large"},
      {MaxFormBytes + 100000, "http: POST too large"},
  };
  for (const auto& c : cases) {
    std::string body = "a=";
    // Pads the body to exactly c.size bytes as a single pair, so the value is two bytes shorter,
    // for "a=". The limit itself is still accepted.
    body.resize(c.size, 'x');
    Values form;
    Request r = makeRequest("POST", formType, body);
    EXPECT_EQ(ParseForm(r, form), c.wantErr) << c.size;
    if (c.wantErr.empty()) {
      ASSERT_EQ(form["a"].size(), 1u);
      EXPECT_EQ(form["a"][0].size(), c.size - 2);
    }
  }
}

TEST(ParseFormTest, ReadsAtMostOneByteBeyondTheLimit) {
  auto body = std::make_shared<EndlessBody>();
  Request r = makeRequest("POST", formType, body);
  EXPECT_EQ(ParseForm(r), "http: POST too large");
  // The one extra byte tells a body that just fits from one that is too large. As EndlessBody
  // fills every buffer, this also requires the last read to ask for no more than what remains.
  EXPECT_EQ(body->served, MaxFormBytes + 1);
}

TEST(ParseFormTest, ReadFailureIsReported) {
  Values form;
  Request r = makeRequest("POST", formType, std::make_shared<FailingBody>(), "q=1");
  EXPECT_EQ(ParseForm(r, form), "read tcp 127.0.0.1:8081: connection reset by peer");
  // The query is still parsed after the body fails, hence q.
  EXPECT_EQ(form, (Values{{"q", {"1"}}})) << "nothing of a failed body is kept";
}

TEST(ParseFormTest, BodyFailureWinsOverTheQuerys) {
  struct OrderCase {
    std::string name;
    Request request;
    std::string wantErr;
  };
  std::string tooLarge(MaxFormBytes + 1, 'x');
  std::vector<OrderCase> cases;
  // Body and query carry different bad escapes, so the text shows which of them was reported. The
  // query's error surfaces only when the body parses or, as with the GET, is not read.
  cases.push_back({"escape in both", makeRequest("POST", formType, "a=%zz", "b=%yy"),
                   R"(invalid URL escape "%zz")"});
  cases.push_back(
      {"too large", makeRequest("POST", formType, tooLarge, "b=%yy"), "http: POST too large"});
  cases.push_back({"mime error", makeRequest("POST", "text/", "a=1", "b=%yy"),
                   "mime: expected token after slash"});
  cases.push_back({"read failure",
                   makeRequest("POST", formType, std::make_shared<FailingBody>(), "b=%yy"),
                   "read tcp 127.0.0.1:8081: connection reset by peer"});
  cases.push_back({"only the query fails", makeRequest("POST", formType, "a=1", "b=%yy"),
                   R"(invalid URL escape "%yy")"});
  cases.push_back({"query of a GET", makeRequest("GET", std::nullopt, "", "x&a=%zz"),
                   R"(invalid URL escape "%zz")"});
  for (auto& c : cases) EXPECT_EQ(ParseForm(c.request), c.wantErr) << c.name;
}

TEST(ParseFormTest, BodyValuesComeBeforeTheQuerys) {
  Values form;
  Request r = makeRequest("PATCH", formType, "a=1&b=x+y", "a=2&c=%33");
  EXPECT_EQ(ParseForm(r, form), "");
  // Key "a" is in both places, and its values follow the reading order: 1 from the body, then 2
  // from the query.
  EXPECT_EQ(form, (Values{{"a", {"1", "2"}}, {"b", {"x y"}}, {"c", {"3"}}}));
}

TEST(ParseFormTest, FormPostWithoutABodyFails) {
  // The body is a null pointer here, not an empty StringBody, and is reported as an error rather
  // than read as an empty form.
  Request r = makeRequest("POST", formType, std::shared_ptr<Body>());
  EXPECT_EQ(ParseForm(r), "missing form body");
}

}  // namespace
}  // namespace platform::form
