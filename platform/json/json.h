/// \file
/// The JSON writer: builds one compact document (no white space, no trailing newline) with the
/// service's string escaping. A Writer is a plain value used by one thread. The reader is in
/// reader.h.
#pragma once

#include <string>
#include <string_view>

#include "platform/result/result.h"

namespace platform::json {

/// `s` as a JSON string literal: quotes, backslash and control bytes escaped, "<", ">", "&",
/// U+2028 and U+2029 written as \u escapes, each byte outside valid UTF-8 as \ufffd.
std::string Quote(std::string_view s);

class Writer {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view value);
  void Null();
  /// The document written so far.
  const std::string& Text() const { return out_; }

 private:
  void separate();
  std::string out_;
  bool needComma_ = false;
};

/// A value that can write itself as JSON; a failure leaves `out` half written, to be dropped.
class Marshaler {
 public:
  virtual ~Marshaler() = default;
  virtual result::Status MarshalJSON(Writer& out) const = 0;
};

}  // namespace platform::json
