// What the fuzz targets share: cutting one input into the parts a target feeds, the check that
// stops the run on a broken property, and an in-memory response writer. Header only; each
// target is one process run by one libFuzzer thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"
#include "platform/utf8/utf8.h"

namespace fuzz {

// Stops the run with `what` when a property does not hold: libFuzzer keeps the input as a crash.
inline void Require(bool holds, std::string_view what, std::string_view detail = {}) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at each `separator`, into at most `count` fields; the last takes the rest, and
// fields the input is too short for are empty.
inline std::vector<std::string_view> Fields(std::string_view input, char separator,
                                            std::size_t count) {
  std::vector<std::string_view> fields;
  while (fields.size() + 1 < count) {
    const std::size_t at = input.find(separator);
    if (at == std::string_view::npos) break;
    fields.push_back(input.substr(0, at));
    input.remove_prefix(at + 1);
  }
  fields.push_back(input);
  fields.resize(count);
  return fields;
}

// The input as pieces that each open with their length in one byte (0 to 255); a piece the
// input ends inside is cut short. Lets a piece hold any byte, and a cut fall anywhere.
inline std::vector<std::string_view> Pieces(std::string_view input) {
  std::vector<std::string_view> pieces;
  while (!input.empty()) {
    const auto length = static_cast<unsigned char>(input[0]);
    input.remove_prefix(1);
    pieces.push_back(input.substr(0, length));
    input.remove_prefix(pieces.back().size());
  }
  return pieces;
}

// Whether `s` is valid UTF-8 throughout.
inline bool ValidUtf8(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = platform::utf8::ValidSequence(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// `s` with each byte that starts no valid UTF-8 sequence replaced by U+FFFD.
inline std::string Utf8Replaced(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const std::size_t n = platform::utf8::ValidSequence(s);
    out += n == 0 ? std::string_view("\xEF\xBF\xBD") : s.substr(0, n);
    s.remove_prefix(n == 0 ? 1 : n);
  }
  return out;
}

// A response writer that keeps what a handler writes: the status, the header as it stood at
// the status, and the body.
class Recorder : public platform::http::ResponseWriter {
 public:
  platform::http::Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
    sent_ = header_;
  }
  std::size_t Write(std::string_view data) override {
    WriteHeader(200);
    body_.append(data);
    return data.size();
  }

  int Status() const { return status_; }
  const platform::http::Headers& Sent() const { return sent_; }
  const std::string& Body() const { return body_; }

 private:
  platform::http::Headers header_, sent_;
  int status_ = 0;
  std::string body_;
};

}  // namespace fuzz
