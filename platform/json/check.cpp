// The syntax check of the JSON reader.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/reader.h"
#include "platform/text/text.h"
#include "platform/utf8/utf8.h"

namespace platform::json {

namespace {

// The byte `c` as a message names it, in single quotes: 'x', '\'', '\n', '\x01', '\u00a0'. A
// byte above 0x7F stands for the code point of the same number.
std::string quoteChar(unsigned char c) {
  static constexpr std::string_view controls = "\a\b\f\n\r\t\v", letters = "abfnrtv";
  std::string out = "'";
  if (c == '\'' || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
  } else if (utf8::IsPrintable(c)) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  } else if (const std::size_t i = controls.find(static_cast<char>(c));
             i != std::string_view::npos) {
    out += '\\';
    out += letters[i];
  } else {
    out += c < 0x80 ? "\\x" : "\\u00";
    text::AppendHex(out, c, 2);
  }
  return out + "'";
}

// Checks a text byte by byte as a state machine, so that a failure can name the byte and what
// was expected there.
class syntaxChecker {
 public:
  static result::Status Check(std::string_view body) {
    syntaxChecker checker;
    for (const char c : body) {
      if (!(checker.*checker.step_)(static_cast<unsigned char>(c)))
        return result::Fail(checker.err_);
    }
    // A number or literal only ends at the next byte: give it one white space to finish.
    if (!checker.endTop_ && !(checker.*checker.step_)(' ')) return result::Fail(checker.err_);
    if (!checker.endTop_) return result::Fail("unexpected end of JSON input");
    return {};
  }

 private:
  using stepFn = bool (syntaxChecker::*)(unsigned char c);
  enum class container : char { objectKey, objectValue, arrayValue };
  static constexpr std::size_t maxDepth = 10000;

  static bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  static bool isDigit(unsigned char c) { return text::IsDigit(static_cast<char>(c)); }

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

  // After a value: what the enclosing object or array allows next. After the top-level value
  // only white space may follow, whatever state the value ended in (a number ends only here).
  bool endValue(unsigned char c) {
    if (stack_.empty()) {
      endTop_ = true;
      return to(&syntaxChecker::endTop) && endTop(c);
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
    if (!text::IsHex(static_cast<char>(c))) return fail(c, R"(in \u hexadecimal character escape)");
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

}  // namespace

result::Status Check(std::string_view body) { return syntaxChecker::Check(body); }

}  // namespace platform::json
