#include "src/lib/auth/auth.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <array>
#include <cstddef>
#include <map>
#include <string_view>
#include <vector>

#include "platform/log/log.h"
#include "src/lib/curl/curl.h"

namespace src::lib::auth {

namespace {

ServiceConfig serviceConfig;

std::pair<std::optional<curl::Request>, std::string> curlRequest(
    const platform::http::Request& request) {
  std::string authToken = request.headers.Get("Auth");
  if (authToken.empty()) return {std::nullopt, "No auth token found in http request"};
  curl::Request out;
  out.Url = serviceConfig.Endpoint;
  out.Method = "POST";
  out.Headers = std::map<std::string, std::string>{{"Auth", std::move(authToken)}};
  return {std::move(out), ""};
}

// --- Syntax check ---

// The byte `c` as a decoder message names it: 'x', '\n', '\x01', '\u00a0'. A byte above 0x7F
// stands for the code point of the same number.
std::string quoteChar(unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  static constexpr std::string_view controls = "\a\b\f\n\r\t\v", letters = "abfnrtv";
  if (c == '\'' || c == '\\') return std::string("'\\") + static_cast<char>(c) + "'";
  if (const std::size_t i = controls.find(static_cast<char>(c)); i != std::string_view::npos) {
    return std::string("'\\") + letters[i] + "'";
  }
  if (c < 0x20 || c == 0x7F) return std::string("'\\x") + hex[c >> 4] + hex[c & 0xF] + "'";
  if (c < 0x80) return std::string("'") + static_cast<char>(c) + "'";
  // Latin-1: the C1 controls, the no-break space and the soft hyphen do not print.
  if (c <= 0xA0 || c == 0xAD) return std::string("'\\u00") + hex[c >> 4] + hex[c & 0xF] + "'";
  return std::string("'") + static_cast<char>(0xC0 | c >> 6) +
         static_cast<char>(0x80 | (c & 0x3F)) + "'";
}

// Checks that a body is exactly one JSON value with only white space around it. It runs as a
// state machine over the bytes, so that a failure can name the byte and what was expected
// there ("invalid character '<' looking for beginning of value").
class syntaxChecker {
 public:
  // "" when `body` is valid, else the failure's message.
  static std::string Check(std::string_view body) {
    syntaxChecker checker;
    for (const char c : body) {
      if (!(checker.*checker.step_)(static_cast<unsigned char>(c))) return checker.err_;
    }
    // A number or literal only ends at the next byte: give it one white space to finish.
    if (!checker.endTop_ && !(checker.*checker.step_)(' ')) return checker.err_;
    return checker.endTop_ ? "" : "unexpected end of JSON input";
  }

 private:
  using stepFn = bool (syntaxChecker::*)(unsigned char c);
  enum class container : char { objectKey, objectValue, arrayValue };
  static constexpr std::size_t maxDepth = 10000;

  static bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  static bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
  static bool isHex(unsigned char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  bool fail(unsigned char c, std::string_view context) {
    err_ = "invalid character " + quoteChar(c) + " ";
    err_ += context;
    return false;
  }

  bool to(stepFn next) {
    step_ = next;
    return true;
  }

  bool push(unsigned char c, container kind, stepFn next) {
    stack_.push_back(kind);
    if (stack_.size() > maxDepth) return fail(c, "exceeded max depth");
    return to(next);
  }

  bool pop() {
    stack_.pop_back();
    if (stack_.empty()) endTop_ = true;
    return to(stack_.empty() ? &syntaxChecker::endTop : &syntaxChecker::endValue);
  }

  bool beginLiteral(std::string_view word) {
    literal_ = word;
    matched_ = 1;
    return to(&syntaxChecker::inLiteral);
  }

  bool beginValue(unsigned char c) {
    if (isSpace(c)) return true;
    switch (c) {
      case '{':
        return push(c, container::objectKey, &syntaxChecker::beginStringOrEmpty);
      case '[':
        return push(c, container::arrayValue, &syntaxChecker::beginValueOrEmpty);
      case '"':
        return to(&syntaxChecker::inString);
      case '-':
        return to(&syntaxChecker::negative);
      case '0':
        return to(&syntaxChecker::zero);
      case 't':
        return beginLiteral("true");
      case 'f':
        return beginLiteral("false");
      case 'n':
        return beginLiteral("null");
      default:
        break;
    }
    if (isDigit(c)) return to(&syntaxChecker::integer);
    return fail(c, "looking for beginning of value");
  }

  bool beginValueOrEmpty(unsigned char c) {
    if (isSpace(c)) return true;
    if (c == ']') return endValue(c);
    return beginValue(c);
  }

  bool beginStringOrEmpty(unsigned char c) {
    if (isSpace(c)) return true;
    if (c == '}') {
      stack_.back() = container::objectValue;
      return endValue(c);
    }
    return beginString(c);
  }

  bool beginString(unsigned char c) {
    if (isSpace(c)) return true;
    if (c == '"') return to(&syntaxChecker::inString);
    return fail(c, "looking for beginning of object key string");
  }

  // After a value: what the enclosing object or array allows next.
  bool endValue(unsigned char c) {
    if (stack_.empty()) {
      endTop_ = true;
      return endTop(c);
    }
    if (isSpace(c)) return to(&syntaxChecker::endValue);
    switch (stack_.back()) {
      case container::objectKey:
        if (c != ':') return fail(c, "after object key");
        stack_.back() = container::objectValue;
        return to(&syntaxChecker::beginValue);
      case container::objectValue:
        if (c == ',') {
          stack_.back() = container::objectKey;
          return to(&syntaxChecker::beginString);
        }
        if (c == '}') return pop();
        return fail(c, "after object key:value pair");
      case container::arrayValue:
        if (c == ',') return to(&syntaxChecker::beginValue);
        if (c == ']') return pop();
        return fail(c, "after array element");
    }
    return false;
  }

  bool endTop(unsigned char c) { return isSpace(c) || fail(c, "after top-level value"); }

  bool inString(unsigned char c) {
    if (c == '"') return to(&syntaxChecker::endValue);
    if (c == '\\') return to(&syntaxChecker::inStringEscape);
    if (c < 0x20) return fail(c, "in string literal");
    return true;
  }

  bool inStringEscape(unsigned char c) {
    if (std::string_view(R"(bfnrt\/")").find(static_cast<char>(c)) != std::string_view::npos) {
      return to(&syntaxChecker::inString);
    }
    if (c == 'u') {
      hexDigits_ = 0;
      return to(&syntaxChecker::inUnicodeEscape);
    }
    return fail(c, "in string escape code");
  }

  bool inUnicodeEscape(unsigned char c) {
    if (!isHex(c)) return fail(c, R"(in \u hexadecimal character escape)");
    return ++hexDigits_ < 4 || to(&syntaxChecker::inString);
  }

  bool inLiteral(unsigned char c) {
    if (c != static_cast<unsigned char>(literal_[matched_])) {
      std::string context = "in literal " + std::string(literal_) + " (expecting '";
      return fail(c, context + literal_[matched_] + "')");
    }
    return ++matched_ < literal_.size() || to(&syntaxChecker::endValue);
  }

  bool negative(unsigned char c) {
    if (c == '0') return to(&syntaxChecker::zero);
    if (isDigit(c)) return to(&syntaxChecker::integer);
    return fail(c, "in numeric literal");
  }

  bool integer(unsigned char c) { return isDigit(c) || zero(c); }

  // After the integer part of a number.
  bool zero(unsigned char c) {
    if (c == '.') return to(&syntaxChecker::dot);
    if (c == 'e' || c == 'E') return to(&syntaxChecker::exponentMark);
    return endValue(c);
  }

  bool dot(unsigned char c) {
    if (isDigit(c)) return to(&syntaxChecker::fraction);
    return fail(c, "after decimal point in numeric literal");
  }

  bool fraction(unsigned char c) {
    if (isDigit(c)) return true;
    if (c == 'e' || c == 'E') return to(&syntaxChecker::exponentMark);
    return endValue(c);
  }

  bool exponentMark(unsigned char c) {
    if (c == '+' || c == '-') return to(&syntaxChecker::exponentSign);
    return exponentSign(c);
  }

  bool exponentSign(unsigned char c) {
    if (isDigit(c)) return to(&syntaxChecker::exponent);
    return fail(c, "in exponent of numeric literal");
  }

  bool exponent(unsigned char c) { return isDigit(c) || endValue(c); }

  stepFn step_ = &syntaxChecker::beginValue;
  std::vector<container> stack_;
  bool endTop_ = false;
  std::string err_;
  std::string_view literal_;
  std::size_t matched_ = 0;
  int hexDigits_ = 0;
};

// --- Decoding ---

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The UTF-16 code unit of the \u escape at the start of `s`, or -1 when none starts there.
long unicodeEscape(std::string_view s) {
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  long unit = 0;
  for (const char c : s.substr(2, 4)) unit = unit << 4 | hexValue(c);
  return unit;
}

// A copy of a valid body that RapidJSON reads the way the answer's rules want. Its reader
// refuses numbers beyond the range of a double and unpaired surrogate escapes, both of which
// are valid JSON. No field keeps a number, so each number becomes 0; an unpaired surrogate
// becomes U+FFFD, as a JSON string decoder substitutes it.
std::string readerText(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  bool inString = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (inString && c == '\\') {
      const long unit = unicodeEscape(body.substr(i));
      std::size_t width = unit < 0 ? 2 : 6;
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        const long low = unicodeEscape(body.substr(i + 6));
        if (unit <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
          width = 12;
        } else {
          out += "\\ufffd";
          i += width - 1;
          continue;
        }
      }
      out += body.substr(i, width);
      i += width - 1;
    } else if (!inString && (c == '-' || (c >= '0' && c <= '9'))) {
      out += '0';
      while (i + 1 < body.size() &&
             std::string_view("0123456789.eE+-").find(body[i + 1]) != std::string_view::npos) {
        ++i;
      }
    } else {
      if (c == '"') inString = !inString;
      out += c;
    }
  }
  return out;
}

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8Length(std::string_view s) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  // The allowed range of the second byte for each lead byte; later bytes are 0x80..0xBF.
  struct form {
    unsigned char leadLow, leadHigh, secondLow, secondHigh;
    std::size_t length;
  };
  static constexpr std::array<form, 7> forms = {{
      {0xC2, 0xDF, 0x80, 0xBF, 2},
      {0xE0, 0xE0, 0xA0, 0xBF, 3},
      {0xE1, 0xEC, 0x80, 0xBF, 3},
      {0xED, 0xED, 0x80, 0x9F, 3},  // no surrogates
      {0xEE, 0xEF, 0x80, 0xBF, 3},
      {0xF0, 0xF0, 0x90, 0xBF, 4},
      {0xF1, 0xF4, 0x80, 0xBF, 4},
  }};
  for (const form& f : forms) {
    if (lead < f.leadLow || lead > f.leadHigh) continue;
    if (s.size() < f.length || at(1) < f.secondLow || at(1) > f.secondHigh) return 0;
    if (lead == 0xF4 && at(1) > 0x8F) return 0;  // nothing above U+10FFFF
    for (std::size_t i = 2; i < f.length; ++i) {
      if (at(i) < 0x80 || at(i) > 0xBF) return 0;
    }
    return f.length;
  }
  return 0;
}

// `s` with each byte that starts no valid UTF-8 sequence replaced by U+FFFD.
std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const std::size_t n = utf8Length(s);
    out += n == 0 ? std::string_view("\xEF\xBF\xBD") : s.substr(0, n);
    s.remove_prefix(n == 0 ? 1 : n);
  }
  return out;
}

// `key` folded for a match without regard to case against the ASCII keys of the records:
// ASCII letters in lower case, and the long s and the Kelvin sign, whose simple case folding
// is an ASCII letter, as those letters.
std::string foldKey(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (key.substr(i, 2) == "\xC5\xBF") {
      out += 's', ++i;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k', i += 2;
    } else {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

template <typename Record>
struct textField {
  std::string_view key;
  std::string Record::*member;
};

constexpr std::array<textField<UserData>, 8> userDataFields = {{
    {"id_user", &UserData::UserId},
    {"email", &UserData::Email},
    {"name", &UserData::Name},
    {"username", &UserData::Username},
    {"token", &UserData::Token},
    {"url_token", &UserData::UrlToken},
    {"avatar", &UserData::Avatar},
    {"language", &UserData::Language},
}};

constexpr std::array<textField<apiError>, 3> apiErrorFields = {{
    {"type", &apiError::Type},
    {"parameter", &apiError::Parameter},
    {"message", &apiError::Message},
}};

constexpr std::string_view errorsKey = "errors";

// Index of the key that `key` names among `keys`: an exact match first, then the first one
// that matches without regard to case; keys.size() when none does.
template <typename Keys>
std::size_t findKey(const Keys& keys, std::string_view key) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return i;
  }
  const std::string folded = foldKey(key);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == folded) return i;
  }
  return keys.size();
}

enum class kind { null, boolean, number, string, object, array };

std::string_view kindName(kind k) {
  switch (k) {
    case kind::null:
      return "null";
    case kind::boolean:
      return "bool";
    case kind::number:
      return "number";
    case kind::string:
      return "string";
    case kind::object:
      return "object";
    case kind::array:
      return "array";
  }
  return "";
}

// Fills a UserData from RapidJSON's events. Values of the wrong kind are skipped and the first
// one is kept as the error; the rest of the document is still read.
class recordReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, recordReader> {
 public:
  explicit recordReader(UserData& record) : record_(record) {}
  const std::string& Error() const { return err_; }

  bool Null() { return value(kind::null); }
  bool Bool(bool) { return value(kind::boolean); }
  bool Int(int) { return value(kind::number); }
  bool Uint(unsigned) { return value(kind::number); }
  bool Int64(int64_t) { return value(kind::number); }
  bool Uint64(uint64_t) { return value(kind::number); }
  bool Double(double) { return value(kind::number); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return value(kind::number); }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return value(kind::string, std::string_view(s, n));
  }
  bool StartObject() { return value(kind::object); }
  bool StartArray() { return value(kind::array); }
  bool EndObject(rapidjson::SizeType) { return end(); }
  bool EndArray(rapidjson::SizeType) { return end(); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    const std::string key = validUtf8(std::string_view(s, n));
    if (frames_.back() == frame::record) {
      pending_ = userDataTarget(key);
    } else if (frames_.back() == frame::errorItem) {
      pending_ = apiErrorTarget(key);
    }
    return true;
  }

 private:
  // The containers being read; `skipped` is one whose content is ignored.
  enum class frame { record, errorList, errorItem, skipped };

  // Where the next value goes, and how a decoder message names that place.
  enum class place { root, text, errors, errorItem, skip };
  struct target {
    place what = place::skip;
    std::string* slot = nullptr;  // the text field, for place::text
    std::string field;            // "UserData.id_user"
  };

  target userDataTarget(std::string_view key) {
    std::array<std::string_view, userDataFields.size() + 1> keys;
    for (std::size_t i = 0; i < userDataFields.size(); ++i) keys[i] = userDataFields[i].key;
    keys.back() = errorsKey;
    const std::size_t i = findKey(keys, key);
    if (i == keys.size()) return {};
    if (i == userDataFields.size()) return {place::errors, nullptr, "UserData.errors"};
    const auto& field = userDataFields[i];
    return {place::text, &(record_.*field.member), "UserData." + std::string(field.key)};
  }

  target apiErrorTarget(std::string_view key) {
    std::array<std::string_view, apiErrorFields.size()> keys;
    for (std::size_t i = 0; i < apiErrorFields.size(); ++i) keys[i] = apiErrorFields[i].key;
    const std::size_t i = findKey(keys, key);
    if (i == keys.size()) return {};
    const auto& field = apiErrorFields[i];
    return {place::text, &(record_.Errors.back().*field.member),
            "apiError.errors." + std::string(field.key)};
  }

  target next() {
    if (frames_.empty()) return {place::root, nullptr, ""};
    switch (frames_.back()) {
      case frame::record:
      case frame::errorItem:
        return std::exchange(pending_, {});
      case frame::errorList:
        return {place::errorItem, nullptr, "UserData.errors"};
      case frame::skipped:
        break;
    }
    return {};
  }

  void typeError(kind k, const target& t, std::string_view type) {
    if (!err_.empty()) return;
    err_ = "json: cannot unmarshal " + std::string(kindName(k));
    err_ += t.field.empty() ? " into value" : " into field " + t.field;
    err_ += " of type " + std::string(type);
  }

  // One value, or the start of an object or an array, at its place in the record.
  bool value(kind k, std::string_view text = {}) {
    const target t = next();
    frame opened = frame::skipped;  // what an object or array starting here is read as
    switch (t.what) {
      case place::root:
        if (k == kind::object) {
          opened = frame::record;
        } else if (k != kind::null) {
          typeError(k, t, "UserData");
        }
        break;
      case place::text:
        // A null leaves the field as it was.
        if (k == kind::string) {
          *t.slot = validUtf8(text);
        } else if (k != kind::null) {
          typeError(k, t, "string");
        }
        break;
      case place::errors:
        if (k == kind::array || k == kind::null) {
          record_.Errors.clear();  // a later "errors" replaces an earlier one
          opened = frame::errorList;
        } else {
          typeError(k, t, "[]apiError");
        }
        break;
      case place::errorItem:
        // Every element counts as an item, a null one too.
        record_.Errors.emplace_back();
        if (k == kind::object) {
          opened = frame::errorItem;
        } else if (k != kind::null) {
          typeError(k, t, "apiError");
        }
        break;
      case place::skip:
        break;
    }
    if (k == kind::object || k == kind::array) frames_.push_back(opened);
    return true;
  }

  bool end() {
    frames_.pop_back();
    return true;
  }

  UserData& record_;
  std::vector<frame> frames_;
  target pending_;
  std::string err_;
};

// Decodes a user-data answer into `record`; returns "" or the decoder's message.
std::string decodeUserData(std::string_view body, UserData& record) {
  if (std::string err = syntaxChecker::Check(body); !err.empty()) return err;
  const std::string text = readerText(body);
  recordReader handler(record);
  rapidjson::Reader reader;
  rapidjson::StringStream stream(text.c_str());
  const rapidjson::ParseResult result =
      reader.Parse<rapidjson::kParseIterativeFlag>(stream, handler);
  if (result.IsError()) return std::string("json: ") + rapidjson::GetParseError_En(result.Code());
  return handler.Error();
}

}  // namespace

void Config(const ServiceConfig& config) { serviceConfig = config; }

std::pair<std::optional<UserData>, bool> GetUser(const platform::http::Request& httpReq) {
  auto [curlReq, err] = curlRequest(httpReq);
  if (!curlReq) return {std::nullopt, false};

  auto [response, curlErr] = curl::Curl(*curlReq);
  if (!curlErr.empty()) {
    platform::log::Print(curlErr);
    return {std::nullopt, false};
  }

  UserData userData;
  if (std::string decodeErr = decodeUserData(response, userData); !decodeErr.empty()) {
    platform::log::Print(decodeErr);
    return {std::nullopt, false};
  }
  if (!userData.Errors.empty()) return {std::nullopt, false};
  return {std::move(userData), true};
}

}  // namespace src::lib::auth
