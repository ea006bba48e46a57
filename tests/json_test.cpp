#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::json::Quote;
using platform::json::Writer;

TEST(JSONQuote, EscapingTable) {
  const struct {
    std::string in;
    std::string want;  // without the surrounding quotes
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n", "\\n"},
      {"\r", "\\r"},
      {"\t", "\\t"},
      {std::string(1, '\0'), "\\u0000"},
      {"\b", "\\u0008"},
      {"\f", "\\u000c"},
      {"\x0b", "\\u000b"},
      {"\x1b", "\\u001b"},
      {"\x1f", "\\u001f"},
      {" ", " "},
      {"\x7f", "\x7f"},
      {"/", "/"},
      {"<b>", "\\u003cb\\u003e"},
      {"a & b", "a \\u0026 b"},
      {"'", "'"},
      {"\xE2\x80\xA8", "\\u2028"},
      {"\xE2\x80\xA9", "\\u2029"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},  // their neighbours stay
      {"Conex\xC3\xA3o", "Conex\xC3\xA3o"},
      {"\xC2\x80", "\xC2\x80"},                  // smallest 2-byte
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},          // U+FFFD itself
      {"\xEF\xBF\xBF", "\xEF\xBF\xBF"},          // U+FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // 4-byte
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"\xFF", "\\ufffd"},
      {"a\xFF"
       "b",
       "a\\ufffdb"},
      {"\x80", "\\ufffd"},
      {"\xC2", "\\ufffd"},
      {"\xC0\xAF", "\\ufffd\\ufffd"},                        // overlong 2-byte
      {"\xC1\xBF", "\\ufffd\\ufffd"},                        // overlong 2-byte
      {"\xE0\x80\xAF", "\\ufffd\\ufffd\\ufffd"},             // overlong 3-byte
      {"\xF0\x80\x80\xAF", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // overlong 4-byte
      {"\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},             // surrogate
      {"\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // past U+10FFFF
      {"\xF5\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"\xE2\x82", "\\ufffd\\ufffd"},  // truncated 3-byte
      {"\xE2\x82z", "\\ufffd\\ufffdz"},
      {"\xF0\x9F\x98", "\\ufffd\\ufffd\\ufffd"},  // truncated 4-byte
      {"\xE2(\xA1", "\\ufffd(\\ufffd"},
      {"\xE2\x80\xFF", "\\ufffd\\ufffd\\ufffd"},  // a broken U+2028 is no U+2028
      {"<\xFF\n\xE2\x80\xA8>", "\\u003c\\ufffd\\n\\u2028\\u003e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(Quote(c.in), "\"" + c.want + "\"");
  }
}

TEST(JSONWriter, CompactWithCommasBetweenSiblingsOnly) {
  Writer out;
  out.BeginObject();
  out.Key("a");
  out.String("x");
  out.Key("b");
  out.BeginArray();
  out.String("1");
  out.Null();
  out.BeginObject();
  out.EndObject();
  out.BeginArray();
  out.EndArray();
  out.BeginObject();
  out.Key("<k>");
  out.Null();
  out.EndObject();
  out.EndArray();
  out.Key("c");
  out.Null();
  out.EndObject();
  EXPECT_EQ(out.Text(), R"({"a":"x","b":["1",null,{},[],{"\u003ck\u003e":null}],"c":null})");
}

TEST(JSONWriter, TopLevelValues) {
  Writer empty;
  EXPECT_EQ(empty.Text(), "");
  Writer string;
  string.String("a\tb");
  EXPECT_EQ(string.Text(), R"("a\tb")");
  Writer array;
  array.BeginArray();
  array.BeginArray();
  array.EndArray();
  array.BeginArray();
  array.Null();
  array.EndArray();
  array.EndArray();
  EXPECT_EQ(array.Text(), "[[],[null]]");
}

}  // namespace
