/*
 * Exercises the HTTP building blocks in memory: path cleaning and escaping, headers, contexts,
 * requests, bodies, error replies and the multiplexer. The multiplexer tests share one path:
 * request() builds a Request from plain strings, namedMux() registers handlers that write their
 * own pattern, and Serve() answers into a Recorder, whose code, headers and body are then
 * compared. The body therefore tells which pattern won. Most of the other tests call a single type
 * directly and compare what it returns. Tests build their own objects, except the last, which
 * registers on the process-wide multiplexer.
 */
#include "platform/http/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/recorder.h"

namespace {

using platform::http::Context;
using platform::http::Headers;
using platform::http::Multiplexer;
using platform::http::Request;
using platform::http::ResponseWriter;
using tests::support::Recorder;

// The result starts with a slash, and a trailing slash survives, since it tells a subtree from a
// single path: "/a/./" gives "/a/" but "/a/." gives "/a". A ".." at the root stays there: in
// "/a/../../b/" the first one removes "a", the second has nothing to remove, and "/b/" is left.
// Dots inside a longer name, as in "..c", are ordinary characters.
TEST(CleanPath, ResolvesLikeTheMultiplexerRedirects) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/b/", "/a/b/"},
      {"//", "/"},
      {"//a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/./", "/"},
      {"/a/../b", "/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/../a", "/a"},
      {"/..", "/"},
      {"/../", "/"},
      {"..", "/"},
      {"/a/../../b/", "/b/"},
      {"/a.b/..c/c..", "/a.b/..c/c.."},
      {"/abc/def/../../..", "/"},
      {"/a//b/./c/../d/", "/a/b/d/"},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(platform::http::CleanPath(path), want) << "path " << path;
  }
}

// Escaping goes byte by byte with upper-case hex, so the two UTF-8 bytes of an accented letter
// become "%C3%A9". A "%" is escaped as well, so the input must be a decoded path: an already
// escaped "/a%20b" would come out as "/a%2520b".
TEST(EscapePath, EncodesWhatAPathCannotCarry) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b", "/a/b"},
      {"/a b", "/a%20b"},
      {"/a?b#c", "/a%3Fb%23c"},
      {"/%", "/%25"},
      {"/\n\xff", "/%0A%FF"},
      {"/-_.~$&+,;=:@", "/-_.~$&+,;=:@"},
      {"/!*'()\"<>", "/%21%2A%27%28%29%22%3C%3E"},
      {"/caf\xc3\xa9", "/caf%C3%A9"},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(platform::http::EscapePath(path), want) << "path " << path;
  }
}

TEST(Headers, LookUpWithoutRegardToCase) {
  Headers h;
  h.Add("Content-Type", "text/plain");
  h.Add("x-token", "one");
  h.Add("X-TOKEN", "two");
  EXPECT_EQ(h.Get("content-type"), "text/plain");
  // Get gives the first value added under the name, while Values gives them all in the order they
  // were added.
  EXPECT_EQ(h.Get("X-Token"), "one");
  EXPECT_EQ(h.Values("x-Token"), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(h.Has("CONTENT-TYPE"));
  EXPECT_FALSE(h.Has("Content"));
  // A missing header reads as an empty string, so only Has can tell it from one that was set to an
  // empty value.
  EXPECT_EQ(h.Get("Missing"), "");
  EXPECT_TRUE(h.Values("Missing").empty());

  // Set replaces both earlier values, whatever case they were added in, and the field takes the
  // spelling of this call.
  h.Set("X-Token", "three");
  EXPECT_EQ(h.Values("x-token"), (std::vector<std::string>{"three"}));
  ASSERT_EQ(h.Fields().size(), 2u);
  EXPECT_EQ(h.Fields()[1], (Headers::Field{"X-Token", "three"}))
      << "Set keeps the place of the first value";

  h.Del("CONTENT-type");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Fields().size(), 1u);
}

TEST(Headers, NamesFoldOnlyTheCaseOfAsciiLetters) {
  Headers h;
  h.Add("Keep-Alive", "1");
  h.Add("a-b", "2");
  h.Add("", "3");
  h.Add("\xC3\xA9", "4");
  EXPECT_EQ(h.Get("keep-ALIVE"), "1");
  // Names must match over their whole length: one character more or one less is another name.
  EXPECT_FALSE(h.Has("Keep-Alives"));
  EXPECT_FALSE(h.Has("Keep-Aliv"));
  EXPECT_FALSE(h.Has("a_b"));
  EXPECT_EQ(h.Get(""), "3");
  // These are the UTF-8 forms of a small and a capital accented e. Their last bytes, A9 and 89,
  // differ only in the bit 0x20, the same bit that separates "a" from "A", so a fold that flipped
  // it without checking for a letter would wrongly match them.
  EXPECT_FALSE(h.Has("\xC3\x89"));
}

TEST(Context, ChainsValuesWithoutChangingTheParent) {
  Context root;
  EXPECT_FALSE(root.Value("Username").has_value());
  Context one = root.WithValue("Username", "Quorrin");
  // The context between the two calls is a temporary that is gone after this line, so the new
  // context has to keep alive whatever it still needs from its ancestors.
  Context two = one.WithValue("Username", "Other").WithValue("Role", "admin");
  EXPECT_EQ(one.Value("Username"), "Quorrin");
  EXPECT_EQ(two.Value("Username"), "Other") << "the newest pair wins";
  EXPECT_EQ(two.Value("Role"), "admin");
  EXPECT_FALSE(one.Value("Role").has_value());
  EXPECT_FALSE(root.Value("Username").has_value());
  Context copy = two;
  EXPECT_EQ(copy.Value("Role"), "admin");
}

// A value of the application's own, as a middleware hands it on.
struct Caller {
  std::string name;
  std::vector<std::string> roles;
  // Lets the tests compare a whole Caller with EXPECT_EQ, name and roles together.
  bool operator==(const Caller&) const = default;
};

// Value with a type returns a result that is either the stored value, reached with * or ->, or a
// failure. The type given on reading must be the one given on storing.
TEST(Context, TypedValuesReadBackAsTheirType) {
  const Caller ana{"ana", {"reader", "writer"}};
  const Context c = Context()
                        .WithValue<int>("attempt", 3)
                        .WithValue<Caller>("caller", ana)
                        .WithValue<std::vector<std::string>>("tags", {"a", "b"})
                        .WithValue<std::unique_ptr<int>>("owned", std::make_unique<int>(7));
  EXPECT_EQ(*c.Value<int>("attempt"), 3);
  EXPECT_EQ(*c.Value<Caller>("caller"), ana);
  EXPECT_EQ(c.Value<Caller>("caller")->roles[1], "writer");
  EXPECT_EQ(*c.Value<std::vector<std::string>>("tags"), (std::vector<std::string>{"a", "b"}));
  // The first * opens the result and the second the unique_ptr. This compiles only as long as
  // reading gives access to the stored object instead of copying it.
  EXPECT_EQ(**c.Value<std::unique_ptr<int>>("owned"), 7) << "a value that cannot be copied";
  EXPECT_EQ(c.Value<int>("missing").value_or(-1), -1);
}

// Compares addresses, not contents: a copy and a context extended with another pair both lead to
// the very same Caller object. Storing a large value once is therefore enough for all contexts
// derived from it.
TEST(Context, CopiesShareTheStoredValue) {
  const Context c = Context().WithValue<Caller>("caller", Caller{"ana", {}});
  const Context copy = c;
  const Context extended = c.WithValue("other", "x");
  EXPECT_EQ(&*c.Value<Caller>("caller"), &*copy.Value<Caller>("caller"));
  EXPECT_EQ(&*c.Value<Caller>("caller"), &*extended.Value<Caller>("caller"));
}

TEST(Context, ReadingAsAnotherTypeOrAMissingKeyFailsWithItsMessage) {
  const Context c = Context()
                        .WithValue("user", "ana")
                        .WithValue<int>("attempt", 3)
                        .WithValue<Caller>("caller", Caller{})
                        .WithValue<std::vector<std::string>>("tags", {})
                        .WithValue<int>("line\nbreak", 1);
  // The texts are compared exactly, type names included, so renaming Caller or moving it to
  // another namespace changes an expected message. Types must match exactly, with no conversion
  // even from int to long. Keys, unlike header names, are case-sensitive: "User" is not set
  // although "user" is. The raw strings show that control characters in a key are printed as
  // escapes, which keeps the message on one line.
  const std::pair<platform::result::Status, std::string> cases[] = {
      {c.Value<int>("user").failure(), R"(context value "user" is of type std::string, not int)"},
      {c.Value<std::string>("attempt").failure(),
       R"(context value "attempt" is of type int, not std::string)"},
      {c.Value<long>("attempt").failure(), R"(context value "attempt" is of type int, not long)"},
      {c.Value<int>("caller").failure(),
       R"(context value "caller" is of type (anonymous namespace)::Caller, not int)"},
      {c.Value<std::vector<int>>("tags").failure(),
       R"(context value "tags" is of type std::vector<std::string, std::allocator<std::string> >, )"
       R"(not std::vector<int, std::allocator<int> >)"},
      {c.Value<int>("User").failure(), R"(context value "User" is not set)"},
      {Context().Value<Caller>("caller").failure(), R"(context value "caller" is not set)"},
      {c.Value<int>("line\nbreak\x01").failure(), R"(context value "line\nbreak\x01" is not set)"},
  };
  // The wanted message also labels the failure, since the cases have no names of their own.
  for (const auto& [got, want] : cases) {
    EXPECT_FALSE(got.ok()) << want;
    EXPECT_EQ(got.error(), want);
  }
}

// WithValue without a type and WithValue<std::string> store the same kind, so either way of
// reading finds either one. The untyped Value returns an empty optional for a value of another
// type, where the typed one returns a failure with a message.
TEST(Context, StringsAreOneKindWhicheverWayStored) {
  const Context c = Context()
                        .WithValue("plain", "a")
                        .WithValue<std::string>("typed", "b")
                        .WithValue<int>("number", 1);
  EXPECT_EQ(c.Value("plain"), "a");
  EXPECT_EQ(c.Value("typed"), "b");
  EXPECT_EQ(*c.Value<std::string>("plain"), "a");
  EXPECT_EQ(*c.Value<std::string>("typed"), "b");
  EXPECT_FALSE(c.Value("number").has_value()) << "an int is no string";
}

// Lookup stops at the newest pair with the key and only then looks at its type. It does not search
// on for an older pair of the type asked for, so a reader gets nothing rather than an outdated
// value.
TEST(Context, TheNewestPairOfAKeyHidesOlderOnesOfAnyType) {
  const Context text = Context().WithValue("user", "ana");
  const Context typed = text.WithValue<Caller>("user", Caller{"bea", {}});
  const Context textAgain = typed.WithValue("user", "cid");
  EXPECT_FALSE(typed.Value("user").has_value()) << "the older string is hidden";
  EXPECT_EQ(typed.Value<Caller>("user")->name, "bea");
  EXPECT_FALSE(textAgain.Value<Caller>("user").ok());
  EXPECT_EQ(textAgain.Value("user"), "cid");
  EXPECT_EQ(text.Value("user"), "ana") << "the parent is unchanged";
}

// Copies of one context read on many threads at once, as requests of one connection's
// middlewares would; the thread sanitizer build checks that nothing is written meanwhile.
TEST(Context, CopiesAreReadOnManyThreadsAtOnce) {
  constexpr int threadCount = 4;
  constexpr int reads = 1000;
  const Context shared = Context().WithValue<Caller>("caller", Caller{"ana", {"r"}});
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    // The copy of the context is made here on the main thread, before the new thread starts. The
    // index t is captured by value because the loop goes on changing it, while good can be a
    // reference because all threads are joined before it goes out of scope.
    threads.emplace_back([&good, copy = shared, t] {
      const Context own = copy.WithValue<int>("thread", t);
      for (int i = 0; i < reads; ++i) {
        // Each read checks both the value shared by all threads and the one this thread added, so
        // a mix-up between contexts would lower the count. The full count is 4 * 1000 = 4000.
        if (own.Value<Caller>("caller")->name == "ana" && *own.Value<int>("thread") == t) ++good;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good.load(), threadCount * reads);
}

// WithValue returns a new Request and leaves the old one's context alone, but both point to one
// body object. Reading the body through either request therefore uses it up for the other.
TEST(Request, WithValueExtendsTheContextAndSharesTheBody) {
  Request r;
  r.path = "/x";
  r.body = std::make_shared<platform::http::StringBody>("abc");
  Request r2 = r.WithValue("Username", "Quorrin");
  EXPECT_EQ(r2.context.Value("Username"), "Quorrin");
  EXPECT_FALSE(r.context.Value("Username").has_value());
  EXPECT_EQ(r2.path, "/x");
  EXPECT_EQ(r2.body, r.body);
}

TEST(Request, TypedWithValueExtendsTheContextAndSharesTheBody) {
  Request r;
  r.path = "/x";
  r.body = std::make_shared<platform::http::StringBody>("abc");
  Request r2 = r.WithValue<Caller>("caller", Caller{"ana", {}});
  EXPECT_EQ(r2.context.Value<Caller>("caller")->name, "ana");
  EXPECT_FALSE(r.context.Value<Caller>("caller").ok());
  EXPECT_EQ(r2.path, "/x");
  EXPECT_EQ(r2.body, r.body);
}

TEST(Request, ProtoAtLeast) {
  Request r;
  r.protoMajor = 1;
  r.protoMinor = 0;
  EXPECT_TRUE(r.ProtoAtLeast(1, 0));
  EXPECT_FALSE(r.ProtoAtLeast(1, 1));
  r.protoMinor = 1;
  EXPECT_TRUE(r.ProtoAtLeast(1, 1));
  EXPECT_FALSE(r.ProtoAtLeast(2, 0));
}

// Five bytes through a buffer of three arrive as 3, then 2, then 0. A short read is not the end;
// only a read of 0 is.
TEST(StringBody, ReadsInPiecesThenEnds) {
  platform::http::StringBody body("hello");
  char buffer[3];
  EXPECT_EQ(body.Read(buffer, 3).value_or(0), 3u);
  EXPECT_EQ(std::string(buffer, 3), "hel");
  EXPECT_EQ(body.Read(buffer, 3).value_or(0), 2u);
  EXPECT_EQ(std::string(buffer, 2), "lo");
  // The result is kept whole here, because value_or(0) would make a failed read look like the end
  // of the body.
  const auto end = body.Read(buffer, 3);
  ASSERT_TRUE(end.ok()) << end.error();
  EXPECT_EQ(*end, 0u);
}

TEST(StatusText, NamesKnownCodesOnly) {
  EXPECT_EQ(platform::http::StatusText(200), "OK");
  EXPECT_EQ(platform::http::StatusText(301), "Moved Permanently");
  EXPECT_EQ(platform::http::StatusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(platform::http::StatusText(505), "HTTP Version Not Supported");
  EXPECT_EQ(platform::http::StatusText(299), "");
}

// The headers set beforehand describe the reply that the handler meant to send. Error has to
// replace the type and drop the length, since 99 would be wrong for the five bytes of "boom" and
// its newline.
TEST(Error, WritesThePlainTextReply) {
  Recorder w;
  w.Header().Set("Content-Length", "99");
  w.Header().Set("Content-Type", "application/json");
  platform::http::Error(w, "boom", 500);
  EXPECT_EQ(w.Code(), 500);
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.SentHeader().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.SentHeader().Has("Content-Length"));
  EXPECT_EQ(w.Body(), "boom\n");
}

Request request(std::string method, std::string target, std::string host = "example.com") {
  Request r;
  r.method = std::move(method);
  r.target = target;
  std::size_t q = target.find('?');
  r.rawPath = target.substr(0, q);
  r.path = r.rawPath;
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  r.host = std::move(host);
  return r;
}

// A multiplexer whose handlers write their own name.
Multiplexer namedMux(std::initializer_list<const char*> patterns) {
  Multiplexer mux;
  for (const char* pattern : patterns) {
    mux.Handle(pattern, [name = std::string(pattern)](ResponseWriter& w, Request&) {
      w.Write("handler " + name);
    });
  }
  return mux;
}

// A pattern ending in a slash covers everything below it, any other only its exact path:
// "/api/users/7" goes to "/api/", not to "/api/users". A pattern with a host wins over one without
// for that host, and the port of the request's host plays no part in the match.
TEST(Multiplexer, DispatchesToTheLongestPattern) {
  Multiplexer mux = namedMux({"/", "/api/", "/api/users", "/api/users/admin/", "shop.test/"});
  const std::pair<Request, const char*> cases[] = {
      {request("GET", "/"), "handler /"},
      {request("GET", "/anything/else"), "handler /"},
      {request("POST", "/api/"), "handler /api/"},
      {request("GET", "/api/orders"), "handler /api/"},
      {request("GET", "/api/users"), "handler /api/users"},
      {request("GET", "/api/users/7"), "handler /api/"},
      {request("GET", "/api/users/admin/x"), "handler /api/users/admin/"},
      {request("GET", "/api/usersx"), "handler /api/"},
      {request("GET", "/x", "shop.test"), "handler shop.test/"},
      {request("GET", "/x", "shop.test:8080"), "handler shop.test/"},
      {request("GET", "/x", "other.test"), "handler /"},
  };
  // Taken by copy, because the cases are const and Serve needs a Request it may change.
  for (auto [r, want] : cases) {
    Recorder w;
    mux.Serve(w, r);
    EXPECT_EQ(w.Code(), 200) << r.host << r.target;
    EXPECT_EQ(w.Body(), want) << r.host << r.target;
  }
}

// The bare "/tree" is redirected to "/tree/" even though the pattern "/" would match it. The query
// is carried over as it was written, down to a lone "?" with nothing after it.
TEST(Multiplexer, RedirectsUncleanPathsAndBareSubtrees) {
  Multiplexer mux = namedMux({"/", "/tree/"});
  struct Case {
    Request r;
    std::string location;
  };
  const Case cases[] = {
      {request("GET", "//a"), "/a"},
      {request("GET", "/a/./b"), "/a/b"},
      {request("GET", "/a/../b/"), "/b/"},
      {request("GET", "/a//b?x=1&y=%20"), "/a/b?x=1&y=%20"},
      {request("GET", "/a//b?"), "/a/b?"},
      {request("GET", "/tree"), "/tree/"},
      {request("GET", "/tree?q=1"), "/tree/?q=1"},
      {request("GET", "http://example.com//a?q"), "http://example.com/a?q"},
  };
  for (auto [r, location] : cases) {
    // request() left the scheme and host in the path, so the path such a target really names is
    // put in by hand. The expected location still has the scheme and host in front.
    if (r.target.rfind("http://", 0) == 0) r.path = "//a";
    Recorder w;
    mux.Serve(w, r);
    EXPECT_EQ(w.Code(), 301) << r.target;
    EXPECT_EQ(w.SentHeader().Get("Location"), location) << r.target;
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/html; charset=utf-8") << r.target;
  }
}

// An opaque target has an empty path, which cleans to "/". The "://" inside "h:tp://h.example/x"
// opens no authority (its scheme is "h"), so the redirect goes to the root: it used to name
// the target's own text again, and a client following it came back for ever.
TEST(Multiplexer, OpaqueTargetRedirectsToTheRoot) {
  Multiplexer mux = namedMux({"/"});
  for (const char* target : {"h:tp://h.example/x?q", "mailto:a@b.example?q"}) {
    Request r = request("GET", target);
    r.path = r.rawPath = "";
    r.rawQuery = "q";
    Recorder w;
    mux.Serve(w, r);
    EXPECT_EQ(w.Code(), 301) << target;
    EXPECT_EQ(w.SentHeader().Get("Location"), "/?q") << target;
  }
}

TEST(Multiplexer, RedirectBodyDependsOnTheMethod) {
  Multiplexer mux = namedMux({"/"});
  auto serve = [&](const char* method, const char* target, std::string path) {
    Request r = request(method, target);
    r.path = std::move(path);  // decoded: "%20" is a space, "%26" an ampersand
    // On the heap, so that the lambda can hand the Recorder back without copying or moving it.
    auto w = std::make_unique<Recorder>();
    mux.Serve(*w, r);
    return w;
  };
  auto get = serve("GET", "/a%20b//%26?x=<'>", "/a b//&");
  // The decoded path "/a b//&" is cleaned to "/a b/&" and then escaped again, which turns the
  // space into "%20" but leaves "&" as it is. The query is appended untouched.
  EXPECT_EQ(get->SentHeader().Get("Location"), "/a%20b/&?x=<'>");
  // The body holds the same location escaped once more for HTML, so that quotes and angle brackets
  // from the query cannot end the attribute or open a tag.
  EXPECT_EQ(get->Body(), "<a href=\"/a%20b/&amp;?x=&lt;&#39;&gt;\">Moved Permanently</a>.\n\n");

  auto head = serve("HEAD", "//a", "//a");
  EXPECT_EQ(head->Code(), 301);
  EXPECT_EQ(head->SentHeader().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head->Body(), "");

  // For a POST the redirect consists of the status and the Location alone, without a type or a
  // body.
  auto post = serve("POST", "//a", "//a");
  EXPECT_EQ(post->Code(), 301);
  EXPECT_EQ(post->SentHeader().Get("Location"), "/a");
  EXPECT_FALSE(post->SentHeader().Has("Content-Type"));
  EXPECT_EQ(post->Body(), "");
}

TEST(Multiplexer, AnswersStarTargetsAndUnknownPaths) {
  Multiplexer mux = namedMux({"/only"});
  // "*" names no path, so it is refused with an empty 400 before any pattern is looked up.
  Request star = request("GET", "*");
  Recorder w1;
  mux.Serve(w1, star);
  EXPECT_EQ(w1.Code(), 400);
  EXPECT_EQ(w1.SentHeader().Get("Connection"), "close");
  EXPECT_EQ(w1.Body(), "");

  Request star10 = request("GET", "*");
  // For HTTP/1.0 the reply leaves out the "Connection: close" that the request with the default
  // version got above.
  star10.protoMinor = 0;
  Recorder w2;
  mux.Serve(w2, star10);
  EXPECT_EQ(w2.Code(), 400);
  EXPECT_FALSE(w2.SentHeader().Has("Connection"));

  // No "/" is registered here to catch the rest, so an unmatched path gets the plain-text 404.
  Request unknown = request("GET", "/other");
  Recorder w3;
  mux.Serve(w3, unknown);
  EXPECT_EQ(w3.Code(), 404);
  EXPECT_EQ(w3.Body(), "404 page not found\n");
  EXPECT_EQ(w3.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
}

// With GET this path would be redirected to "/a/b"; with CONNECT it reaches the handler as it
// stands.
TEST(Multiplexer, LeavesConnectPathsAlone) {
  Multiplexer mux = namedMux({"/"});
  Request r = request("CONNECT", "//a/./b");
  Recorder w;
  mux.Serve(w, r);
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), "handler /");
}

// Bad registrations throw at once instead of showing up at the first request: the same pattern
// twice, an empty pattern and an empty handler.
TEST(Multiplexer, RefusesBadRegistrations) {
  Multiplexer mux;
  auto noop = [](ResponseWriter&, Request&) {};
  mux.Handle("/", noop);
  EXPECT_THROW(mux.Handle("/", noop), std::invalid_argument);
  EXPECT_THROW(mux.Handle("", noop), std::invalid_argument);
  EXPECT_THROW(mux.Handle("/x", {}), std::invalid_argument);
}

TEST(DefaultMultiplexer, IsOneProcessWideMultiplexer) {
  // The default multiplexer lives as long as the process: register once, however often the
  // test runs.
  static const bool registered = [] {
    // Registering this pattern a second time, for instance under --gtest_repeat, would throw as in
    // the test above.
    platform::http::Handle("/http-test-default",
                           [](ResponseWriter& w, Request&) { w.Write("default"); });
    return true;
  }();
  ASSERT_TRUE(registered);
  Request r = request("GET", "/http-test-default");
  Recorder w;
  // The handler was registered through the free function Handle, so finding it here shows that
  // both use the same multiplexer.
  platform::http::DefaultMultiplexer().Serve(w, r);
  EXPECT_EQ(w.Body(), "default");
}

}  // namespace
