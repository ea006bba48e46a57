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
/// U+2028 and U+2029 written as `\u` escapes, each byte outside valid UTF-8 as `\ufffd`.
std::string Quote(std::string_view s);

/// Writes one document from a sequence of calls, adding the commas between values. The calls
/// must form one valid value: the writer does not check their order.
class Writer {
 public:
  /// Opens an object, "{"; its members are key and value calls, then EndObject.
  void BeginObject();
  /// Closes the innermost object, "}".
  void EndObject();
  /// Opens an array, "["; its elements are value calls, then EndArray.
  void BeginArray();
  /// Closes the innermost array, "]".
  void EndArray();
  /// The key of the next member of an object, escaped as Quote escapes, then ":".
  void Key(std::string_view key);
  /// A string value, escaped as Quote escapes.
  void String(std::string_view value);
  /// The value null.
  void Null();
  /// The document written so far.
  const std::string& Text() const { return out_; }

 private:
  void separate();
  std::string out_;
  bool needComma_ = false;
};

/// A value that can write itself as JSON; a failure leaves `out` half written, to be dropped.
class Writable {
 public:
  virtual ~Writable() = default;
  /// Writes the value as one JSON value into `out`, or fails with the reason.
  virtual result::Status WriteTo(Writer& out) const = 0;
};

}  // namespace platform::json
