/// \file
/// The JSON writer: builds one compact document (no white space, no trailing newline) with the
/// service's string escaping. A Writer is a plain value used by one thread. The reader is in
/// reader.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result/result.h"

namespace platform::json {

/// `s` as a JSON string literal: quotes, backslash and control bytes escaped, "<", ">", "&",
/// U+2028 and U+2029 written as `\u` escapes, each byte outside valid UTF-8 as `\ufffd`.
std::string Quote(std::string_view s);

/// `value` as a JSON number: the shortest decimal that reads back to the same double, in plain
/// or exponent form, whichever is shorter ("0.1", "1e+300", "5e-324"), with ".0" added to a
/// plain integral form so that it still reads as a double ("1.0", "-0.0"). Fails for NaN and
/// the infinities: "json: NaN has no JSON form".
result::Result<std::string> FormatDouble(double value);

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
  /// The value true or false.
  void Bool(bool value);
  /// An integer, every digit exact.
  void Int(std::int64_t value);
  /// A double in the shortest form that reads back to the same double (FormatDouble); fails,
  /// writing nothing, for NaN and the infinities, which JSON cannot hold.
  result::Status Double(double value);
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
