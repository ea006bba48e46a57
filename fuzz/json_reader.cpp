// The JSON reader and the user-record decoding, over arbitrary text, with a record shaped like
// the user-data service's answer. The properties are a differential between the syntax check
// and the decoding on RapidJSON: when the check accepts, decoding fails only for a value of
// the wrong kind, never for syntax; when it refuses, decoding fails with the check's own
// message and stores nothing. Every string decoded is valid UTF-8. The value reader refuses what
// the check refuses, fails a checked text only for its bounds or a number beyond a double, and
// what it reads round-trips: written, read again and written again, it is the same value and
// the same text.
#include "fuzz/fuzz.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"
#include "src/lib/auth/auth.h"

namespace {

namespace json = platform::json;
using fuzz::Require;

using src::lib::auth::UserData;
using src::lib::auth::UserDataRecord;

bool empty(const UserData& u) {
  return u.UserId.empty() && u.Email.empty() && u.Name.empty() && u.Username.empty() &&
         u.Token.empty() && u.UrlToken.empty() && u.Avatar.empty() && u.Language.empty() &&
         u.Errors.empty();
}

// Parse, then Write, then Parse and Write again.
void checkRoundTrip(std::string_view text, bool checked) {
  const auto parsed = json::Parse(text);
  if (!checked) {
    Require(!parsed, "the value reader refuses what the check refuses");
    return;
  }
  if (!parsed) {
    Require(parsed.error().rfind("json: nesting deeper than ", 0) == 0 ||
                parsed.error().rfind("json: number ", 0) == 0,
            "a checked text fails to parse only for depth or a number", parsed.error());
    return;
  }
  const auto written = json::Write(*parsed);
  Require(written.ok(), "a parsed value writes", written.error());
  Require(json::Check(*written).ok(), "a written value is JSON", *written);
  const auto again = json::Parse(*written, {.maxBytes = written->size()});
  Require(again.ok(), "a written value parses", again.error());
  Require(*again == *parsed, "Parse, Write, Parse gives the same value", *written);
  const auto rewritten = json::Write(*again);
  Require(rewritten.ok() && *rewritten == *written, "writing it again gives the same text",
          *written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const auto checked = json::Check(text);
  UserData user;
  const auto decoded = json::Decode(text, UserDataRecord(user));
  checkRoundTrip(text, checked.ok());

  if (!checked) {
    Require(!decoded && decoded.error() == checked.error(),
            "refused text fails to decode with the check's message", decoded.error());
    Require(empty(user), "refused text stores nothing");
    return 0;
  }
  Require(decoded.ok() || decoded.error().rfind("json: cannot unmarshal ", 0) == 0,
          "checked text never fails to decode for syntax", decoded.error());
  for (const std::string* s : {&user.UserId, &user.Email, &user.Name, &user.Username, &user.Token,
                               &user.UrlToken, &user.Avatar, &user.Language}) {
    Require(fuzz::ValidUtf8(*s), "a decoded string is UTF-8");
  }
  for (const auto& e : user.Errors) {
    Require(fuzz::ValidUtf8(e.Type) && fuzz::ValidUtf8(e.Parameter) && fuzz::ValidUtf8(e.Message),
            "a decoded string is UTF-8");
  }
  return 0;
}
