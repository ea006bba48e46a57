/*
 * Checks how a table of routes takes a request: by regular expression on the decoded path, then by
 * method, then through the route's middlewares to its handler. Most tests build a request with
 * requestFor, run it through Match or Dispatch against a Recorder, and compare what the handlers
 * captured and what was written. The handlers mostly write into locals of the test by reference,
 * so those locals must outlive the table and be cleared between cases that share it. Two tests put
 * a table behind a running server and compare whole answers, and the last one matches from many
 * threads at once.
 */
#include "core/router/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/errorHandler/errorHandler.h"
#include "core/response/response.h"
#include "platform/log/log.h"
#include "support/client.h"
#include "support/logs.h"
#include "support/recorder.h"
#include "support/server.h"

namespace {

using core::router::Group;
using core::router::Join;
using core::router::Middleware;
using core::router::PatternError;
using core::router::Route;
using core::router::Routes;
using core::router::Vars;
using platform::http::Request;
using platform::http::ResponseWriter;
using tests::support::Recorder;
using tests::support::RoundTripOnce;
using tests::support::RunningServer;
using tests::support::WithoutDate;

// Gives target, rawPath and path the same text, undecoded. A test about the difference between the
// encoded and the decoded path has to overwrite the fields itself.
Request requestFor(std::string path) {
  Request r;
  r.method = "GET";
  r.target = path;
  r.rawPath = path;
  // Moved from last, because the two copies above still need the parameter.
  r.path = std::move(path);
  return r;
}

// Routes `path` through a table of the one route `pattern`; the captured groups that its
// handler got, or nullopt when the route was not taken.
std::optional<Vars> route(const std::string& pattern, const std::string& path) {
  // Stays nullopt until the handler runs, so a route that was not taken can be told from one taken
  // with empty captures.
  std::optional<Vars> seen;
  const Routes routes{{pattern, [&](ResponseWriter&, Request&, const Vars& vars) { seen = vars; }}};
  Recorder w;
  Request r = requestFor(path);
  const bool taken = routes.Match(w, r);
  // The return value and the handler's run must agree: a table that returned true without calling
  // the handler, or called it and returned false, fails here.
  EXPECT_EQ(taken, seen.has_value());
  // The handler writes nothing, so any header would have come from the table itself.
  EXPECT_FALSE(w.WroteHeader());
  return seen;
}

// One row of the matching tests. In "want" the first entry is the whole matched text and each
// later one a capturing group, so "/(a*)(a*)" on "/aa" wants {"/aa", "aa", ""}.
struct Case {
  const char* name;
  std::string pattern;
  std::string path;
  std::optional<Vars> want;  // nullopt: not taken
};

// Each row gets a table of its own through route, so no captures carry over from one row to the
// next. A failing row is named by the trace and the rest still run.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(route(c.pattern, c.path), c.want);
  }
}

// Not the same as Vars{""}, which means that the route was taken with an empty match.
constexpr auto no = std::nullopt;

// A route is taken only when the match that the search finds covers the path from its first byte
// to its last. "[a-z]+" on "/api" finds "api", which reaches the end but starts at offset 1, so
// the route is passed over. An empty pattern matches nothing of "/" and is passed over too.
TEST(RouterMatch, WholePathRule) {
  // The strings with a NUL byte are given their length, since a plain literal would end at the
  // NUL: the path has 4 bytes and the capture after its slash 3.
  check({
      {"root", "\\/(.*)", "/", Vars{"/", ""}},
      {"nested", "\\/(.*)", "/a/b", Vars{"/a/b", "a/b"}},
      {"dot stops at newline", "\\/(.*)", "/a\nb", no},
      {"prefix only", "/api", "/api/users", no},
      {"later start", "users", "/api/users", no},
      {"later start, though it reaches the end", "[a-z]+", "/api", no},
      {"no groups", "/api/users", "/api/users", Vars{"/api/users"}},
      {"NUL byte inside", "/(.*)", std::string("/a\0b", 4),
       Vars{std::string("/a\0b", 4), std::string("a\0b", 3)}},
      {"case-sensitive", "/ABC", "/abc", no},
      {"case folding asked", "(?i)/ABC", "/abc", Vars{"/abc"}},
      {"empty pattern on a path", "", "/", no},
      // No match gives {""}, and that equals an empty path: any route takes it.
      {"empty path, no match", "x", "", Vars{""}},
  });
}

// The whole-path rule is applied to the one match the expression prefers, not to every match it
// could give. "/a|/ab" on "/ab" settles for "/a", two characters of three, and the route is not
// taken although its second alternative would fit. Likewise the lazy "/(.*?)" stops after "/" and
// needs "$" to be pushed to the end. "(?U)" swaps greedy and lazy, so "(a+)" then takes a single
// "a".
TEST(RouterMatch, LeftmostFirstNotLongest) {
  check({
      {"shorter alternative first", "/a|/ab", "/ab", no},
      {"longer alternative first", "/ab|/a", "/ab", Vars{"/ab"}},
      {"lazy stops early", "/(.*?)", "/x", no},
      {"lazy pushed to the end", "/(.*?)$", "/x", Vars{"/x", "x"}},
      {"greedy group then rest", "/(a*)(a*)", "/aa", Vars{"/aa", "aa", ""}},
      {"ungreedy flag", "(?U)/(a+)(a*)", "/aa", no},
      {"ungreedy flag pushed to the end", "(?U)/(a+)(a*)$", "/aa", Vars{"/aa", "a", "a"}},
  });
}

// Each capturing group has its entry whether or not it took part in the match, so a handler can
// rely on fixed indexes. "/(a)|/(b)" on "/b" gives three entries, with the first group empty and
// "b" at index 2.
TEST(RouterMatch, Groups) {
  check({
      {"absent group is empty", "/(x)?(.*)", "/y", Vars{"/y", "", "y"}},
      {"named groups count", "/(?P<user>[a-z]+)/(\\d+)", "/bob/42", Vars{"/bob/42", "bob", "42"}},
      {"non-capturing adds none", "(?:/a)(b)", "/ab", Vars{"/ab", "b"}},
      {"nested groups by opening parenthesis", "/((a)(b))", "/ab", Vars{"/ab", "ab", "a", "b"}},
      {"group on a later alternative", "/(a)|/(b)", "/b", Vars{"/b", "", "b"}},
  });
}

// "^" and "$" also match at line breaks inside the path, yet the whole-path rule still holds:
// "^/b" on "/a\n/b" matches at offset 3, so the route is not taken. A plain dot refuses the
// newline, while a negated class and "\s" accept it.
TEST(RouterMatch, MultiLineAndNewlines) {
  check({
      {"dollar before newline", "/a$\n/b", "/a\n/b", Vars{"/a\n/b"}},
      {"caret after newline", "/a\n^/b", "/a\n/b", Vars{"/a\n/b"}},
      {"caret match further on", "^/b", "/a\n/b", no},
      {"dot-all flag", "/(?s)(.*)", "/a\nb", Vars{"/a\nb", "a\nb"}},
      {"negated class takes newline", "/([^x]*)", "/a\nb", Vars{"/a\nb", "a\nb"}},
      {"whitespace class takes newline", "/a\\sb", "/a\nb", Vars{"/a\nb"}},
      {"dollar at the very end", "/a$", "/a", Vars{"/a"}},
  });
}

// Bytes outside valid UTF-8 each read as one character U+FFFD; captures keep the path's own bytes.
TEST(RouterMatch, InvalidUTF8BytesAreOneCharacterEach) {
  // A broken sequence is not merged into one character: the two bytes E2 82 of a cut-off
  // three-byte character fill two dots, whereas the valid C3 A9 fills one. "\xff" in a pattern
  // names the character U+00FF, which is C3 BF in the path, not the byte FF. Where "b" follows
  // "\x80" the literal is split in two, because a hex escape would take the "b" as one more digit.
  check({
      {"lone 0xFF", "\\/(.*)", "/\xFF", Vars{"/\xFF", "\xFF"}},
      {"0xFF is one dot", "/(.)", "/\xFF", Vars{"/\xFF", "\xFF"}},
      {"two bad bytes are two dots", "/(.)", "/\xFF\xFF", no},
      {"negated class", "/([^a])", "/\xFF", Vars{"/\xFF", "\xFF"}},
      {"reads as U+FFFD", "/(\\x{FFFD})", "/\xFF", Vars{"/\xFF", "\xFF"}},
      {"real U+FFFD kept", "/(\\x{FFFD})", "/\xEF\xBF\xBD", Vars{"/\xEF\xBF\xBD", "\xEF\xBF\xBD"}},
      {"not U+00FF", "/\\xff", "/\xFF", no},
      {"U+00FF itself", "/\\xff", "/\xC3\xBF", Vars{"/\xC3\xBF"}},
      {"lone continuation byte", "/(.)", "/\x80", Vars{"/\x80", "\x80"}},
      {"truncated 3-byte", "/(.)(.)", "/\xE2\x82", Vars{"/\xE2\x82", "\xE2", "\x82"}},
      {"truncated 4-byte", "/(.)(.)(.)", "/\xF0\x9F\x98",
       Vars{"/\xF0\x9F\x98", "\xF0", "\x9F", "\x98"}},
      {"truncated at the end", "/a(.)", "/a\xC3", Vars{"/a\xC3", "\xC3"}},
      {"overlong", "/(.)(.)", "/\xC0\xAF", Vars{"/\xC0\xAF", "\xC0", "\xAF"}},
      {"overlong 3-byte", "/(.)(.)(.)", "/\xE0\x80\xAF",
       Vars{"/\xE0\x80\xAF", "\xE0", "\x80", "\xAF"}},
      {"surrogate", "/(.)(.)(.)", "/\xED\xA0\x80", Vars{"/\xED\xA0\x80", "\xED", "\xA0", "\x80"}},
      {"past U+10FFFF", "/(.)(.)(.)(.)", "/\xF4\x90\x80\x80",
       Vars{"/\xF4\x90\x80\x80", "\xF4", "\x90", "\x80", "\x80"}},
      {"valid lead then bad trail", "/(.)(.)", "/\xC3(", Vars{"/\xC3(", "\xC3", "("}},
      {"mixed with valid characters", "/(.)(.)(.)(.)(.*)",
       "/\xC3\xA9\xFF\xE2\x82\xAC\x80z\xF0\x9F\x98\x80\xFE",
       Vars{"/\xC3\xA9\xFF\xE2\x82\xAC\x80z\xF0\x9F\x98\x80\xFE", "\xC3\xA9", "\xFF",
            "\xE2\x82\xAC", "\x80", "z\xF0\x9F\x98\x80\xFE"}},
      {"group of bad bytes only", "/a(\\x{FFFD}+)b",
       "/a\xFF\xFE\xC0\x80"
       "b",
       Vars{"/a\xFF\xFE\xC0\x80"
            "b",
            "\xFF\xFE\xC0\x80"}},
      {"bad byte before a newline", "\\/(.*)", "/\xFF\n", no},
  });
}

// The encoded and the decoded path are set apart here, so that a table reading the wrong one gives
// a different result.
TEST(RouterMatch, MatchesTheDecodedPathOnly) {
  const Routes routes{{"\\/(.*)", [](ResponseWriter&, Request&, const Vars&) {}}};
  Recorder w;
  Request encodedNewline = requestFor("/a\nb");
  // The raw form "/a%0Ab" has no newline and would fit the pattern. The refusal therefore comes
  // from the real newline in path, which the dot does not take.
  encodedNewline.target = encodedNewline.rawPath = "/a%0Ab";
  EXPECT_FALSE(routes.Match(w, encodedNewline));

  Vars seen;
  const Routes capture{{"\\/(.*)", [&](ResponseWriter&, Request&, const Vars& v) { seen = v; }}};
  // The raw path has "%2F" where the decoded one has a slash, and the query has an encoded
  // newline. Neither may show up in the captures.
  Request withQuery = requestFor("/a/b");
  withQuery.target = "/a%2Fb?x=%0A";
  withQuery.rawPath = "/a%2Fb";
  withQuery.rawQuery = "x=%0A";
  EXPECT_TRUE(capture.Match(w, withQuery));
  EXPECT_EQ(seen, (Vars{"/a/b", "a/b"}));
}

// With no route to take the path, the table returns false and leaves the writer untouched, so the
// caller can still give its own answer.
TEST(RouterMatch, EmptyTableTakesNothing) {
  const Routes routes;
  Recorder w;
  Request r = requestFor("/");
  EXPECT_FALSE(routes.Match(w, r));
  EXPECT_FALSE(w.WroteHeader());
  EXPECT_EQ(w.Body(), "");
}

TEST(RouterMatch, FirstTakingRouteWins) {
  std::vector<std::string> ran;
  // The name is copied into the returned lambda because the parameter ends with this call; the
  // list is held by reference so that all handlers append to the same one.
  const auto handler = [&](std::string name) {
    return [&ran, name](ResponseWriter&, Request&, const Vars&) { ran.push_back(name); };
  };
  // Building the table with the faulty "(" must not throw. Both "/a/(.*)" and "/(.*)" fit "/a/x",
  // so only their order decides between them.
  const Routes routes{
      {"/nope", handler("nope")},
      {"/a/(.*)", handler("first")},
      {"/(.*)", handler("second")},
      {"(", handler("faulty")},  // never reached by a path that an earlier route takes
  };
  Recorder w;
  for (const char* path : {"/a/x", "/a/y"}) {
    Request r = requestFor(path);
    EXPECT_TRUE(routes.Match(w, r));
  }
  // Does not fit "/a/(.*)" and so falls through to the next route.
  Request other = requestFor("/b");
  EXPECT_TRUE(routes.Match(w, other));
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "first", "second"}));
}

// A faulty pattern does not count as one that failed to match. The request passes "/other", throws
// at the faulty route and never gets to "/(.*)", which would have taken it, so the count stays 0.
TEST(RouterMatch, FaultyPatternFailsEveryRequestThatReachesIt) {
  int ran = 0;
  const auto count = [&](ResponseWriter&, Request&, const Vars&) { ++ran; };
  // The expected texts show "(?m)" in front of the pattern as written: the table adds it before
  // compiling, which is why "^" and "$" work at line breaks.
  const struct {
    std::string pattern;
    std::string what;
  } cases[] = {
      {"(", "regexp: Compile(`(?m)(`): missing ): (?m)("},
      {"/a)", "regexp: Compile(`(?m)/a)`): unexpected ): (?m)/a)"},
      {"/[a", "regexp: Compile(`(?m)/[a`): missing ]: [a"},
      // Single bytes would split the U+FFFD that stands for an invalid byte.
      {"/\\C", "regexp: Compile(`(?m)/\\C`): invalid escape sequence: \\C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const Routes routes{{"/other", count}, {c.pattern, count}, {"/(.*)", count}};
    // The second attempt shows that the failure repeats on the same table: a pattern that failed
    // once is neither skipped nor treated as usable afterwards.
    for (int attempt = 0; attempt < 2; ++attempt) {
      Recorder w;
      Request r = requestFor("/x");
      try {
        routes.Match(w, r);
        ADD_FAILURE() << "Match returned";
      } catch (const PatternError& e) {
        EXPECT_EQ(std::string(e.what()), c.what);
      }
      // The throw comes before anything is written, so a caller that catches it can still send an
      // error answer.
      EXPECT_FALSE(w.WroteHeader());
    }
  }
  EXPECT_EQ(ran, 0);
  // Keeps the error within reach of callers that catch std::runtime_error.
  static_assert(std::is_base_of_v<std::runtime_error, PatternError>);
}

// "\C" is refused only where it is an escape. Between "\Q" and "\E", or after an escaped
// backslash, it is a plain backslash and a "C", so a bare search of the pattern for those two
// characters would refuse too much. Both patterns here take the three-character path "/\C".
TEST(RouterMatch, QuotedAnyByteEscapeIsLiteral) {
  EXPECT_EQ(route("/\\Q\\C\\E", "/\\C"), (Vars{"/\\C"}));
  EXPECT_EQ(route("/\\\\C", "/\\C"), (Vars{"/\\C"}));
}

// A middleware that returns false ends the request: neither the next middleware nor the handler
// runs. Match then returns false although an answer was written, so false alone does not tell the
// caller that the writer is still untouched.
TEST(RouterMiddlewares, StopEndsTheRequestAndItsAnswerStands) {
  std::vector<std::string> ran;
  const Routes routes{{"/(.*)",
                       [&](ResponseWriter&, Request&, const Vars&) { ran.push_back("handler"); },
                       {[&](ResponseWriter& w, Request&, const Vars&) {
                          ran.push_back("stop");
                          w.WriteHeader(403);
                          w.Write("stopped");
                          return false;
                        },
                        [&](ResponseWriter&, Request&, const Vars&) {
                          ran.push_back("later");
                          return true;
                        }}}};
  Recorder w;
  Request r = requestFor("/x");
  EXPECT_FALSE(routes.Match(w, r));
  EXPECT_EQ(ran, (std::vector<std::string>{"stop"}));
  EXPECT_EQ(w.Code(), 403);
  EXPECT_EQ(w.Body(), "stopped");
}

// Compares addresses as well as contents: the middlewares and the handler must get the very same
// writer and request, or a change that a middleware makes to the request would be lost on the way.
TEST(RouterMiddlewares, RunInOrderWithTheHandlersVarsAndRequest) {
  std::vector<std::pair<std::string, Vars>> seen;
  Request r = requestFor("/bob/42");
  Recorder w;
  const auto pass = [&](std::string name) -> Middleware {
    return [&, name](ResponseWriter& rw, Request& req, const Vars& vars) {
      EXPECT_EQ(&rw, &w);
      EXPECT_EQ(&req, &r);
      seen.emplace_back(name, vars);
      return true;
    };
  };
  const Routes routes{{"/([a-z]+)/(\\d+)",
                       [&](ResponseWriter& rw, Request& req, const Vars& vars) {
                         EXPECT_EQ(&rw, &w);
                         EXPECT_EQ(&req, &r);
                         seen.emplace_back("handler", vars);
                       },
                       {pass("first"), pass("second")}}};
  EXPECT_TRUE(routes.Match(w, r));
  const Vars vars{"/bob/42", "bob", "42"};
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, Vars>>{
                      {"first", vars}, {"second", vars}, {"handler", vars}}));
}

// What a table did with one request: the handler that ran ("" for none), the status, the
// "Allow" header and the body written.
struct Outcome {
  std::string ran = {};
  // Remains 0 when nothing was written, so Outcome{} stands for a request that got no handler and
  // no answer.
  int code = 0;
  std::string allow = {};
  std::string body = {};
  // Compares all four fields, so a row that gives only a handler name, such as {"list"}, also
  // demands that no status, "Allow" or body was written.
  bool operator==(const Outcome&) const = default;
};

// GoogleTest uses this to print both sides of a failed comparison in readable form.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << "{ran=" << o.ran << " code=" << o.code << " allow=" << o.allow << " body=" << o.body
             << "}";
}

// A handler that records its name in `ran`.
core::router::closure named(std::string& ran, std::string name) {
  // The string is held by reference and has to outlive the table. It is overwritten and never
  // reset here, so it must be cleared before each request.
  return [&ran, name](ResponseWriter&, Request&, const Vars&) { ran = name; };
}

// The string passed as "ran" must be the one that the table's handlers write to. It is cleared
// first, as otherwise the name left by an earlier request would look like a handler that ran now.
Outcome serve(const Routes& routes, std::string& ran, const std::string& method,
              const std::string& path) {
  ran.clear();
  Recorder w;
  Request r = requestFor(path);
  r.method = method;
  const bool taken = routes.Match(w, r);
  EXPECT_EQ(taken, !ran.empty());
  return {ran, w.Code(), w.SentHeader().Get("Allow"), w.Body()};
}

struct MethodCase {
  const char* name;
  std::string method;
  std::string path;
  Outcome want;
};

// Joins the texts without JSON escaping, so it suits only methods and lists free of quotes and
// backslashes. The list has the same form as the "Allow" header.
std::string notAllowed(const std::string& method, const std::string& allow) {
  return R"({"errors":[{"type":"action_forbidden","message":"the method )" + method +
         " is not allowed here; allowed: " + allow + R"("}]})";
}

// Pattern and method must both fit, and a route that fits only by pattern does not end the search.
// When no route fits by both, the 405 lists the methods of the routes that fit the path, in table
// order and without repeats: for "/notes/7" the lists "GET" and "DELETE, GET" become "GET,
// DELETE".
TEST(RouterMethods, FirstRouteTakingPathAndMethodWins) {
  std::string ran = {};
  // [guide:methods]
  const Routes notes = {
      {"/notes", named(ran, "list"), {}, {"GET", "HEAD"}},
      {"/notes", named(ran, "create"), {}, {"POST"}},
      {"/notes/(\\d+)", named(ran, "show"), {}, {"GET"}},
      {"/notes/(\\d+)", named(ran, "remove"), {}, {"DELETE", "GET"}},
      {"/any/(.*)", named(ran, "any")},  // no methods named: every method
  };
  // [/guide:methods]
  const std::vector<MethodCase> cases = {
      {"GET route", "GET", "/notes", {"list"}},
      {"HEAD named", "HEAD", "/notes", {"list"}},
      {"POST route on the same pattern", "POST", "/notes", {"create"}},
      {"first route wins across methods", "GET", "/notes/7", {"show"}},
      {"later route with its own method", "DELETE", "/notes/7", {"remove"}},
      {"HEAD not brought by GET",
       "HEAD",
       "/notes/7",
       {"", 405, "GET, DELETE", notAllowed("HEAD", "GET, DELETE")}},
      {"no route names it",
       "PUT",
       "/notes",
       {"", 405, "GET, HEAD, POST", notAllowed("PUT", "GET, HEAD, POST")}},
      {"methods compared exactly",
       "get",
       "/notes",
       {"", 405, "GET, HEAD, POST", notAllowed("get", "GET, HEAD, POST")}},
      {"no methods take everything", "BREW", "/any/x", {"any"}},
      {"no pattern takes the path: nothing written", "GET", "/other", {}},
  };
  for (const MethodCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serve(notes, ran, c.method, c.path), c.want);
  }
}

// A method that does not fit at the first route is no final refusal. GET on "/a" goes on to the
// catch-all, which names no methods, so this table gives no 405 for that path.
TEST(RouterMethods, RouteWithoutMethodsLaterStillTakesTheRest) {
  std::string ran = {};
  const Routes routes{
      {"/a", named(ran, "post"), {}, {"POST"}},
      {"/(.*)", named(ran, "fallback")},
  };
  EXPECT_EQ(serve(routes, ran, "POST", "/a"), (Outcome{"post"}));
  EXPECT_EQ(serve(routes, ran, "GET", "/a"), (Outcome{"fallback"}));
}

// The method is settled before any middleware runs: the POST gets its 405 with the counter still
// at 0, and only the GET reaches the middleware.
TEST(RouterMethods, NotAllowedWhenTheMiddlewaresWouldHaveStopped) {
  std::string ran = {};
  int middlewareRan = 0;
  const Middleware stop = [&](ResponseWriter&, Request&, const Vars&) {
    ++middlewareRan;
    return false;
  };
  const Routes routes{{"/a", named(ran, "a"), {stop}, {"GET"}}};
  EXPECT_EQ(serve(routes, ran, "POST", "/a"), (Outcome{"", 405, "GET", notAllowed("POST", "GET")}));
  EXPECT_EQ(middlewareRan, 0);
  // The middleware stops the chain without writing, and the table adds no answer of its own, so
  // the outcome is empty.
  EXPECT_EQ(serve(routes, ran, "GET", "/a"), (Outcome{}));
  EXPECT_EQ(middlewareRan, 1);
}

// Dispatch tells the four ends apart, so that a table without a route for every path can answer
// the rest itself and keep its 405s; Match is true for the first alone.
TEST(RouterMethods, DispatchTellsHowTheRequestEnded) {
  using Ended = core::router::Routes::Outcome;
  std::string ran = {};
  const Middleware stop = [](ResponseWriter& w, Request&, const Vars&) {
    w.WriteHeader(403);
    return false;
  };
  // "/private" names no methods, so the GET gets past the method check and is ended by the
  // middleware instead.
  const Routes routes{
      {"/notes", named(ran, "create"), {}, {"POST"}},
      {"/private", named(ran, "private"), {stop}},
  };
  const struct {
    const char* method;
    const char* path;
    Ended ended;
    int status;  // 0: nothing written
  } cases[] = {
      {"POST", "/notes", Ended::handled, 0},
      {"GET", "/notes", Ended::methodNotAllowed, 405},
      {"GET", "/private", Ended::stopped, 403},
      {"GET", "/elsewhere", Ended::unmatched, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    ran.clear();
    Recorder w;
    Request r = requestFor(c.path);
    r.method = c.method;
    EXPECT_EQ(routes.Dispatch(w, r), c.ended);
    EXPECT_EQ(ran, c.ended == Ended::handled ? "create" : "");
    EXPECT_EQ(w.WroteHeader(), c.status != 0);
    if (c.status != 0) {
      EXPECT_EQ(w.Code(), c.status);
    }
    // Needs a fresh Recorder, since the first may already hold the answer written through
    // Dispatch.
    Recorder again;
    EXPECT_EQ(routes.Match(again, r), c.ended == Ended::handled);
  }
}

// Outcome has no place for the content type, so serve cannot check it and this test reads the sent
// header directly.
TEST(RouterMethods, NotAllowedAnswersJson) {
  std::string ran = {};
  const Routes routes{{"/a", named(ran, "a"), {}, {"GET"}}};
  Recorder w;
  Request r = requestFor("/a");
  r.method = "POST";
  EXPECT_FALSE(routes.Match(w, r));
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
}

// The 405 that Match writes goes out through the real server as any handler's answer does,
// and a route that takes the method still answers on the same table.
TEST(RouterMethods, NotAllowedThroughTheServer) {
  const Routes routes{
      {"/notes",
       [](ResponseWriter& w, Request&, const Vars&) { w.Write("list"); },
       {},
       {"GET", "HEAD"}},
  };
  // The server's handler refers to the table, which is declared before the server and is therefore
  // destroyed after it.
  RunningServer server([&routes](ResponseWriter& w, Request& r) { routes.Match(w, r); });
  ASSERT_TRUE(server.Ready()) << server.Failure();
  const std::string body = notAllowed("POST", "GET, HEAD");
  const struct {
    std::string request;
    std::string want;
  } cases[] = {
      {"POST /notes HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\nContent-Type: application/json\r\n"
       "Date: <date>\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body},
      {"GET /notes HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 4\r\nContent-Type: text/plain; "
       "charset=utf-8\r\n\r\nlist"},
  };
  for (const auto& c : cases) {
    auto r = RoundTripOnce(server.Port(), c.request);
    ASSERT_TRUE(r) << c.request;
    // Only the date is masked, so the order of the headers and the body length count as well. The
    // GET handler does no more than write "list"; the status 200, the length 4 and the text
    // content type are added for it.
    EXPECT_EQ(WithoutDate(*r), c.want) << c.request;
  }
}

// What a grouped table's handlers and middlewares saw, in the order they ran.
using Trace = std::vector<std::pair<std::string, Vars>>;

// Group puts its prefix before each pattern and its middlewares before the route's own, while Join
// strings tables together in order. The prefix adds no capturing group, so the user name in
// "/api/v1/users/bob" stays at index 1, as it is without the group.
TEST(RouterGroups, PrefixMiddlewaresNestingAndVars) {
  Trace seen;
  const auto pass = [&seen](std::string name) -> Middleware {
    return [&seen, name](ResponseWriter&, Request&, const Vars& vars) {
      seen.emplace_back(name, vars);
      return true;
    };
  };
  const auto handler = [&seen](std::string name) -> core::router::closure {
    return [&seen, name](ResponseWriter&, Request&, const Vars& vars) {
      seen.emplace_back(name, vars);
    };
  };
  // In the "/private/x" row this is the sole entry of the trace: once it stops the request,
  // neither the group's handler nor the catch-all further down runs.
  const Middleware refuse = [&seen](ResponseWriter& w, Request&, const Vars& vars) {
    seen.emplace_back("refuse", vars);
    w.WriteHeader(403);
    return false;
  };
  // [guide:groups]
  const Routes routes = Join({
      Group("/api/v1", {pass("api")},
            Join({
                Routes{{"/users/([a-z]+)", handler("user"), {pass("own")}, {"GET"}}},
                Group("/admin", {pass("admin")}, Routes{{"/(a)|/(b)", handler("admin page")}}),
            })),
      Group("/private", {refuse}, Routes{{"/(.*)", handler("private")}}),
      Routes{{"(?s).*", handler("other")}},
  });
  // [/guide:groups]
  const struct {
    const char* name;
    std::string method;
    std::string path;
    Trace want;
  } cases[] = {
      {"prefix then own pattern, group's middleware first",
       "GET",
       "/api/v1/users/bob",
       {{"api", {"/api/v1/users/bob", "bob"}},
        {"own", {"/api/v1/users/bob", "bob"}},
        {"user", {"/api/v1/users/bob", "bob"}}}},
      {"nested: outer middlewares, then inner",
       "GET",
       "/api/v1/admin/b",
       {{"api", {"/api/v1/admin/b", "", "b"}},
        {"admin", {"/api/v1/admin/b", "", "b"}},
        {"admin page", {"/api/v1/admin/b", "", "b"}}}},
      {"alternatives stay behind the prefix", "GET", "/b", {{"other", {"/b"}}}},
      {"methods kept in a group", "POST", "/api/v1/users/bob", {{"other", {"/api/v1/users/bob"}}}},
      {"prefix alone is not taken", "GET", "/api/v1", {{"other", {"/api/v1"}}}},
      {"group's middleware stops", "GET", "/private/x", {{"refuse", {"/private/x", "x"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The middlewares and handlers only append, so the trace has to start empty for each row.
    seen.clear();
    Recorder w;
    Request r = requestFor(c.path);
    r.method = c.method;
    routes.Match(w, r);
    EXPECT_EQ(seen, c.want);
  }
}

// Characters that mean something in an expression stand for themselves in a prefix: "/v1.0" must
// not take "/v1a0/x". The prefix containing "\E\Q" shows that plain quoting is not enough, as its
// own "\E" would end the quote early. A route's pattern may also leave its "\Q" open and must
// still work behind a prefix.
TEST(RouterGroups, PrefixIsLiteral) {
  // Returns the pattern as Group combined it, so that route can try it in a table of its own and
  // report the captures.
  const auto grouped = [](std::string prefix, std::string pattern) {
    const Routes routes =
        Group(prefix, {}, Routes{{pattern, [](ResponseWriter&, Request&, const Vars&) {}}});
    return routes[0].Pattern;
  };
  const struct {
    std::string prefix;
    std::string pattern;
    std::string path;
    std::optional<Vars> want;
  } cases[] = {
      {"/v1.0", "/(x)", "/v1.0/x", Vars{"/v1.0/x", "x"}},
      {"/v1.0", "/(x)", "/v1a0/x", no},
      {"/a+(b)", "", "/a+(b)", Vars{"/a+(b)"}},
      {"/a+(b)", "", "/aa(b)", no},
      {"/[x]|y", "/z", "/[x]|y/z", Vars{"/[x]|y/z"}},
      {"/[x]|y", "/z", "y/z", no},
      {"/\\E\\Q$^", "", "/\\E\\Q$^", Vars{"/\\E\\Q$^"}},
      {"/caf\xC3\xA9", "/(.)", "/caf\xC3\xA9/\xC3\xA9", Vars{"/caf\xC3\xA9/\xC3\xA9", "\xC3\xA9"}},
      {"/p", "/\\Qa.b", "/p/a.b", Vars{"/p/a.b"}},
      {"/p", "/\\Qa.b", "/p/axb", no},
      {"/p", "/\\Qa)\\E(c)", "/p/a)c", Vars{"/p/a)c", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix + " " + c.pattern + " " + c.path);
    EXPECT_EQ(route(grouped(c.prefix, c.pattern), c.path), c.want);
  }
}

// What Group adds around a pattern must not repair it. The path "/g(" would fit if the parenthesis
// were taken literally, so the throw also rules out that reading.
TEST(RouterGroups, FaultyPatternInAGroupStillFails) {
  const Routes routes =
      Group("/g", {}, Routes{{"(", [](ResponseWriter&, Request&, const Vars&) {}}});
  Recorder w;
  Request r = requestFor("/g(");
  EXPECT_THROW(routes.Match(w, r), PatternError);
}

// [guide:typed-context-middleware]
// What the account middleware learned of the caller, for the middlewares and handler after it.
struct Account {
  std::string name;
  int quota = 0;
};

// Lets a request through when "X-Account" names an account, handing the whole record on.
bool RequireAccount(ResponseWriter& w, Request& r, const Vars&) {
  const std::string name = r.headers.Get("X-Account");
  // An absent header reads as an empty string, so a request without "X-Account" and one with an
  // empty value are refused alike.
  if (name.empty()) {
    core::errorHandler::Errors Errors;
    Errors.ActionForbidden("the X-Account header is required");
    (void)core::response::Answer(w, 401, Errors);
    return false;
  }
  // An absent "X-Quota" counts as 0, which RequireQuota then refuses. The empty string is handled
  // apart because std::stoi throws on text without a number.
  const int quota = r.headers.Get("X-Quota") == "" ? 0 : std::stoi(r.headers.Get("X-Quota"));
  // WithValue returns the extended context, so the result has to be stored back in the request for
  // later middlewares and the handler to see it. They must ask for the same name and the same
  // type.
  r.context = r.context.WithValue<Account>("account", Account{name, quota});
  return true;
}
// [/guide:typed-context-middleware]

// Stops an account whose quota is spent; hands on what is left after this request.
bool RequireQuota(ResponseWriter& w, Request& r, const Vars&) {
  // Relies on RequireAccount having run earlier in the same chain, which is why the route lists it
  // first.
  const int quota = r.context.Value<Account>("account")->quota;
  if (quota <= 0) {
    core::errorHandler::Errors Errors;
    Errors.ActionForbidden("the quota is spent");
    (void)core::response::Answer(w, 429, Errors);
    return false;
  }
  // The last unit may still be used: a quota of 1 passes and hands on 0, and a quota of 3 hands on
  // 2.
  r.context = r.context.WithValue<int>("remaining", quota - 1);
  return true;
}

// {"account":"<name>","remaining":"<count>"}
struct QuotaLeft : platform::json::Writable {
  std::string account;
  int remaining = 0;

  // The order of the calls is the order of the keys in the body, which the test compares as a
  // whole text.
  platform::result::Status WriteTo(platform::json::Writer& out) const override {
    out.BeginObject();
    out.Key("account");
    out.String(account);
    out.Key("remaining");
    // The count goes out as a JSON string, so 2 is written as "2" in quotes.
    out.String(std::to_string(remaining));
    out.EndObject();
    return {};
  }
};

// [guide:typed-context-handler]
// GET /quota: what is left of the caller's quota, as the middlewares before it handed it on.
void ShowQuota(ResponseWriter& w, Request& r, const Vars&) {
  const auto account = r.context.Value<Account>("account");
  const auto remaining = r.context.Value<int>("remaining");
  // Both results are checked before either is dereferenced. When both are missing, the account's
  // error is the one logged, as on "/unguarded".
  if (!account.ok() || !remaining.ok()) {
    // A route without its middlewares: the service's own fault, for its log, not the client.
    platform::log::Print(platform::log::Priority::error,
                         "quota: " + (account.ok() ? remaining.error() : account.error()));
    core::errorHandler::Errors Errors;
    Errors.InternalError("the quota is unknown");
    (void)core::response::Answer(w, 500, Errors);
    return;
  }
  QuotaLeft left;
  left.account = account->name;
  left.remaining = *remaining;
  (void)core::response::Answer(w, 200, left);
}
// [/guide:typed-context-handler]

// Hands on the account as a plain string, where the handler expects the record.
bool AccountAsText(ResponseWriter&, Request& r, const Vars&) {
  // No type is named here, so the value is stored as the string it is. The handler's lookup then
  // fails on the type and not on a missing value, and the log line tells the two apart.
  r.context = r.context.WithValue("account", r.headers.Get("X-Account"));
  return true;
}

// Middlewares hand a record and a count down the chain to the handler, through the real server.
TEST(RouterMiddlewares, HandTypedValuesToTheHandler) {
  const Routes routes{
      {"/quota", ShowQuota, {RequireAccount, RequireQuota}},
      {"/unguarded", ShowQuota},
      {"/text", ShowQuota, {AccountAsText}},
  };
  // Set up before the server and destroyed after it, so it covers every line logged while the
  // server runs.
  tests::support::LogCapture log;
  RunningServer server([&routes](ResponseWriter& w, Request& r) { routes.Match(w, r); });
  ASSERT_TRUE(server.Ready()) << server.Failure();
  // Takes the length from the body, so that a row states only its status and text.
  const auto jsonAnswer = [](const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nDate: <date>\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // Shared by two rows: the client gets the same answer for a missing record and for one of the
  // wrong type, and only the log names the cause.
  const std::string unknown =
      jsonAnswer("500 Internal Server Error",
                 R"({"errors":[{"type":"internal_error","message":"the quota is unknown"}]})");
  const struct {
    const char* name;
    std::string request;
    std::string want;
    std::string logged;  // the message of the handler's log line, "" for none
  } cases[] = {
      {"both values reach the handler",
       "GET /quota HTTP/1.1\r\nHost: x\r\nX-Account: ana\r\nX-Quota: 3\r\n\r\n",
       jsonAnswer("200 OK", R"({"account":"ana","remaining":"2"})"), ""},
      {"the first middleware stops the chain", "GET /quota HTTP/1.1\r\nHost: x\r\n\r\n",
       jsonAnswer("401 Unauthorized", R"({"errors":[{"type":"action_forbidden",)"
                                      R"("message":"the X-Account header is required"}]})"),
       ""},
      {"the second reads the record and stops it",
       "GET /quota HTTP/1.1\r\nHost: x\r\nX-Account: bea\r\n\r\n",
       jsonAnswer("429 Too Many Requests",
                  R"({"errors":[{"type":"action_forbidden","message":"the quota is spent"}]})"),
       ""},
      {"no middleware handed the record on", "GET /unguarded HTTP/1.1\r\nHost: x\r\n\r\n", unknown,
       R"(quota: context value "account" is not set)"},
      {"a string where the record was expected",
       "GET /text HTTP/1.1\r\nHost: x\r\nX-Account: cid\r\n\r\n", unknown,
       R"(quota: context value "account" is of type std::string, not (anonymous namespace)::Account)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server and the capture serve all rows, so lines from the row before must go first.
    log.Clear();
    auto r = RoundTripOnce(server.Port(), c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(WithoutDate(*r), c.want);
    std::vector<std::string> messages;
    for (const std::string& line : log.Lines()) {
      if (auto message = tests::support::LogMessage(line)) messages.push_back(*message);
    }
    // Logged messages end with a newline that the rows leave out. A row with an empty text demands
    // that nothing was logged, so refusals by the middlewares must stay out of the log.
    EXPECT_EQ(messages, c.logged.empty() ? std::vector<std::string>{}
                                         : std::vector<std::string>{c.logged + "\n"});
  }
}

// Many threads meeting patterns for the first time at once, as a fresh server does.
TEST(RouterConcurrency, MatchFromManyThreads) {
  constexpr int threadCount = 8;
  constexpr int rounds = 200;
  std::atomic<int> wrong{0};
  // One slot for each thread, so the threads write to different elements and need no lock.
  std::vector<Vars> last(threadCount);
  const Routes routes{
      {"/concurrent/(\\d+)", [](ResponseWriter&, Request&, const Vars&) {}},
      {"/concurrent/([a-z]+)/(.*)", [](ResponseWriter&, Request&, const Vars&) {}},
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    // The index is captured by value, as the loop goes on changing its variable while the thread
    // runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        // Differs by thread and by round: thread 2 in round 5 asks for "/concurrent/tc/5" and
        // should capture "tc" and "5".
        const std::string path =
            "/concurrent/t" + std::string(1, 'a' + t) + "/" + std::to_string(i);
        Vars got;
        // Each round builds its own table around the shared pattern text, because the handler
        // writes to a local of this thread. The table shared by all threads is matched with the
        // digits path, and its handlers keep nothing.
        const Routes capture{
            {routes[1].Pattern, [&](ResponseWriter&, Request&, const Vars& v) { got = v; }}};
        Recorder w;
        Request r = requestFor(path);
        Request digits = requestFor("/concurrent/" + std::to_string(i));
        // Counts at most one failure a round: if the shared table fails, the second match is not
        // tried and the captures stay empty.
        if (!routes.Match(w, digits) || !capture.Match(w, r)) ++wrong;
        last[t] = got;
      }
    });
  }
  // All threads must have ended before the slots, which are plain values, are read below.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  for (int t = 0; t < threadCount; ++t) {
    // Only the last round is left in a slot, so thread 0 must show "/concurrent/ta/199" with "ta"
    // and "199". Captures mixed up between threads would show here.
    EXPECT_EQ(last[t],
              (Vars{"/concurrent/t" + std::string(1, 'a' + t) + "/" + std::to_string(rounds - 1),
                    "t" + std::string(1, 'a' + t), std::to_string(rounds - 1)}));
  }
}

}  // namespace
