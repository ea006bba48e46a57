/*
 * Checks the JSON writer, the syntax checker and the decoder by comparing exact text, so a single
 * changed byte in an output or a message fails a case. Most tests loop over a table of inputs and
 * wanted results and attach the input or a case name to a failure. The decoding tests build a
 * Record over a struct; its fields are tied to that struct's members, so Decode fills the struct
 * and the test then compares what it holds. A Record is therefore usable only while its struct
 * lives. Decoding has two stages, first a syntax check of the whole text and then the filling of
 * fields, which is why a syntax error leaves the struct untouched while a value of the wrong kind
 * spoils just its own place.
 */
#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/json/reader.h"

namespace {

using platform::json::BoolField;
using platform::json::Check;
using platform::json::Decode;
using platform::json::DoubleField;
using platform::json::IntegerField;
using platform::json::ListField;
using platform::json::Quote;
using platform::json::Record;
using platform::json::TextField;
using platform::json::WithPresent;
using platform::json::Writer;

TEST(JSONQuote, EscapingTable) {
  const struct {
    // Built by length where the input is a NUL, since a plain literal would end there. Some
    // literals are split after a \x escape because C++ takes every hex digit that follows into the
    // escape: "\xFFb" would be one escape, not the byte FF and a b.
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
    // A failed comparison prints just the two outputs; the trace adds the input, with unprintable
    // bytes made readable.
    SCOPED_TRACE(testing::PrintToString(c.in));
    // The quotes are added here so that the table shows the escaped body alone; the empty input
    // thus has to give the two characters "".
    EXPECT_EQ(Quote(c.in), "\"" + c.want + "\"");
  }
}

// Follows the writer's comma rule through each kind of neighbour: a comma stands before a value or
// key when a sibling came before it in the same container, never after an opening bracket, nor
// between a key and its value.
TEST(JsonWriter, CompactWithCommasBetweenSiblingsOnly) {
  Writer out;
  out.BeginObject();
  out.Key("a");
  out.String("x");
  out.Key("b");
  // An array as a member's value: the key just written takes the place of a separator, so no comma
  // comes before the bracket.
  out.BeginArray();
  out.String("1");
  out.Null();
  // An empty object and an empty array must still count as elements, or the value after them would
  // lose its comma: the text runs null,{},[],{ here.
  out.BeginObject();
  out.EndObject();
  out.BeginArray();
  out.EndArray();
  out.BeginObject();
  out.Key("<k>");
  out.Null();
  out.EndObject();
  out.EndArray();
  // Back in the outer object after the array closed, the writer must remember that members "a" and
  // "b" came before, hence the comma before "c".
  out.Key("c");
  out.Null();
  out.EndObject();
  EXPECT_EQ(out.Text(), R"({"a":"x","b":["1",null,{},[],{"\u003ck\u003e":null}],"c":null})");
}

TEST(JsonWriter, TopLevelValues) {
  // A writer that was given nothing holds empty text, not null or an empty object.
  Writer empty;
  EXPECT_EQ(empty.Text(), "");
  Writer string;
  string.String("a\tb");
  EXPECT_EQ(string.Text(), R"("a\tb")");
  // Closing an inner array has to restore the outer array's state. The first [] is an element, so
  // the second inner array gets a comma before it, while the null inside that one gets none.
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

// ---- Reader: syntax check ----

TEST(JsonCheck, AcceptsOneValueWithWhiteSpaceAround) {
  // The check looks at syntax alone: 1e400 passes although no double holds it, and so does an
  // integer of 30 digits, because range is judged when a field takes the number. The last row sits
  // right on the depth limit, 10000 open arrays; one more is refused in the failure table below.
  const std::vector<std::string> valid = {
      "{}",
      "[]",
      "null",
      "true",
      "false",
      R"("")",
      R"("a\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00")",
      "0",
      "-0",
      "7",
      "-12",
      "1.5",
      "1e5",
      "1E+5",
      "2.5e-3",
      "1e400",
      "123456789012345678901234567890",
      " \t\r\n{} \t\r\n",
      " 1 ",
      "1\n",
      R"({"a":[1,{"b":null},"c",true,false,-0.5e1],"d":{}})",
      R"([[],[[]],{"":""}])",
      "\"caf\xC3\xA9 \xFF\"",  // bytes outside UTF-8 are the decoder's business
      std::string(10000, '[') + std::string(10000, ']'),
  };
  for (const std::string& text : valid) {
    const auto checked = Check(text);
    // The text is cut to 60 bytes because the deepest row is 20000 bytes long.
    EXPECT_TRUE(checked.ok()) << testing::PrintToString(text.substr(0, 60)) << ": "
                              << checked.error();
  }
}

// The end of the text is reported in two ways. Inside a string or an open container, or before any
// value, it is "unexpected end". A number or literal cut short sees a space instead, so "1e+"
// complains about ' ' in the exponent.
TEST(JsonCheck, FailureNamesTheByteAndWhatWasExpected) {
  const struct {
    std::string name;
    std::string text;
    std::string want;
  } cases[] = {
      {"empty body", "", "unexpected end of JSON input"},
      {"white space only", " \n ", "unexpected end of JSON input"},
      {"truncated", R"({"id_user":"7")", "unexpected end of JSON input"},
      {"truncated string", R"({"id_user":"7)", "unexpected end of JSON input"},
      {"truncated array", "[1,", "unexpected end of JSON input"},
      // A number or literal at the end is finished as if a space followed.
      {"truncated literal", "nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"HTML page", "<html><body>502 Bad Gateway</body></html>",
       "invalid character '<' looking for beginning of value"},
      {"plain text", "Unauthorized", "invalid character 'U' looking for beginning of value"},
      {"after the value", R"({"id_user":"7"} x)", "invalid character 'x' after top-level value"},
      {"two values", "{}{}", "invalid character '{' after top-level value"},
      {"missing colon", R"({"a" 1})", "invalid character '1' after object key"},
      {"missing comma", R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"array comma", R"({"errors":[{} {}]})", "invalid character '{' after array element"},
      {"key not a string", "{1:2}",
       "invalid character '1' looking for beginning of object key string"},
      {"trailing comma", R"({"a":1,})",
       "invalid character '}' looking for beginning of object key string"},
      {"trailing comma in array", "[1,]", "invalid character ']' looking for beginning of value"},
      {"bad literal", R"({"a":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {"bad literal start", "nil", "invalid character 'i' in literal null (expecting 'u')"},
      {"control in string", "{\"a\":\"x\x01\"}", "invalid character '\\x01' in string literal"},
      {"line feed in string", "{\"a\":\"x\ny\"}", "invalid character '\\n' in string literal"},
      {"tab in string", "\"\t\"", "invalid character '\\t' in string literal"},
      {"bad escape", R"({"a":"\q"})", "invalid character 'q' in string escape code"},
      {"bad unicode escape", R"({"a":"\u12g4"})",
       "invalid character 'g' in \\u hexadecimal character escape"},
      {"bad number", R"({"a":-x})", "invalid character 'x' in numeric literal"},
      {"leading zero", "[01]", "invalid character '1' after array element"},
      {"bad fraction", "1.}", "invalid character '}' after decimal point in numeric literal"},
      {"bad exponent", "1e+", "invalid character ' ' in exponent of numeric literal"},
      {"plus sign", "+1", "invalid character '+' looking for beginning of value"},
      {"quote character", "'a'", "invalid character '\\'' looking for beginning of value"},
      {"backslash", "\\", "invalid character '\\\\' looking for beginning of value"},
      {"delete", "\x7f", "invalid character '\\x7f' looking for beginning of value"},
      {"byte above ASCII", "\xC3\xA9",
       "invalid character '\xC3\x83' looking for beginning of value"},
      {"byte that does not print", "\xA0{}",
       "invalid character '\\u00a0' looking for beginning of value"},
      {"soft hyphen", "\xAD", "invalid character '\\u00ad' looking for beginning of value"},
      {"C1 control", "\x85", "invalid character '\\u0085' looking for beginning of value"},
      {"too deep", std::string(10001, '['), "invalid character '[' exceeded max depth"},
  };
  for (const auto& c : cases) {
    const auto checked = Check(c.text);
    // Tested apart from the message, so that a text wrongly accepted is reported as such.
    EXPECT_FALSE(checked.ok()) << c.name;
    EXPECT_EQ(checked.error(), c.want) << c.name;
  }
}

// Regression: after a top-level number and white space the check stayed in the number's state
// and took further digits, a point or an exponent as part of it.
TEST(JsonCheck, NothingButWhiteSpaceAfterATopLevelNumber) {
  // The rows leave the number in each state it can end in: after plain digits ("12 e"), after a
  // lone zero ("0 0"), in the fraction ("1.5 2") and in the exponent ("1e5 1"). The last two rows,
  // a literal and a string, show that the same message follows other top-level values.
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"1 1", "invalid character '1' after top-level value"},
      {"1 .5", "invalid character '.' after top-level value"},
      {"12 e", "invalid character 'e' after top-level value"},
      {"12\nE5", "invalid character 'E' after top-level value"},
      {"0 0", "invalid character '0' after top-level value"},
      {"-3 4", "invalid character '4' after top-level value"},
      {"1.5 2", "invalid character '2' after top-level value"},
      {"1.5 e", "invalid character 'e' after top-level value"},
      {"1e5 1", "invalid character '1' after top-level value"},
      {"1e5\t-", "invalid character '-' after top-level value"},
      {"true 1", "invalid character '1' after top-level value"},
      {R"("a" 1)", "invalid character '1' after top-level value"},
  };
  for (const auto& c : cases) {
    // The error is read without asking for success first; an accepted text would show up as a
    // message that differs from the wanted one.
    EXPECT_EQ(Check(c.text).error(), c.want) << testing::PrintToString(c.text);
  }
}

// ---- Reader: record decoding ----

// Records shaped like the user-data answer, the reader's main use, so that the cases read as
// the answers they stand for.
struct apiError {
  // The members' order matters: the tables build errors by position, so {"t", "", "m"} means type,
  // empty parameter, message.
  std::string Type, Parameter, Message;
  bool operator==(const apiError&) const = default;
};

struct UserData {
  // All start empty, so a key that never came and a key sent as "" look the same in this struct.
  // The full-record case fills them by position, so reordering them changes what that case means.
  std::string UserId, Email, Name, Username, Token, UrlToken, Avatar, Language;
  std::vector<apiError> Errors;
  // Compares every member, the error list included, so a value stored in the wrong field fails a
  // case as surely as a missing one.
  bool operator==(const UserData&) const = default;
};

// Lets the test framework print both records member by member when a comparison fails, instead of
// raw bytes.
std::ostream& operator<<(std::ostream& os, const UserData& u) {
  os << "{" << u.UserId << "|" << u.Email << "|" << u.Name << "|" << u.Username << "|" << u.Token
     << "|" << u.UrlToken << "|" << u.Avatar << "|" << u.Language << "| errors:";
  for (const apiError& e : u.Errors)
    os << " {" << e.Type << "|" << e.Parameter << "|" << e.Message << "}";
  return os << "}";
}

// Describes one list item. ListField takes this function and calls it for the items of the list,
// so each item gets a record tied to its own storage. The name "apiError" opens the path in
// messages about an item's fields, as in apiError.errors.type.
Record apiErrorRecord(apiError& e) {
  return {"apiError",
          {TextField("type", e.Type), TextField("parameter", e.Parameter),
           TextField("message", e.Message)}};
}

// Maps the keys to the members of u. The second argument of ListField names the item type in
// messages: a value that is not a list is refused as "[]apiError", and an item that is not an
// object as "apiError".
Record userDataRecord(UserData& u) {
  return {"UserData",
          {TextField("id_user", u.UserId), TextField("email", u.Email), TextField("name", u.Name),
           TextField("username", u.Username), TextField("token", u.Token),
           TextField("url_token", u.UrlToken), TextField("avatar", u.Avatar),
           TextField("language", u.Language),
           ListField("errors", "apiError", u.Errors, apiErrorRecord)}};
}

// A record with the given text fields set and the others empty.
UserData record(std::initializer_list<std::pair<std::string UserData::*, std::string>> fields,
                std::vector<apiError> errors = {}) {
  UserData u;
  // Each pair holds a pointer to a member and the text for it, so a case names only the fields it
  // expects to be set.
  for (const auto& [member, value] : fields) u.*member = value;
  // The difference between no list and a list of one blank item lies here: record({}) keeps Errors
  // empty, while record({}, {{}}) gives it one error with three empty texts.
  u.Errors = std::move(errors);
  return u;
}

// Null acts by field kind: a text stays as it was, a list is emptied, and a null item still takes
// a place in its list as a blank error. Keys match regardless of case, with two folds beyond
// ASCII: the Kelvin sign U+212A for k and the long s U+017F for s. An accented Á does not match a,
// so that key is skipped as unknown.
TEST(JsonDecode, FillsTheRecord) {
  const struct {
    std::string name;
    std::string text;
    UserData want;
  } cases[] = {
      {"full record",
       R"({"id_user":"7","email":"a@x","name":"Ana","username":"ana","token":"t1",
           "url_token":"t2","avatar":"a.png","language":"pt","errors":[]})",
       UserData{"7", "a@x", "Ana", "ana", "t1", "t2", "a.png", "pt", {}}},
      {"empty object", "{}", record({})},
      {"null", " \r\n\tnull \n", record({})},
      {"errors null", R"({"username":"ana","errors":null})",
       record({{&UserData::Username, "ana"}})},
      {"text null", R"({"username":null,"name":"x"})", record({{&UserData::Name, "x"}})},
      {"upper-case key", R"({"ID_USER":"8","UserName":"bo"})",
       record({{&UserData::UserId, "8"}, {&UserData::Username, "bo"}})},
      {"Kelvin sign matches k",
       "{\"to\xE2\x84\xAA"
       "en\":\"t\"}",
       record({{&UserData::Token, "t"}})},
      {"long s matches s",
       "{\"u\xC5\xBF"
       "ername\":\"u\"}",
       record({{&UserData::Username, "u"}})},
      {"no other folding", "{\"n\xC3\x81me\":\"x\"}", record({})},
      {"unknown keys skipped",
       R"({"nick":{"a":[1,{"b":null}],"c":true},"username":"ana","x":1e400})",
       record({{&UserData::Username, "ana"}})},
      {"escapes decoded", R"({"name":"Jo\u00e3o \ud83d\ude00 \"q\" \\ \/ \n"})",
       record({{&UserData::Name, "Jo\xC3\xA3o \xF0\x9F\x98\x80 \"q\" \\ / \n"}})},
      {"escaped NUL kept", R"({"name":"a\u0000b"})",
       record({{&UserData::Name, std::string("a\0b", 3)}})},
      {"unpaired surrogates", R"({"name":"a\ud800b\udc00c\ud800\u0041"})",
       record({{&UserData::Name,
                "a\xEF\xBF\xBD"
                "b\xEF\xBF\xBD"
                "c\xEF\xBF\xBD"
                "A"}})},
      {"bytes outside UTF-8",
       "{\"name\":\"a\xFF"
       "b\xC3\"}",
       record({{&UserData::Name,
                "a\xEF\xBF\xBD"
                "b\xEF\xBF\xBD"}})},
      {"escaped key", R"({"na\u006de":"x"})", record({{&UserData::Name, "x"}})},
      {"deep unknown value", R"({"x":)" + std::string(9999, '[') + std::string(9999, ']') + "}",
       record({})},
      {"later key wins", R"({"name":"a","NAME":"b"})", record({{&UserData::Name, "b"}})},

      {"errors with an item", R"({"id_user":"7","errors":[{"type":"t","message":"m"}]})",
       record({{&UserData::UserId, "7"}}, {{"t", "", "m"}})},
      {"errors with a null item", R"({"errors":[null]})", record({}, {{}})},
      {"errors with an empty item", R"({"errors":[{}]})", record({}, {{}})},
      {"errors items in order",
       R"({"errors":[{"type":"a","parameter":"p","message":"m"},null,{"TYPE":"b","x":[{}]}]})",
       record({}, {{"a", "p", "m"}, {}, {"b", "", ""}})},
      {"later errors replace earlier ones", R"({"errors":[{},{}],"Errors":[{"type":"c"}]})",
       record({}, {{"c", "", ""}})},
      {"a later null errors empties the list", R"({"errors":[{}],"errors":null})", record({})},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so a member that the text does not mention is compared as empty and
    // nothing is carried over from the case before.
    UserData got;
    // The temporary Record lasts until the call ends and stores into got, which is then compared
    // directly.
    const auto decoded = Decode(c.text, userDataRecord(got));
    EXPECT_TRUE(decoded.ok()) << c.name << ": " << decoded.error();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The message names the record type that directly holds the value, then the path of keys from the
// top: a bad "type" inside an error is apiError.errors.type. Keys are spelled as the record
// declares them, so "Avatar" is reported as avatar. For text and list fields only the value's kind
// is named, which keeps its content, such as answer-secret-1, out of the message.
TEST(JsonDecode, FirstValueOfTheWrongKindIsTheFailure) {
  const struct {
    std::string name;
    std::string text;
    // First means first in the text, not first in the record: with email before id_user in the
    // input, email is reported although the record lists id_user earlier. The syntax row shows
    // that a text cut short fails before any kind is looked at.
    std::string want;
  } cases[] = {
      {"number for id_user", R"({"id_user":7})",
       "json: cannot unmarshal number into field UserData.id_user of type string"},
      {"first wrong kind wins", R"({"name":"a","email":true,"id_user":7,"errors":[]})",
       "json: cannot unmarshal bool into field UserData.email of type string"},
      {"object for a text", R"({"token":{"v":"answer-secret-1"}})",
       "json: cannot unmarshal object into field UserData.token of type string"},
      {"array for a text", R"({"url_token":["answer-secret-2"]})",
       "json: cannot unmarshal array into field UserData.url_token of type string"},
      {"key in another case", R"({"Avatar":false})",
       "json: cannot unmarshal bool into field UserData.avatar of type string"},
      {"errors not a list", R"({"errors":"none"})",
       "json: cannot unmarshal string into field UserData.errors of type []apiError"},
      {"errors an object", R"({"errors":{}})",
       "json: cannot unmarshal object into field UserData.errors of type []apiError"},
      {"errors item not an object", R"({"errors":[3]})",
       "json: cannot unmarshal number into field UserData.errors of type apiError"},
      {"errors item a list", R"({"errors":[[]]})",
       "json: cannot unmarshal array into field UserData.errors of type apiError"},
      {"errors item field", R"({"errors":[{"type":5}]})",
       "json: cannot unmarshal number into field apiError.errors.type of type string"},
      {"array at the top", R"([{"id_user":"7"}])",
       "json: cannot unmarshal array into value of type UserData"},
      {"string at the top", R"("answer-secret-1")",
       "json: cannot unmarshal string into value of type UserData"},
      {"number at the top", "7", "json: cannot unmarshal number into value of type UserData"},
      {"bool at the top", "false", "json: cannot unmarshal bool into value of type UserData"},
      {"syntax beats kind", R"({"id_user":7,"name":"x")", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    UserData got;
    EXPECT_EQ(Decode(c.text, userDataRecord(got)).error(), c.want) << c.name;
  }
}

// The first failure is kept as the result while decoding goes on, so a caller that ignores the
// error still gets the fields that did fit.
TEST(JsonDecode, AfterAWrongKindTheRestIsStillRead) {
  UserData got;
  const auto decoded =
      Decode(R"({"email":true,"name":"Ana","id_user":7,"errors":[{"type":"t"},5],"language":"pt"})",
             userDataRecord(got));
  EXPECT_EQ(decoded.error(),
            "json: cannot unmarshal bool into field UserData.email of type string");
  // Email and UserId stay empty because their values were refused. The refused 5 in the list still
  // adds an item, so Errors holds two entries, the second blank.
  EXPECT_EQ(got,
            record({{&UserData::Name, "Ana"}, {&UserData::Language, "pt"}}, {{"t", "", ""}, {}}));
}

// The object itself is complete and only the x behind it is wrong. Storing while checking would
// already have changed the name by the time that byte was reached.
TEST(JsonDecode, NothingIsStoredWhenTheCheckFails) {
  // Starts with a value, so that an untouched record can be told from one that was cleared.
  UserData got = record({{&UserData::Name, "before"}});
  const auto decoded = Decode(R"({"name":"after","errors":[{}]} x)", userDataRecord(got));
  EXPECT_EQ(decoded.error(), "invalid character 'x' after top-level value");
  EXPECT_EQ(got, record({{&UserData::Name, "before"}}));
}

// Two fields that differ only in case. The key "A" must reach the second field although "a" is
// declared first and matches when case is ignored; taking the first such match would put both
// values into lower.
TEST(JsonDecode, ExactKeyBeatsTheFirstKeyEqualButForCase) {
  struct Pair {
    std::string lower, upper;
  };
  const struct {
    std::string text;
    std::string wantLower, wantUpper;
  } cases[] = {
      {R"({"a":"1"})", "1", ""},
      {R"({"A":"1"})", "", "1"},
      {R"({"A":"1","a":"2"})", "2", "1"},
  };
  for (const auto& c : cases) {
    Pair got;
    // Made inside the loop because its fields are tied to this round's got.
    const Record fields{"pair", {TextField("a", got.lower), TextField("A", got.upper)}};
    EXPECT_TRUE(Decode(c.text, fields).ok()) << c.text;
    EXPECT_EQ(got.lower, c.wantLower) << c.text;
    EXPECT_EQ(got.upper, c.wantUpper) << c.text;
  }
}

// Lists inside list items: a message names the innermost record's type and every key on the way.
struct Member {
  // The innermost of three levels: a league holds teams and a team holds members, each described
  // by a record function of its own.
  std::string name;
};
struct Team {
  std::string title;
  std::vector<Member> members;
};
struct League {
  std::vector<Team> teams;
};
Record memberRecord(Member& m) { return {"member", {TextField("name", m.name)}}; }
// Hands memberRecord to the inner list, which is how decoding goes down a level: the list of teams
// asks this function for each team's record, and that record in turn asks for each member's.
Record teamRecord(Team& t) {
  return {"team",
          {TextField("title", t.title), ListField("members", "member", t.members, memberRecord)}};
}
Record leagueRecord(League& l) {
  return {"league", {ListField("teams", "team", l.teams, teamRecord)}};
}

// Checks first that values land at the right depth, then that failures at each depth name the
// right place.
TEST(JsonDecode, NestedListsFillAndNameTheirPlace) {
  League got;
  ASSERT_TRUE(Decode(R"({"teams":[{"title":"a","members":[{"name":"x"},{"name":"y"}]},
                                  {"title":"b","members":null}]})",
                     leagueRecord(got))
                  .ok());
  // Stops the test here when the size is wrong, since the lines below index into the vector.
  ASSERT_EQ(got.teams.size(), 2u);
  EXPECT_EQ(got.teams[0].title, "a");
  ASSERT_EQ(got.teams[0].members.size(), 2u);
  EXPECT_EQ(got.teams[0].members[1].name, "y");
  EXPECT_EQ(got.teams[1].title, "b");
  // The second team's members are null, which counts as an empty list and not as a failure.
  EXPECT_TRUE(got.teams[1].members.empty());

  // How far the decoder got decides the leading type. A bad name belongs to a member, so the
  // message starts with member and the path is teams.members.name. An item that is itself wrong
  // never becomes a member, so its message starts with team, and so does the one for a list that
  // is no list.
  const struct {
    std::string text;
    std::string want;
  } failures[] = {
      {R"({"teams":[{"members":[{"name":1}]}]})",
       "json: cannot unmarshal number into field member.teams.members.name of type string"},
      {R"({"teams":[{"members":[true]}]})",
       "json: cannot unmarshal bool into field team.teams.members of type member"},
      {R"({"teams":[{"members":"x"}]})",
       "json: cannot unmarshal string into field team.teams.members of type []member"},
  };
  for (const auto& c : failures) {
    League l;
    EXPECT_EQ(Decode(c.text, leagueRecord(l)).error(), c.want) << c.text;
  }
}

// What the writer writes, the reader reads back unchanged.
TEST(JsonDecode, ReadsBackWhatTheWriterWrites) {
  const std::vector<std::string> texts = {
      "",
      "plain",
      "\"quoted\" \\ /",
      "\n\r\t\b\f",
      std::string("\0\x01\x1f", 3),
      "<b>&amp;</b>",
      "Conex\xC3\xA3o",
      "\xE2\x80\xA8\xE2\x80\xA9",
      "\xF0\x9F\x98\x80",
      "\xEF\xBF\xBD",
  };
  for (const std::string& text : texts) {
    Writer out;
    out.BeginObject();
    // Has to be a key that userDataRecord knows; an unknown key would be skipped and Name would
    // stay empty.
    out.Key("name");
    out.String(text);
    out.EndObject();
    UserData got;
    EXPECT_TRUE(Decode(out.Text(), userDataRecord(got)).ok()) << out.Text();
    EXPECT_EQ(got.Name, text) << out.Text();
  }
}

// ---- Reader: records with numbers and booleans ----

// [guide:record-numbers]
// A record with a field of each scalar kind, and flags that tell whether title and priority came.
struct Task {
  // The starting values are chosen to show a write: a title sent as "" or an id sent as 0 differs
  // from "-" and -1, whereas empty and zero defaults would hide it.
  std::string title = "-";
  std::int64_t priority = -1, id = -1;
  double weight = -1;
  // The flags answer what the fields cannot, whether a key came with a value that was accepted.
  // The other fields have none, so for them an absent key and the starting value look alike.
  bool done = false, hasPriority = false, hasTitle = false;
  bool operator==(const Task&) const = default;
};

// WithPresent wraps a field and sets its flag when a value is stored, so null or a refused value
// leaves it false. The bounds of priority are inclusive, 1 and 10 both fit; id has none and takes
// the whole range of int64.
Record taskRecord(Task& t) {
  return {"Task",
          {WithPresent(TextField("title", t.title), t.hasTitle),
           WithPresent(IntegerField("priority", t.priority, 1, 10), t.hasPriority),
           IntegerField("id", t.id), DoubleField("weight", t.weight), BoolField("done", t.done)}};
}
// [/guide:record-numbers]

std::ostream& operator<<(std::ostream& os, const Task& t) {
  // Prints the flags as well, since two tasks can differ in nothing else.
  return os << "{" << t.title << "|" << t.priority << "|" << t.id << "|" << t.weight << "|"
            << t.done << "|" << t.hasPriority << "|" << t.hasTitle << "}";
}

// A Task with the given changes from a fresh one.
template <class F>
Task task(F change) {
  // Starts from the defaults, so each case states only what decoding should have changed and the
  // rest is checked to be untouched.
  Task t;
  change(t);
  return t;
}

// Null is accepted but changes nothing, neither the field nor its flag, while an empty title does
// set the flag. The row with the int64 ends also sends 9223372036854775807 to a double, which
// cannot hold it exactly: the text and the literal in the wanted value both round to 2^63, so they
// compare equal.
TEST(JsonDecode, NumbersAndBooleansFillTheirFields) {
  const struct {
    std::string name;
    std::string text;
    Task want;
  } cases[] = {
      {"every kind", R"({"title":"x","priority":5,"done":true,"id":-7,"weight":0.25})",
       task([](Task& t) {
         t.title = "x", t.priority = 5, t.done = true, t.id = -7, t.weight = 0.25;
         // Only these two fields have flags; id, weight and done came too but leave no such mark.
         t.hasPriority = t.hasTitle = true;
       })},
      {"nothing came", "{}", Task{}},
      {"null leaves the field and its flag", R"({"priority":null,"title":null,"done":null})",
       Task{}},
      {"bounds are inclusive", R"({"priority":10})",
       task([](Task& t) { t.priority = 10, t.hasPriority = true; })},
      {"least bound", R"({"priority":1})",
       task([](Task& t) { t.priority = 1, t.hasPriority = true; })},
      {"int64 ends", R"({"id":-9223372036854775808,"weight":9223372036854775807})",
       task([](Task& t) { t.id = INT64_MIN, t.weight = 9223372036854775807.0; })},
      {"minus zero is 0", R"({"id":-0})", task([](Task& t) { t.id = 0; })},
      {"an integer fills a double", R"({"weight":3})", task([](Task& t) { t.weight = 3; })},
      {"exponent in a double", R"({"weight":-2.5E-3})", task([](Task& t) { t.weight = -0.0025; })},
      {"false", R"({"done":false})", Task{}},
      {"key in another case", R"({"PRIORITY":2,"Done":true})",
       task([](Task& t) { t.priority = 2, t.hasPriority = true, t.done = true; })},
      {"later key wins", R"({"id":1,"id":2})", task([](Task& t) { t.id = 2; })},
      {"empty title still came", R"({"title":""})",
       task([](Task& t) { t.title = "", t.hasTitle = true; })},
  };
  for (const auto& c : cases) {
    Task got;
    const auto decoded = Decode(c.text, taskRecord(got));
    // Checked before the fields, so that a refusal shows its message and not merely a task with
    // missing values.
    EXPECT_TRUE(decoded.ok()) << c.name << ": " << decoded.error();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// A number that a numeric field cannot take is quoted as it was written, so 5.0 and 1e2 appear
// unchanged, and it is cut after 32 characters with "..." behind it. Other kinds are only named.
// An integer field wants plain digits: 5.0 and 1e2 are refused although their values are whole.
TEST(JsonDecode, NumberFieldsNameTheFieldAndWhatTheyTake) {
  const struct {
    std::string name;
    std::string text;
    // The part "between 1 and 10" belongs to the type and appears only for a field with bounds,
    // also when the value is not a number at all.
    std::string want;
  } cases[] = {
      {"string for an integer", R"({"priority":"5"})",
       "json: cannot unmarshal string into field Task.priority of type int64 between 1 and 10"},
      {"over the bound", R"({"priority":11})",
       "json: cannot unmarshal number 11 into field Task.priority of type int64 between 1 and "
       "10"},
      {"under the bound", R"({"priority":0})",
       "json: cannot unmarshal number 0 into field Task.priority of type int64 between 1 and 10"},
      {"fraction for an integer", R"({"id":1.5})",
       "json: cannot unmarshal number 1.5 into field Task.id of type int64"},
      {"integral fraction for an integer", R"({"id":5.0})",
       "json: cannot unmarshal number 5.0 into field Task.id of type int64"},
      {"exponent for an integer", R"({"id":1e2})",
       "json: cannot unmarshal number 1e2 into field Task.id of type int64"},
      {"past int64", R"({"id":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Task.id of type int64"},
      {"long number cut", R"({"id":)" + std::string(40, '9') + "}",
       "json: cannot unmarshal number " + std::string(32, '9') +
           "... into field Task.id of type int64"},
      {"bool for an integer", R"({"id":true})",
       "json: cannot unmarshal bool into field Task.id of type int64"},
      {"beyond a double", R"({"weight":1e400})",
       "json: cannot unmarshal number 1e400 into field Task.weight of type double"},
      {"array for a double", R"({"weight":[1]})",
       "json: cannot unmarshal array into field Task.weight of type double"},
      {"number for a bool", R"({"done":1})",
       "json: cannot unmarshal number into field Task.done of type bool"},
      {"string for a bool", R"({"done":"true"})",
       "json: cannot unmarshal string into field Task.done of type bool"},
      {"number for a text", R"({"title":5})",
       "json: cannot unmarshal number into field Task.title of type string"},
  };
  for (const auto& c : cases) {
    Task got;
    EXPECT_EQ(Decode(c.text, taskRecord(got)).error(), c.want) << c.name;
  }
}

// Three of the five values are refused: 99 by the bound, 7 and "x" by kind. Only the first is
// reported, yet id and done, which come in between, are stored.
TEST(JsonDecode, ARefusedValueLeavesItsFieldAndFlag) {
  Task got;
  const auto decoded =
      Decode(R"({"priority":99,"title":7,"id":3,"done":true,"weight":"x"})", taskRecord(got));
  EXPECT_EQ(decoded.error(),
            "json: cannot unmarshal number 99 into field Task.priority of type int64 between 1 "
            "and 10");
  // Priority, title and weight must still hold -1, "-" and -1, and both flags must be false: a
  // flag set before the value is judged would fail here.
  EXPECT_EQ(got, task([](Task& t) { t.id = 3, t.done = true; }));
}

// Puts numbers in skipped values, in list items and after both, so that a decoder losing its place
// would store the wrong one. The 1, 2 and 3 under "skip" and the 5 under "y" must reach no field,
// and the 7 must still reach after.
TEST(JsonDecode, NumbersInListItemsAndSkippedValuesKeepTheirPlaces) {
  struct Item {
    std::int64_t n = 0;
  };
  struct Doc {
    double before = 0, after = 0;
    std::vector<Item> items;
  };
  Doc got;
  // The lambda captures nothing, so the plus sign can turn it into a plain function pointer, the
  // same form in which the named record functions are passed.
  const Record record{"Doc",
                      {DoubleField("before", got.before), DoubleField("after", got.after),
                       ListField(
                           "items", "Item", got.items, +[](Item& i) -> Record {
                             // The braces alone have no type, so the lambda has to state that it
                             // returns a Record.
                             return {"Item", {IntegerField("n", i.n)}};
                           })}};
  // Ends the test on a failure, as the checks below assume that both items exist.
  ASSERT_TRUE(
      Decode(R"({"before":1.5,"skip":[1,2,{"x":3}],"items":[{"n":4},{"y":5,"n":6}],"after":7})",
             record)
          .ok());
  EXPECT_EQ(got.before, 1.5);
  EXPECT_EQ(got.after, 7);
  ASSERT_EQ(got.items.size(), 2u);
  EXPECT_EQ(got.items[0].n, 4);
  EXPECT_EQ(got.items[1].n, 6);
}

}  // namespace
