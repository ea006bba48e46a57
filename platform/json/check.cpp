// The syntax check of the JSON reader.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/internal.h"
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
class SyntaxChecker {
 public:
  static detail::Syntax Check(std::string_view body, std::size_t maxDepth) {
    SyntaxChecker checker(maxDepth);
    for (const char c : body) {
      if (!(checker.*checker.step_)(static_cast<unsigned char>(c))) return checker.failure();
    }
    // A number or literal only ends at the next byte: give it one white space to finish.
    if (!checker.endTop_ && !(checker.*checker.step_)(' ')) return checker.failure();
    if (!checker.endTop_) return {result::Fail("unexpected end of JSON input")};
    return {};
  }

 private:
  using StepFn = bool (SyntaxChecker::*)(unsigned char c);
  enum class Container : char { objectKey, objectValue, arrayValue };

  explicit SyntaxChecker(std::size_t maxDepth) : maxDepth_(maxDepth) {}

  detail::Syntax failure() const { return {result::Fail(err_), tooDeep_}; }

  static bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  static bool isDigit(unsigned char c) { return text::IsDigit(static_cast<char>(c)); }

  bool fail(unsigned char c, std::string_view context) {
    err_ = "invalid character " + quoteChar(c) + " ";
    err_ += context;
    return false;
  }

  bool to(StepFn next) {
    step_ = next;
    return true;
  }

  bool push(unsigned char c, Container kind, StepFn next) {
    stack_.push_back(kind);
    if (stack_.size() > maxDepth_) {
      tooDeep_ = true;
      return fail(c, "exceeded max depth");
    }
    return to(next);
  }

  bool pop() {
    stack_.pop_back();
    if (stack_.empty()) endTop_ = true;
    return to(stack_.empty() ? &SyntaxChecker::endTop : &SyntaxChecker::endValue);
  }

  bool beginLiteral(std::string_view word) {
    literal_ = word;
    matched_ = 1;
    return to(&SyntaxChecker::inLiteral);
  }

  bool beginValue(unsigned char c) {
    if (isSpace(c)) return true;
    switch (c) {
      case '{':
        return push(c, Container::objectKey, &SyntaxChecker::beginStringOrEmpty);
      case '[':
        return push(c, Container::arrayValue, &SyntaxChecker::beginValueOrEmpty);
      case '"':
        return to(&SyntaxChecker::inString);
      case '-':
        return to(&SyntaxChecker::negative);
      case '0':
        return to(&SyntaxChecker::zero);
      case 't':
        return beginLiteral("true");
      case 'f':
        return beginLiteral("false");
      case 'n':
        return beginLiteral("null");
      default:
        break;
    }
    if (isDigit(c)) return to(&SyntaxChecker::integer);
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
      stack_.back() = Container::objectValue;
      return endValue(c);
    }
    return beginString(c);
  }

  bool beginString(unsigned char c) {
    if (isSpace(c)) return true;
    if (c == '"') return to(&SyntaxChecker::inString);
    return fail(c, "looking for beginning of object key string");
  }

  // After a value: what the enclosing object or array allows next. After the top-level value
  // only white space may follow, whatever state the value ended in (a number ends only here).
  bool endValue(unsigned char c) {
    if (stack_.empty()) {
      endTop_ = true;
      return to(&SyntaxChecker::endTop) && endTop(c);
    }
    if (isSpace(c)) return to(&SyntaxChecker::endValue);
    switch (stack_.back()) {
      case Container::objectKey:
        if (c != ':') return fail(c, "after object key");
        stack_.back() = Container::objectValue;
        return to(&SyntaxChecker::beginValue);
      case Container::objectValue:
        if (c == ',') {
          stack_.back() = Container::objectKey;
          return to(&SyntaxChecker::beginString);
        }
        if (c == '}') return pop();
        return fail(c, "after object key:value pair");
      case Container::arrayValue:
        if (c == ',') return to(&SyntaxChecker::beginValue);
        if (c == ']') return pop();
        return fail(c, "after array element");
    }
    return false;
  }

  bool endTop(unsigned char c) { return isSpace(c) || fail(c, "after top-level value"); }

  bool inString(unsigned char c) {
    if (c == '"') return to(&SyntaxChecker::endValue);
    if (c == '\\') return to(&SyntaxChecker::inStringEscape);
    if (c < 0x20) return fail(c, "in string literal");
    return true;
  }

  bool inStringEscape(unsigned char c) {
    if (std::string_view(R"(bfnrt\/")").find(static_cast<char>(c)) != std::string_view::npos) {
      return to(&SyntaxChecker::inString);
    }
    if (c == 'u') {
      hexDigits_ = 0;
      return to(&SyntaxChecker::inUnicodeEscape);
    }
    return fail(c, "in string escape code");
  }

  bool inUnicodeEscape(unsigned char c) {
    if (!text::IsHex(static_cast<char>(c))) return fail(c, R"(in \u hexadecimal character escape)");
    return ++hexDigits_ < 4 || to(&SyntaxChecker::inString);
  }

  bool inLiteral(unsigned char c) {
    if (c != static_cast<unsigned char>(literal_[matched_])) {
      std::string context = "in literal " + std::string(literal_) + " (expecting '";
      return fail(c, context + literal_[matched_] + "')");
    }
    return ++matched_ < literal_.size() || to(&SyntaxChecker::endValue);
  }

  bool negative(unsigned char c) {
    if (c == '0') return to(&SyntaxChecker::zero);
    if (isDigit(c)) return to(&SyntaxChecker::integer);
    return fail(c, "in numeric literal");
  }

  bool integer(unsigned char c) { return isDigit(c) || zero(c); }

  // After the integer part of a number.
  bool zero(unsigned char c) {
    if (c == '.') return to(&SyntaxChecker::dot);
    if (c == 'e' || c == 'E') return to(&SyntaxChecker::exponentMark);
    return endValue(c);
  }

  bool dot(unsigned char c) {
    if (isDigit(c)) return to(&SyntaxChecker::fraction);
    return fail(c, "after decimal point in numeric literal");
  }

  bool fraction(unsigned char c) {
    if (isDigit(c)) return true;
    if (c == 'e' || c == 'E') return to(&SyntaxChecker::exponentMark);
    return endValue(c);
  }

  bool exponentMark(unsigned char c) {
    if (c == '+' || c == '-') return to(&SyntaxChecker::exponentSign);
    return exponentSign(c);
  }

  bool exponentSign(unsigned char c) {
    if (isDigit(c)) return to(&SyntaxChecker::exponent);
    return fail(c, "in exponent of numeric literal");
  }

  bool exponent(unsigned char c) { return isDigit(c) || endValue(c); }

  const std::size_t maxDepth_;
  bool tooDeep_ = false;
  StepFn step_ = &SyntaxChecker::beginValue;
  std::vector<Container> stack_;
  bool endTop_ = false;
  std::string err_;
  std::string_view literal_;
  std::size_t matched_ = 0;
  int hexDigits_ = 0;
};

}  // namespace

namespace detail {

Syntax checkSyntax(std::string_view text, std::size_t maxDepth) {
  return SyntaxChecker::Check(text, maxDepth);
}

}  // namespace detail

result::Status Check(std::string_view body) {
  return SyntaxChecker::Check(body, detail::checkDepth).status;
}

}  // namespace platform::json
