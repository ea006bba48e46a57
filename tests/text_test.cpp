#include "platform/text/text.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <utility>

#include "platform/result/result.h"
#include "platform/utf8/utf8.h"

namespace {

using platform::result::Fail;
using platform::result::Result;
using platform::result::Status;
namespace text = platform::text;

TEST(Text, QuoteKeepsEveryTextOnOneVisibleLine) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {"GET\n", R"("GET\n")"},
      {"\t\r\a", R"("\t\r\a")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {std::string(1, '\0'), R"("\x00")"},
      {"Conex\xC3\xA3o", "\"Conex\xC3\xA3o\""},  // printable runes stay as they are
      {"\xC2\xA0", R"("\u00a0")"},               // no-break space
      {"\xC2\xAD", R"("\u00ad")"},               // soft hyphen
      {"\xFF", R"("\xff")"},                     // not UTF-8
      {"\xE2\x82", R"("\xe2\x82")"},             // cut-off sequence, byte by byte
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::Quote(c.in), c.want) << c.want;
}

TEST(Text, PercentDecode) {
  const struct {
    std::string in;
    bool plusIsSpace;
    std::string want;  // or the error
    bool ok;
  } cases[] = {
      {"a%20b", false, "a b", true},
      {"%41%4a%4A", false, "AJJ", true},
      {"a+b", false, "a+b", true},
      {"a+b", true, "a b", true},
      {"%zz", false, R"(invalid URL escape "%zz")", false},
      {"ab%4", false, R"(invalid URL escape "%4")", false},
      {"%", false, R"(invalid URL escape "%")", false},
      {"%\n1", false, R"(invalid URL escape "%\n1")", false},
  };
  for (const auto& c : cases) {
    const auto got = text::PercentDecode(c.in, c.plusIsSpace);
    ASSERT_EQ(got.ok(), c.ok) << c.in;
    EXPECT_EQ(got.ok() ? *got : got.error(), c.want) << c.in;
  }
  const auto refused =
      text::PercentDecode("a%2Fb", false, [](auto, unsigned char b) { return b != '/'; });
  EXPECT_EQ(refused.error(), R"(invalid URL escape "%2F")");
}

TEST(Text, HostAndPort) {
  const struct {
    std::string in, host, port, error;
  } cases[] = {
      {"example.com:80", "example.com", "80", ""},
      {"[::1]:8081", "::1", "8081", ""},
      {":80", "", "80", ""},
      {"host:", "host", "", ""},
      {"example.com", "", "", "missing port in address"},
      {"::1", "", "", "too many colons in address"},
      {"[::1]", "", "", "missing port in address"},
      {"[::1]x", "", "", "too many colons in address"},
      {"[::1:80", "", "", "missing ']' in address"},
  };
  for (const auto& c : cases) {
    const auto got = text::SplitHostPort(c.in);
    EXPECT_EQ(got.error(), c.error) << c.in;
    if (got) {
      EXPECT_EQ(got->host + "|" + got->port, c.host + "|" + c.port) << c.in;
    }
  }
  EXPECT_EQ(text::CutHostPort("[::1]").host, "::1");
  EXPECT_EQ(text::CutHostPort("example.com").host, "example.com");
  EXPECT_EQ(text::CutHostPort("a:b:c").host, "a:b:c");
}

TEST(Text, HeaderNamesAndCase) {
  EXPECT_EQ(text::CanonicalHeaderKey("content-TYPE"), "Content-Type");
  EXPECT_EQ(text::CanonicalHeaderKey("x-request-id"), "X-Request-Id");
  EXPECT_EQ(text::CanonicalHeaderKey("bad name"), "bad name");
  EXPECT_FALSE(text::IsToken(""));
  EXPECT_FALSE(text::IsToken("a:b"));
  EXPECT_TRUE(text::IsToken("X-Custom_1.~"));
  // Every byte: letters, digits and the marks of a token, nothing else (no separator, no byte
  // past ASCII).
  std::string tokenBytes;
  for (int b = 0; b < 256; ++b) {
    if (text::IsTokenByte(static_cast<char>(b))) tokenBytes += static_cast<char>(b);
  }
  EXPECT_EQ(tokenBytes,
            "!#$%&'*+-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ^_`abcdefghijklmnopqrstuvwxyz|~");
  EXPECT_TRUE(text::EqualFold("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(text::EqualFold("\xC3\xA9", "\xC3\x89"));  // only ASCII letters fold
  EXPECT_EQ(text::Trim(" \t a b \t"), "a b");
  EXPECT_EQ(text::Trim(" \t "), "");
}

TEST(Text, FieldValuesRefuseEveryControlByteButTheTab) {
  EXPECT_TRUE(text::IsFieldValue(""));
  EXPECT_TRUE(text::IsFieldValue("</notes/7?a=b c>; rel=\"next\"\t\xC3\xA3\xFF"));
  std::string refused;
  for (int b = 0; b < 256; ++b) {
    const std::string value = "a" + std::string(1, static_cast<char>(b)) + "b";
    if (!text::IsFieldValue(value)) refused += static_cast<char>(b);
  }
  std::string controls;
  for (int b = 0; b < 0x20; ++b) {
    if (b != '\t') controls += static_cast<char>(b);
  }
  EXPECT_EQ(refused, controls + "\x7f");
}

TEST(Text, DemangleGivesTheNameAsCodeSpellsIt) {
  const std::pair<std::string, std::string> cases[] = {
      {typeid(int).name(), "int"},
      {typeid(std::pair<long, bool>).name(), "std::pair<long, bool>"},
      {"_ZN8platform4text11IsTokenByteEc", "platform::text::IsTokenByte(char)"},
      {"main", "main"},
      {"not a name", "not a name"},
      {"", ""},
  };
  for (const auto& [mangled, want] : cases) EXPECT_EQ(text::Demangle(mangled), want) << mangled;
}

TEST(Utf8, DecodeRuneTellsAnInvalidByteFromAReplacementCharacter) {
  const struct {
    std::string in;
    char32_t value;
    std::size_t width;
  } cases[] = {
      {"A", 'A', 1},
      {"\xC3\xA3", 0xE3, 2},
      {"\xE2\x80\xA8", 0x2028, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xEF\xBF\xBD", 0xFFFD, 3},
      {"\xC0\x80", 0xFFFD, 1},          // overlong
      {"\xED\xA0\x80", 0xFFFD, 1},      // surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    const auto got = platform::utf8::DecodeRune(c.in);
    EXPECT_EQ(got.value, c.value) << c.in;
    EXPECT_EQ(got.width, c.width) << c.in;
  }
}

Result<int> half(int n) {
  if (n % 2 != 0) return Fail("odd: " + std::to_string(n));
  return n / 2;
}

TEST(Result, CarriesAValueOrAMessage) {
  const auto good = half(8);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 4);
  EXPECT_EQ(good.error(), "");
  const auto bad = half(3);
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error(), "odd: 3");
  EXPECT_EQ(bad.value_or(-1), -1);
  EXPECT_THROW((void)bad.value(), std::logic_error);
  const Status failed = bad.failure();
  EXPECT_EQ(failed.error(), "odd: 3");
  EXPECT_TRUE(Status().ok());
}

// The larger of two held values by reference, or a failure when they are equal.
Result<const std::string&> longer(const std::string& a, const std::string& b) {
  if (a.size() == b.size()) return Fail("equal lengths: " + std::to_string(a.size()));
  return a.size() > b.size() ? a : b;
}

TEST(Result, RefersToAValueHeldElsewhere) {
  const std::string shortText = "ab";
  const std::string longText = "abc";
  const auto good = longer(shortText, longText);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(&*good, &longText) << "no copy is made";
  EXPECT_EQ(good->size(), 3u);
  EXPECT_EQ(good.value_or("fallback"), "abc");
  EXPECT_EQ(good.error(), "");
  const auto bad = longer(shortText, shortText);
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error(), "equal lengths: 2");
  EXPECT_EQ(bad.value_or("fallback"), "fallback");
  EXPECT_THROW((void)bad.value(), std::logic_error);
  EXPECT_EQ(Status(bad.failure()).error(), "equal lengths: 2");
}

}  // namespace
