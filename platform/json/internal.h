// What the JSON reader's two decoders share: the syntax check with a depth bound, the copy of a
// checked text that RapidJSON reads, the strings it gives back made valid UTF-8, and how a
// number literal reads. Private to package json; pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "platform/result/result.h"

namespace platform::json::detail {

// The depth bound of Check: deeper texts are refused with "exceeded max depth".
constexpr std::size_t checkDepth = 10000;

// The outcome of a syntax check, and whether its failure was the depth bound.
struct Syntax {
  result::Status status;
  bool tooDeep = false;
};

// Check, with `maxDepth` as the bound on nested objects and arrays.
Syntax checkSyntax(std::string_view text, std::size_t maxDepth);

// A copy of a checked text that RapidJSON reads the way the decoders want. RapidJSON refuses
// numbers beyond the range of a double and unpaired surrogate escapes, both of which are valid
// JSON. So each number becomes 0, its literal kept in `numbers` in the order of the text, and
// an unpaired surrogate becomes U+FFFD, the character that stands for any code point a string
// cannot hold.
std::string readerText(std::string_view body, std::vector<std::string_view>& numbers);

// `s` as a decoded string holds it: as it is when valid UTF-8, as nearly every text is, else
// with each byte that starts no valid UTF-8 sequence replaced by U+FFFD.
std::string validUtf8(std::string_view s);

// The value of a checked number literal without fraction or exponent; none for any other
// literal, or one beyond the range of an int64. "-0" is 0.
std::optional<std::int64_t> integerOf(std::string_view literal);

// The nearest double to a checked number literal; none when it lies beyond the range of a
// double, too large or too small to be told from 0 (1e400, 1e-400).
std::optional<double> doubleOf(std::string_view literal);

// A number literal as a message names it: its first 32 bytes, and "..." when it is longer.
std::string numberText(std::string_view literal);

// The number events of a RapidJSON handler over a reader text, where each number reads as 0:
// each hands the handler's `number` the literal that stood there, from readerText's list.
template <class Handler>
class NumberEvents : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Handler> {
 public:
  explicit NumberEvents(const std::vector<std::string_view>& numbers) : numbers_(numbers) {}

  bool Int(int) { return next(); }
  bool Uint(unsigned) { return next(); }
  bool Int64(std::int64_t) { return next(); }
  bool Uint64(std::uint64_t) { return next(); }
  bool Double(double) { return next(); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return next(); }

 private:
  bool next() { return static_cast<Handler&>(*this).number(numbers_.at(next_++)); }

  const std::vector<std::string_view>& numbers_;
  std::size_t next_ = 0;
};

// Hands `handler` RapidJSON's events for the reader text of a checked text (readerText); fails
// with RapidJSON's message when the handler stops the reading, which only it does.
template <class Handler>
result::Status readEvents(const std::string& readable, Handler& handler) {
  rapidjson::Reader reader;
  rapidjson::StringStream stream(readable.c_str());
  const rapidjson::ParseResult parsed =
      reader.Parse<rapidjson::kParseIterativeFlag>(stream, handler);
  if (parsed.IsError()) {
    return result::Fail(std::string("json: ") + rapidjson::GetParseError_En(parsed.Code()));
  }
  return {};
}

}  // namespace platform::json::detail
