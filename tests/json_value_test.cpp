/*
 * Checks the JSON value type from three sides: building a value and reading it through typed
 * accessors, writing it to exact text, and parsing text back into a value. Two small helpers turn
 * a result into plain text, with failures marked by a prefix, so one table can hold both successes
 * and failures. The tests hold on to one rule throughout: integers and doubles are separate kinds,
 * and the text keeps them apart, which lets a value survive writing and parsing unchanged. Parsing
 * is bounded in depth and size, by defaults or by the caller's own limits.
 */
#include "platform/json/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/json/json.h"

namespace {

using platform::json::MaxBytes;
using platform::json::Parse;
using platform::json::Value;
using platform::json::Write;

// The text Write gives for `v`, or the failure's message after "failed: ".
std::string written(const Value& v) {
  // Writing can fail, since NaN and the infinities have no JSON form. The prefix keeps such a
  // message from passing for written text.
  auto out = Write(v);
  return out ? *out : "failed: " + out.error();
}

// The text Parse then Write give for `text`, or the failure's message after "failed: ".
std::string reparsed(std::string_view text) {
  // Tells a parse failure from a write failure only by the message, as both get the same prefix.
  auto parsed = Parse(text);
  return parsed ? written(*parsed) : "failed: " + parsed.error();
}

// A double is written with the fewest digits that read back the same, in the shorter of plain and
// exponent form. For 123456789012345680000.0 the plain form has 21 characters against 22 for
// 1.2345678901234568e+20 and wins; the ".0" comes on top afterwards. For 1e22 the exponent form is
// far shorter.
TEST(JsonValue, WritesExactBytes) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    // Each row relies on the implicit conversion from a C++ type to a kind. Braces are the
    // delicate part: {"a", "b"} must give two elements in an array, while {{"a", "b"}} must give
    // one member in an object.
    Value value;
    // An integral double keeps a point, 1.0 and not 1, because without it the text would be read
    // back as an integer. A NaN nested in an array fails the whole write, so no partial text is
    // returned.
    std::string want;
  } cases[] = {
      {"null", Value(), "null"},
      {"nullptr", nullptr, "null"},
      {"true", true, "true"},
      {"false", false, "false"},
      {"zero", 0, "0"},
      {"negative", -42, "-42"},
      {"int64 max", std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"uint32 max", std::numeric_limits<std::uint32_t>::max(), "4294967295"},
      {"0.1", 0.1, "0.1"},
      {"1e300", 1e300, "1e+300"},
      {"smallest subnormal", 5e-324, "5e-324"},
      {"largest double", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {"negative zero keeps its sign", -0.0, "-0.0"},
      {"integral double keeps a point", 1.0, "1.0"},
      {"integral negative double", -3.0, "-3.0"},
      {"plain form when shorter", 123456789012345680000.0, "123456789012345683968.0"},
      {"exponent when shorter", 1e22, "1e+22"},
      {"small fraction", 1.5e-7, "1.5e-07"},
      {"float widened", 0.5f, "0.5"},
      {"NaN", nan, "failed: json: NaN has no JSON form"},
      {"infinity", inf, "failed: json: +Inf has no JSON form"},
      {"minus infinity", -inf, "failed: json: -Inf has no JSON form"},
      {"NaN deep inside", Value::Object({{"a", Value::Array({1, nan})}}),
       "failed: json: NaN has no JSON form"},
      {"empty string", "", R"("")"},
      {"quote and backslash", "\"\\", R"("\"\\")"},
      {"controls", std::string("\n\r\t\b\f\x01\x1f\0", 8),
       R"("\n\r\t\u0008\u000c\u0001\u001f\u0000")"},
      {"markup", "<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"non-ASCII as it is", "Conex\xC3\xA3o \xF0\x9F\x98\x80",
       "\"Conex\xC3\xA3o \xF0\x9F\x98\x80\""},
      {"bytes outside UTF-8", "a\xFF\xC3", R"("a\ufffd\ufffd")"},
      {"slash and delete as they are", "/\x7f", "\"/\x7f\""},
      {"std::string", std::string("s"), R"("s")"},
      {"string_view", std::string_view("v"), R"("v")"},
      {"array of two strings", Value::Array({"a", "b"}), R"(["a","b"])"},
      {"member of a string", Value::Object({{"a", "b"}}), R"({"a":"b"})"},
      {"empty array", Value::Array(), "[]"},
      {"empty object", Value::Object(), "{}"},
      {"array in order", Value::Array({3, "b", true, nullptr, 2.5}), R"([3,"b",true,null,2.5])"},
      {"object in insertion order", Value::Object({{"z", 1}, {"a", 2}, {"m", 3}}),
       R"({"z":1,"a":2,"m":3})"},
      {"a later key replaces in place", Value::Object({{"a", 1}, {"b", 2}, {"a", 3}}),
       R"({"a":3,"b":2})"},
      {"keys escaped", Value::Object({{"<k>\n", "v"}}), R"({"\u003ck\u003e\n":"v"})"},
      {"nested",
       Value::Object(
           {{"a",
             Value::Array({Value::Array(), Value::Object(),
                           Value::Array({Value::Object({{"b", Value::Array({nullptr})}})})})}}),
       R"({"a":[[],{},[{"b":[null]}]]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written(c.value), c.want) << c.name;
  }
}

// A wrong kind gives an empty optional or a null pointer, never a converted value. The one
// exception goes one way: an integer also reads as a double.
TEST(JsonValue, TypedAccessorsRefuseOtherKinds) {
  // One member of each kind, so that every accessor can be tried on its own kind and on others.
  const Value object = Value::Object(
      {{"n", 7}, {"d", 2.5}, {"s", "x"}, {"b", true}, {"a", Value::Array({1})}, {"z", nullptr}});
  EXPECT_EQ(object.Type(), Value::Kind::object);
  // Find gives a pointer that is null when the key is absent; it is followed without a test here
  // because the keys are known to be there.
  EXPECT_EQ(object.Find("n")->AsInt(), 7);
  EXPECT_EQ(object.Find("n")->AsDouble(), 7.0);  // an integer reads as a double too
  EXPECT_EQ(object.Find("n")->AsString(), std::nullopt);
  EXPECT_EQ(object.Find("d")->AsInt(), std::nullopt);  // a double never reads as an integer
  EXPECT_EQ(object.Find("d")->AsDouble(), 2.5);
  EXPECT_EQ(object.Find("s")->AsString(), "x");
  EXPECT_EQ(object.Find("s")->AsBool(), std::nullopt);
  EXPECT_EQ(object.Find("b")->AsBool(), true);
  EXPECT_EQ(object.Find("b")->AsInt(), std::nullopt);
  // Stops the test before the next line follows a null pointer.
  ASSERT_NE(object.Find("a")->AsArray(), nullptr);
  EXPECT_EQ(object.Find("a")->AsArray()->size(), 1u);
  EXPECT_EQ(object.Find("a")->AsObject(), nullptr);
  EXPECT_TRUE(object.Find("z")->IsNull());
  EXPECT_EQ(object.Find("missing"), nullptr);
  EXPECT_EQ(object.Find("n")->Find("n"), nullptr);  // not an object
  EXPECT_EQ(object.AsArray(), nullptr);
  // Whole as it is, 1.0 still is no integer: the kind decides, not the value.
  EXPECT_EQ(Value(1.0).AsInt(), std::nullopt);
}

TEST(JsonValue, SetReplacesInPlaceAndAppendAdds) {
  Value object = Value::Object();
  object.Set("a", 1);
  object.Set("b", 2);
  // Replaces a number by a string, so the kind may change too. The member keeps its place, which
  // the written text shows with "a" still first.
  object.Set("a", "again");
  EXPECT_EQ(written(object), R"({"a":"again","b":2})");
  Value array = Value::Array();
  array.Append(1);
  array.Append(Value::Array());
  EXPECT_EQ(written(array), "[1,[]]");
  Value number = 1;
  // Changing a value of the wrong kind is treated as a programming error and throws, unlike
  // reading one, which quietly gives nothing.
  EXPECT_THROW(number.Set("a", 1), std::logic_error);
  EXPECT_THROW(object.Append(1), std::logic_error);
}

// Equality is strict about kind and about member order: 1 differs from 1.0 and from true, and the
// same members in another order make a different object.
TEST(JsonValue, EqualityComparesKindsAndOrder) {
  EXPECT_EQ(Value::Object({{"a", 1}, {"b", 2}}), Value::Object({{"a", 1}, {"b", 2}}));
  EXPECT_NE(Value::Object({{"a", 1}, {"b", 2}}), Value::Object({{"b", 2}, {"a", 1}}));
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value("1"), Value(1));
  EXPECT_NE(Value(true), Value(1));
  // Zeros compare equal whatever their sign, so a test that cares about the sign has to look at it
  // separately, as the round trip below does.
  EXPECT_EQ(Value(-0.0), Value(0.0));
  EXPECT_NE(Value::Array({1}), Value::Array({1, 1}));
}

// Writing a value and reading it back gives the same value, kinds included.
TEST(JsonValue, ParseReadsBackWhatWriteWrites) {
  // Gathers the extremes of each kind. NaN and the infinities are left out because they cannot be
  // written. The integers 0 and the int64 ends stand beside doubles such as 1.0 to show that the
  // two kinds are not mixed up.
  const Value values[] = {
      Value(),
      true,
      false,
      0,
      std::numeric_limits<std::int64_t>::max(),
      std::numeric_limits<std::int64_t>::min(),
      0.1,
      1e300,
      5e-324,
      -0.0,
      1.0,
      123456789012345680000.0,
      std::numeric_limits<double>::max(),
      std::numeric_limits<double>::lowest(),
      std::numeric_limits<double>::min(),
      "",
      std::string(1, '\0') + "\x01\"\\<>&\xE2\x80\xA8 \xC3\xA3 \xF0\x9F\x98\x80",
      Value::Array(),
      Value::Object(),
      Value::Object({{"title", "x"},
                     {"priority", 5},
                     {"done", true},
                     {"weight", 0.25},
                     {"tags", Value::Array({"a", Value::Array({nullptr}), Value::Object()})},
                     {"", Value::Object({{"z", 1}, {"a", -1}})}}),
  };
  for (const Value& v : values) {
    const std::string text = written(v);
    auto back = Parse(text);
    // The value is used right below, so a failed parse has to end the test here.
    ASSERT_TRUE(back.ok()) << text << ": " << back.error();
    EXPECT_EQ(*back, v) << text;
    EXPECT_EQ(back->Type(), v.Type()) << text;
    EXPECT_EQ(written(*back), text);
    if (v.Type() == Value::Kind::real) {
      // Needed for -0.0, which equals 0.0 in the comparison above and would pass with its sign
      // lost.
      EXPECT_EQ(std::signbit(*back->AsDouble()), std::signbit(*v.AsDouble())) << text;
    }
  }
}

// A number with neither point nor exponent is an integer as long as int64 holds it. Past that it
// becomes a double: 9223372036854775808 is exactly 2^63 and comes out with ".0", while
// -9223372036854775809 is rounded to -2^63. A number of 30 digits turns to exponent form, 22
// characters being shorter than 30.
TEST(JsonValue, ParseThenWriteGivesTheCompactForm) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {" { \"a\" : [ 1 , 2 ] , \"b\" : { } }\n", R"({"a":[1,2],"b":{}})"},
      {"0", "0"},
      {"-0", "0"},  // an integer: the sign of a zero integer is not kept
      {"-0.0", "-0.0"},
      {"1.0", "1.0"},
      {"1.50", "1.5"},
      {"1e2", "100.0"},
      {"1E+2", "100.0"},
      {"2.5e-3", "0.0025"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "9223372036854775808.0"},  // past int64: a double
      {"-9223372036854775809", "-9223372036854775808.0"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      {"0.1000000000000000055511151231257827", "0.1"},
      {"5e-324", "5e-324"},
      {R"("\u00e9\ud83d\ude00\/\"\\")", "\"\xC3\xA9\xF0\x9F\x98\x80/\\\"\\\\\""},
      {R"("a\ud800b")",
       "\"a\xEF\xBF\xBD"
       "b\""},                             // unpaired surrogate
      {"\"a\xFF\"", "\"a\xEF\xBF\xBD\""},  // read as U+FFFD, which is written as it is
      {R"("<\u2028>")", R"("\u003c\u2028\u003e")"},
      {R"({"k\u0000":"\u0000"})", R"({"k\u0000":"\u0000"})"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},  // the later value, at the first place
      {R"({"a":{"x":1},"a":[2]})", R"({"a":[2]})"},
      {R"([{},[],{"":""}])", R"([{},[],{"":""}])"},
      {std::string(64, '[') + std::string(64, ']'), std::string(64, '[') + std::string(64, ']')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reparsed(c.text), c.want) << c.text;
  }
}

// Repeats a piece of several characters, which the string constructor offers for a single
// character only. A count of zero or less gives an empty string.
std::string repeated(std::string_view s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

// The bounds come before the syntax where both are broken: 100000 open brackets are reported as
// too deep, not as unclosed, and a text of spaces one byte over the limit as too long, not as
// empty.
TEST(JsonValue, ParseFailuresSayWhy) {
  const struct {
    const char* name;
    std::string text;
    // A number too large for a double is refused, not turned into infinity, and one too small,
    // such as 1e-400, is refused as well and not rounded to zero. In 01 and 0x10 the 0 is already
    // a complete value, so the message blames the character after it.
    std::string want;
  } cases[] = {
      {"too deep", std::string(65, '[') + std::string(65, ']'),
       "json: nesting deeper than 64 levels"},
      {"too deep in objects", repeated(R"({"a":)", 65) + "1" + std::string(65, '}'),
       "json: nesting deeper than 64 levels"},
      {"too deep and unclosed", std::string(100000, '['), "json: nesting deeper than 64 levels"},
      {"too long", std::string(MaxBytes + 1, ' '),
       "json: text of 1048577 bytes is over the bound of 1048576"},
      {"empty", "", "unexpected end of JSON input"},
      {"trailing garbage", "{} x", "invalid character 'x' after top-level value"},
      {"two values", "1 2", "invalid character '2' after top-level value"},
      {"leading zero", "01", "invalid character '1' after top-level value"},
      {"point without digits", "1.",
       "invalid character ' ' after decimal point in numeric literal"},
      {"point first", ".5", "invalid character '.' looking for beginning of value"},
      {"plus sign", "+1", "invalid character '+' looking for beginning of value"},
      {"exponent without digits", "1e", "invalid character ' ' in exponent of numeric literal"},
      {"minus alone", "[-]", "invalid character ']' in numeric literal"},
      {"NaN", "NaN", "invalid character 'N' looking for beginning of value"},
      {"Infinity", "-Infinity", "invalid character 'I' in numeric literal"},
      {"hexadecimal", "0x10", "invalid character 'x' after top-level value"},
      {"beyond a double", "1e400", "json: number 1e400 is out of the range of a double"},
      {"beyond a double, negative", "[-1e309]",
       "json: number -1e309 is out of the range of a double"},
      {"too small for a double", "1e-400", "json: number 1e-400 is out of the range of a double"},
      {"long number cut in the message", "1" + std::string(400, '0'),
       "json: number 10000000000000000000000000000000... is out of the range of a double"},
      {"unclosed object", R"({"a":1)", "unexpected end of JSON input"},
      {"single quotes", "'a'", "invalid character '\\'' looking for beginning of value"},
      {"raw control in a string", "\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"trailing comma", "[1,]", "invalid character ']' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto parsed = Parse(c.text);
    // Comes first so that an input accepted by mistake is reported as such, apart from any
    // difference in the message.
    EXPECT_FALSE(parsed.ok()) << c.name;
    EXPECT_EQ(parsed.error(), c.want) << c.name;
  }
}

// Both limits are inclusive and belong to the single call. Only containers count as levels: [[1]]
// has two, so a depth of 1 refuses it and a depth of 2 accepts it.
TEST(JsonValue, ParseBoundsAreTheCallers) {
  EXPECT_TRUE(Parse(std::string(64, '[') + std::string(64, ']')).ok());
  EXPECT_EQ(Parse("[[1]]", {.maxDepth = 1}).error(), "json: nesting deeper than 1 levels");
  EXPECT_TRUE(Parse("[[1]]", {.maxDepth = 2}).ok());
  // The text is 10 bytes long, one over this bound; the same text passes below with a bound of 10.
  EXPECT_EQ(Parse(R"({"a":"bc"})", {.maxBytes = 9}).error(),
            "json: text of 10 bytes is over the bound of 9");
  EXPECT_TRUE(Parse(R"({"a":"bc"})", {.maxBytes = 10}).ok());
  // Deeper than the default of 64, which shows that a caller can raise the limit as well as lower
  // it.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_TRUE(Parse(deep, {.maxDepth = 1000}).ok());
}

// The spelling picks the kind: 5 is an integer, while 5.0 and 5e0 are doubles of the same value.
// Twenty nines do not fit into int64 and so become a double.
TEST(JsonValue, ParseKeepsIntegersAndDoublesApart) {
  const struct {
    std::string text;
    Value::Kind kind;
  } cases[] = {
      {"5", Value::Kind::integer},     {"-0", Value::Kind::integer},
      {"5.0", Value::Kind::real},      {"5e0", Value::Kind::real},
      {"-0.0", Value::Kind::real},     {"99999999999999999999", Value::Kind::real},
      {"true", Value::Kind::boolean},  {"null", Value::Kind::null},
      {R"("5")", Value::Kind::string}, {"[]", Value::Kind::array},
      {"{}", Value::Kind::object},
  };
  for (const auto& c : cases) {
    auto parsed = Parse(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed->Type(), c.kind) << c.text;
  }
  // The two spellings of minus zero part ways here: the double keeps its sign, whereas the integer
  // is plain 0.
  EXPECT_TRUE(std::signbit(*Parse("-0.0")->AsDouble()));
  EXPECT_EQ(Parse("-0")->AsInt(), 0);
}

// A Value is a Writable: the JSON writer takes it inside a document of its own.
TEST(JsonValue, IsAWritable) {
  // Binding the temporary to a const reference keeps it alive until the end of the test, so it can
  // still be written below. The base type also shows that the writer needs to know nothing about
  // Value.
  const platform::json::Writable& w = Value::Object({{"id", 1}, {"done", true}});
  platform::json::Writer out;
  out.BeginArray();
  // The value writes into an array already open in the writer. It has to count as one element
  // there, so that "after" gets its comma.
  ASSERT_TRUE(w.WriteTo(out).ok());
  out.String("after");
  out.EndArray();
  EXPECT_EQ(out.Text(), R"([{"id":1,"done":true},"after"])");
}

// What the guide shows: a value built and written, and a body read into one.
TEST(JsonValue, GuideExamples) {
  // [guide:value-build]
  Value task = Value::Object({
      {"id", 7},
      {"title", "write the <guide>"},
      {"done", false},
      {"weight", 1.0},
      {"tags", Value::Array({"docs", nullptr})},
  });
  task.Set("done", true);  // replaces the value where the member stands
  // The member "done" still stands third after Set replaced it, and the weight of 1.0 is written
  // with its point.
  EXPECT_EQ(Write(task).value(),
            R"({"id":7,"title":"write the \u003cguide\u003e","done":true,"weight":1.0,)"
            R"("tags":["docs",null]})");
  // [/guide:value-build]

  // [guide:value-parse]
  const std::string body = R"({"title":"x","priority":5,"done":true,"tags":["a"]})";
  // Sets a bound of 65536 bytes for this call; the depth limit, not named here, keeps its default.
  auto parsed = Parse(body, {.maxBytes = 64 << 10});  // the route's own body limit
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  // Points into parsed, so it may be used only while that result lives.
  const Value* priority = parsed->Find("priority");
  EXPECT_EQ(priority->AsInt(), 5);
  EXPECT_EQ(priority->AsString(), std::nullopt);  // a wrong kind gives none, never a guess
  EXPECT_EQ(parsed->Find("done")->AsBool(), true);
  // Follows two pointers without a test, which works because the body is known to hold "tags" as
  // an array; with other input either could be null.
  EXPECT_EQ(parsed->Find("tags")->AsArray()->size(), 1u);
  EXPECT_EQ(parsed->Find("missing"), nullptr);
  EXPECT_EQ(Parse("[1,]").error(), "invalid character ']' looking for beginning of value");
  // [/guide:value-parse]
}

}  // namespace
