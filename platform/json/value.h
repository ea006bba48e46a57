/// \file
/// A JSON value held in memory (null, a boolean, an int64, a double, a string, an array, or an
/// object whose members keep the order they were set in), how it writes itself and how a text
/// reads into one (Parse). A Value is a plain value owned by whoever holds it, used by one
/// thread at a time; copies share nothing.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json/json.h"
#include "platform/result/result.h"

namespace platform::json {

/// One JSON value. Built from a bool, an integer, a double or a text, or with Array and Object:
/// `Value::Object({{"id", 1}, {"done", true}, {"tags", Value::Array({"a", "b"})}})`. A
/// `const char*` makes a string, never a bool. An object holds each key once: a member set
/// with a key it holds already replaces that member's value, where the member stands.
class Value : public Writable {
 public:
  /// What a value holds; `real` is a double.
  enum class Kind { null, boolean, integer, real, string, array, object };
  /// An array's elements, in order.
  using Elements = std::vector<Value>;
  /// An object's members, in the order they were first set, each key once.
  using Members = std::vector<std::pair<std::string, Value>>;

  /// null.
  Value() = default;
  /// null.
  Value(std::nullptr_t) {}
  /// true or false.
  Value(bool b) : data_(b) {}
  /// An integer: any integer type whose every value an int64 holds (not bool, not char).
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char> &&
           (std::signed_integral<T> || sizeof(T) < sizeof(std::int64_t))) Value(T n)
      : data_(static_cast<std::int64_t>(n)) {}
  /// A double; NaN and the infinities are held, but writing them fails.
  Value(double d) : data_(d) {}
  /// A string; bytes outside UTF-8 are held, and written as U+FFFD.
  Value(std::string s) : data_(std::move(s)) {}
  /// A string, copied.
  Value(std::string_view s) : data_(std::string(s)) {}
  /// A string, copied; never a bool.
  Value(const char* s) : data_(std::string(s)) {}

  /// An array of `elements`.
  static Value Array(Elements elements = {});
  /// An object of `members`, in order; a later member with a key met before replaces the
  /// earlier one's value, at the earlier one's place.
  static Value Object(Members members = {});

  /// What the value holds.
  Kind Type() const { return static_cast<Kind>(data_.index()); }
  /// Whether the value is null.
  bool IsNull() const { return Type() == Kind::null; }
  /// The boolean, or none for any other kind.
  std::optional<bool> AsBool() const;
  /// The integer, or none for any other kind (a double too, even an integral one).
  std::optional<std::int64_t> AsInt() const;
  /// The double, or an integer as the nearest double; none for any other kind.
  std::optional<double> AsDouble() const;
  /// The string, or none for any other kind; valid while the value is unchanged.
  std::optional<std::string_view> AsString() const;
  /// The elements of an array, or null for any other kind.
  const Elements* AsArray() const;
  /// The members of an object, or null for any other kind.
  const Members* AsObject() const;
  /// The value of the object's member `key`, or null when it has none or is not an object.
  const Value* Find(std::string_view key) const;

  /// Appends `element` to an array; calling it on another kind is a fault (std::logic_error).
  void Append(Value element);
  /// Sets the object's member `key`: replaces its value where it stands, or adds it last.
  /// Calling it on another kind is a fault (std::logic_error).
  void Set(std::string key, Value value);

  /// Same kind and same contents, members in the same order; an integer never equals a
  /// double, and doubles compare as numbers (-0.0 equals 0.0, NaN equals nothing).
  bool operator==(const Value& other) const;

  /// Writes the value as Writer writes each part: strings as Quote escapes them, integers exact,
  /// doubles as FormatDouble does. Fails for a NaN or an infinity anywhere in it.
  result::Status WriteTo(Writer& out) const override;

 private:
  // In the order of Kind.
  std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Elements, Members> data_ =
      nullptr;
};

/// `value` as one compact JSON document, or the failure of WriteTo.
result::Result<std::string> Write(const Value& value);

/// The default bound on nested arrays and objects in a parsed text.
constexpr std::size_t MaxDepth = 64;
/// The default bound on the length of a parsed text: 1 MiB. Pass the body limit of the route.
constexpr std::size_t MaxBytes = std::size_t{1} << 20;

/// The bounds of Parse. The depth bound also bounds the recursion that copying, comparing and
/// writing the value takes, so keep it modest.
struct ParseLimits {
  std::size_t maxDepth = MaxDepth;  ///< arrays and objects nested deeper fail
  std::size_t maxBytes = MaxBytes;  ///< longer texts fail before they are read
};

/// Reads `text`, one JSON value with only white space around, into a Value:
/// - a text longer than `limits.maxBytes` fails: "json: text of 2000 bytes is over the bound of
///   1024"; nesting deeper than `limits.maxDepth` fails: "json: nesting deeper than 64 levels";
/// - other syntax faults fail as Check says ("invalid character 'x' after top-level value");
/// - a number without fraction or exponent that an int64 holds is an integer ("-0" is 0); any
///   other number is the nearest double ("1.0", "-0.0", "1e2", "99999999999999999999"); a
///   number beyond the range of a double fails: "json: number 1e400 is out of the range of a
///   double";
/// - strings are decoded as Decode decodes them: unpaired surrogate escapes and bytes outside
///   UTF-8 become U+FFFD, in keys as well;
/// - a key met twice in one object: the later value wins, at the earlier key's place.
result::Result<Value> Parse(std::string_view text, ParseLimits limits = {});

}  // namespace platform::json
