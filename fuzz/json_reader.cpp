// The JSON reader and the user-record decoding, over arbitrary text, with a record shaped like
// the user-data service's answer. The properties are a differential between the syntax check
// and the decoding on RapidJSON: when the check accepts, decoding fails only for a value of
// the wrong kind, never for syntax; when it refuses, decoding fails with the check's own
// message and stores nothing. Every string decoded is valid UTF-8.
#include "fuzz/fuzz.h"
#include "platform/json/reader.h"

namespace {

namespace json = platform::json;
using fuzz::Require;

// The user lookup's record (src/lib/auth) field for field, written again here so that the
// target links the JSON reader alone, without the lookup and its outbound client.
struct ApiError {
  std::string type, parameter, message;
};

struct UserData {
  std::string userId, email, name, username, token, urlToken, avatar, language;
  std::vector<ApiError> errors;
};

json::Record apiErrorRecord(ApiError& e) {
  return {"apiError",
          {json::TextField("type", e.type), json::TextField("parameter", e.parameter),
           json::TextField("message", e.message)}};
}

json::Record userDataRecord(UserData& u) {
  return {"UserData",
          {json::TextField("id_user", u.userId), json::TextField("email", u.email),
           json::TextField("name", u.name), json::TextField("username", u.username),
           json::TextField("token", u.token), json::TextField("url_token", u.urlToken),
           json::TextField("avatar", u.avatar), json::TextField("language", u.language),
           json::ListField("errors", "apiError", u.errors, apiErrorRecord)}};
}

bool empty(const UserData& u) {
  return u.userId.empty() && u.email.empty() && u.name.empty() && u.username.empty() &&
         u.token.empty() && u.urlToken.empty() && u.avatar.empty() && u.language.empty() &&
         u.errors.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const auto checked = json::Check(text);
  UserData user;
  const auto decoded = json::Decode(text, userDataRecord(user));

  if (!checked) {
    Require(!decoded && decoded.error() == checked.error(),
            "refused text fails to decode with the check's message", decoded.error());
    Require(empty(user), "refused text stores nothing");
    return 0;
  }
  Require(decoded.ok() || decoded.error().rfind("json: cannot unmarshal ", 0) == 0,
          "checked text never fails to decode for syntax", decoded.error());
  for (const std::string* s : {&user.userId, &user.email, &user.name, &user.username, &user.token,
                               &user.urlToken, &user.avatar, &user.language}) {
    Require(fuzz::ValidUtf8(*s), "a decoded string is UTF-8");
  }
  for (const ApiError& e : user.errors) {
    Require(fuzz::ValidUtf8(e.type) && fuzz::ValidUtf8(e.parameter) && fuzz::ValidUtf8(e.message),
            "a decoded string is UTF-8");
  }
  return 0;
}
