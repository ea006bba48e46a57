#include "platform/url/url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace url = platform::url;

// The parts of an address in one line, so that a table can state them all at once.
std::string parts(const url::Address& a) {
  std::string out = "scheme=" + a.scheme + " host=" + a.host + " path=" + a.path;
  if (!a.opaque.empty()) out += " opaque=" + a.opaque;
  if (a.hasUser) out += " user=" + a.username;
  if (a.hasPassword) out += " password=" + a.password;
  if (a.forceQuery || !a.rawQuery.empty()) out += " query=" + a.rawQuery;
  if (!a.fragment.empty()) out += " fragment=" + a.fragment;
  return out;
}

std::string parsed(std::string_view raw, const url::ParseOptions& options) {
  const auto a = url::Parse(raw, options);
  return a ? parts(*a) : "error: " + a.error();
}

TEST(Url, ParsesAnAddressToCall) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://example.com:8080/a%20b?x=1#top",
       "scheme=http host=example.com:8080 path=/a%20b query=x=1 fragment=top"},
      {"HTTPS://u%40x:p%3Aw@[::1]:443/",
       "scheme=https host=[::1]:443 path=/ user=u@x password=p:w"},
      {"http://[fe80::1%25eth0]/", "scheme=http host=[fe80::1%eth0] path=/"},
      {"http://%C3%A9.example/", "scheme=http host=\xC3\xA9.example path=/"},
      {"mailto:someone@example.com", "scheme=mailto host= path= opaque=someone@example.com"},
      {"/a/b?", "scheme= host= path=/a/b query="},
      {"../up", "scheme= host= path=../up"},
      {"//cdn.example/x", "scheme= host=cdn.example path=/x"},
      {"*", "scheme= host= path=*"},
      {"://nothing", "error: missing protocol scheme"},
      {"http://[::1/", "error: missing ']' in host"},
      {"http://h:8o/", "error: invalid port \":8o\" after host"},
      {"http://h/%zz", "error: invalid URL escape \"%zz\""},
      {"http://a b/", "error: invalid character \" \" in host name"},
      {"http://h%41/", "error: invalid URL escape \"%41\""},  // a host escapes only non-ASCII
      {"http://u^@h/", "error: invalid userinfo"},
      {"1a:b/c", "error: first path segment in URL cannot contain colon"},
      {"http://h/\n", "error: invalid control character in URL"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(parsed(raw, {}), want) << raw;
}

// Each option of a request target, against the same text read as an address to call.
TEST(Url, RequestTargetOptionsDifferOnlyWhereTheyAreMeant) {
  const struct {
    std::string raw, asAddress, asTarget;
  } cases[] = {
      {"/a#b?c", "scheme= host= path=/a fragment=b?c", "scheme= host= path=/a#b query=c"},
      {"a/b", "scheme= host= path=a/b", "error: neither a path from the root nor an absolute URL"},
      {"//a/b", "scheme= host=a path=/b", "scheme= host= path=//a/b"},
      {"http://h%41st/", "error: invalid URL escape \"%41\"", "scheme=http host=h%41st path=/"},
      {"http://u%zz@h/", "error: invalid URL escape \"%zz\"", "scheme=http host=h path=/"},
      {"http://[::1]]/", "scheme=http host=[::1]] path=/", "error: invalid port \"]\" after host"},
      {"http://Other.example:99/p?q", "scheme=http host=Other.example:99 path=/p query=q",
       "scheme=http host=Other.example:99 path=/p query=q"},
      {"http://exa^mple/", "error: invalid character \"^\" in host name",
       "error: invalid character \"^\" in host name"},
      {"*", "scheme= host= path=*", "scheme= host= path=*"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(c.raw, {}), c.asAddress) << c.raw;
    EXPECT_EQ(parsed(c.raw, url::RequestTarget), c.asTarget) << c.raw;
  }
}

// An address written out reads back as the same address, and writes out the same again. An
// IPv6 zone holding bytes past ASCII, raw or escaped, used to be written with escapes that the
// zone's grammar then refused.
TEST(Url, WrittenAddressesReadBackTheSame) {
  const std::string cases[] = {
      "http://[fe80::1%25\xC3]/",
      "http://[fe80::1%25%C3%A9]:8080/x",
      "http://[fe80::1%25eth%20x]/",
      "http://[fe80::1%25a%25b]/",
      "http://h%C3%A9.example/a%20b?q=%41#f",
      "/%2f5\xFFq",
      "http://h/a%2Fb c",
      "https://u%40x@[::1]:443/",
      "//cdn.example/x",
      "mailto:someone@example.com",
  };
  for (const std::string& raw : cases) {
    const auto first = url::Parse(raw);
    ASSERT_TRUE(first) << raw << ": " << first.error();
    const std::string written = first->Redacted();
    const auto again = url::Parse(written);
    ASSERT_TRUE(again) << raw << " written as " << written << ": " << again.error();
    url::Address expected = *first;
    expected.path = first->EscapedPath();  // the form it went out in
    EXPECT_EQ(parts(*again), parts(expected)) << raw << " written as " << written;
    EXPECT_EQ(again->Redacted(), written) << raw;
  }
}

TEST(Url, ResolvesReferencesAsALinkIsFollowed) {
  const auto base = url::Parse("http://u:p@h.example:81/a/b/c?q#f");
  ASSERT_TRUE(base);
  const std::pair<std::string, std::string> cases[] = {
      {"d", "http://u:***@h.example:81/a/b/d"},       {"../d?x", "http://u:***@h.example:81/a/d?x"},
      {"/../../d/.", "http://u:***@h.example:81/d/"}, {"", "http://u:***@h.example:81/a/b/c?q#f"},
      {"#g", "http://u:***@h.example:81/a/b/c?q#g"},  {"//other/x", "http://other/x"},
      {"https://s.example", "https://s.example"},
  };
  for (const auto& [ref, want] : cases) {
    const auto r = url::Parse(ref);
    ASSERT_TRUE(r) << ref;
    EXPECT_EQ(url::ResolveReference(*base, *r).Redacted(), want) << ref;
  }
}

TEST(Url, WrittenForms) {
  const auto a = url::Parse("http://user:secret@[::1]:8080/a b/%7e?x#frag");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Hostname(), "::1");
  EXPECT_EQ(a->Port(), "8080");
  EXPECT_EQ(a->CanonicalHostPort(), "[::1]:8080");
  EXPECT_EQ(a->EscapedPath(), "/a%20b/~");
  // A path that needs escaping keeps its escapes of reserved bytes: "%2F" stays one byte of
  // its segment on the wire (it used to go out as a "/", and "/%2F5" as a network path).
  EXPECT_EQ(url::Parse("http://h/%2f5\xFF%3b%41?q")->RequestUri(), "/%2f5%FF%3bA?q");
  EXPECT_EQ(url::Parse("/%2F5\xFF")->Redacted(), "/%2F5%FF");
  EXPECT_EQ(a->RequestUri(), "/a%20b/~?x");
  EXPECT_EQ(a->Redacted(), "http://user:***@[::1]:8080/a%20b/~?x#frag");
  EXPECT_EQ(a->WithoutUserinfo(), "http://[::1]:8080/a%20b/~?x");

  const std::pair<std::string, std::string> ports[] = {
      {"http://H.Example/", "h.example:80"},
      {"https://h/", "h:443"},
      {"socks5://h", "h:1080"},
      {"http://h:/", "h:80"},
  };
  for (const auto& [raw, want] : ports) EXPECT_EQ(url::Parse(raw)->CanonicalHostPort(), want);

  // Redaction works on text that does not parse, too.
  EXPECT_EQ(url::RedactText("http://u:pw@h:8o/"), "http://u:***@h:8o/");
  EXPECT_EQ(url::RedactText("http://u@h/"), "http://u@h/");
  EXPECT_EQ(url::EscapeUserinfo("a@b:c/d"), "a%40b%3Ac%2Fd");
}

TEST(Url, EscapesAPathSegmentAsOneSegment) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"~-._", "~-._"},
      {"a/../b", "a%2F..%2Fb"},
      {"a?b#c", "a%3Fb%23c"},
      {"%2F", "%252F"},
      {"%", "%25"},
      {"a b", "a%20b"},
      {"a+b&c=d;e", "a%2Bb%26c%3Dd%3Be"},
      {"\xC3\xBC", "%C3%BC"},  // "ü" in UTF-8
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {".a", ".a"},
      {"", ""},
      {std::string("a\0b", 3), "a%00b"},
  };
  for (const auto& [segment, want] : cases) {
    EXPECT_EQ(url::EscapePathSegment(segment), want) << segment;
  }
}

TEST(Url, AnEscapedDotSegmentIsKeptWhenAReferenceIsResolved) {
  const auto base = url::Parse("http://h.example/files/");
  ASSERT_TRUE(base);
  const std::pair<std::string, std::string> cases[] = {
      {"..", "http://h.example/files/%2E%2E/x"},
      {".", "http://h.example/files/%2E/x"},
      {"a/../b", "http://h.example/files/a%2F..%2Fb/x"},
  };
  for (const auto& [segment, want] : cases) {
    const auto ref = url::Parse(url::EscapePathSegment(segment) + "/x");
    ASSERT_TRUE(ref) << segment;
    EXPECT_EQ(url::ResolveReference(*base, *ref).Redacted(), want) << segment;
  }
}

// An escaped dot-segment reaches the wire escaped, also when a byte that may not stand unescaped
// makes the writer escape the path anew: written as "..", it would name another resource.
TEST(Url, AnEscapedDotSegmentStaysEscapedInAnEscapedPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://h/%2E%2E/" + url::EscapePathSegment("a b"), "/%2E%2E/a%20b"},
      {"http://h/%2E%2E/a b", "/%2E%2E/a%20b"},
      {"http://h/%2E/a b", "/%2E/a%20b"},
      {"http://h/a%2Eb/%7e c", "/a%2Eb/~%20c"},
  };
  for (const auto& [raw, want] : cases) {
    const auto a = url::Parse(raw);
    ASSERT_TRUE(a) << raw;
    EXPECT_EQ(a->RequestUri(), want) << raw;
  }
}

}  // namespace
