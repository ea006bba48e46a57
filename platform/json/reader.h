/// \file
/// The JSON reader: checks that a text is one JSON value and decodes a JSON object into a record
/// of the caller's, field by field, as a Record describes it. Pure functions; a Record is a plain
/// value that points into the record it describes and is used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result/result.h"

namespace platform::json {

/// Checks that `text` is exactly one JSON value with only white space around it. Fails with
/// "unexpected end of JSON input" when the text stops inside the value (or holds none), or with
/// a message naming the offending byte and what was expected there: "invalid character '<'
/// looking for beginning of value", "invalid character 'x' after top-level value".
result::Status Check(std::string_view text);

struct Field;

/// How a JSON object fills one record: the record's type name, which decoding messages use, and
/// its fields in order. Its fields point into that record, so it must not outlive it.
struct Record {
  std::string type;           ///< the record's type name, as decoding messages name it
  std::vector<Field> fields;  ///< the fields, one for each JSON key it takes
};

/// One field of a Record: its JSON key and what it takes. Build one with TextField, ListField,
/// IntegerField, DoubleField or BoolField, and WithPresent to learn whether the key came.
struct Field {
  /// What the field takes: a JSON string, a JSON array of records, an integer, any number, or
  /// true or false.
  enum class Kind { text, list, integer, real, boolean };
  std::string key;                  ///< the JSON key that names the field
  Kind kind = Kind::text;           ///< which of the members below the field uses
  std::string* text = nullptr;      ///< text: the member a JSON string fills
  std::string itemType{};           ///< list: the items' type name, for messages
  std::function<void()> clear{};    ///< list: empties the list
  std::function<Record()> add{};    ///< list: appends a fresh item and says how to fill it
  std::int64_t* integer = nullptr;  ///< integer: the member filled
  std::int64_t min = std::numeric_limits<std::int64_t>::min();  ///< integer: the least taken
  std::int64_t max = std::numeric_limits<std::int64_t>::max();  ///< integer: the greatest taken
  double* real = nullptr;   ///< real: the member a JSON number fills
  bool* boolean = nullptr;  ///< boolean: the member true or false fills
  bool* present = nullptr;  ///< any kind: when set, made true once the key's value is stored
};

/// A text field: a JSON string fills `slot`; a null leaves it as it is.
inline Field TextField(std::string key, std::string& slot) {
  Field f;
  f.key = std::move(key);
  f.text = &slot;
  return f;
}

/// A list of records of type `itemType`: a JSON array or a null empties `list`, and each
/// element of the array appends an item, filled as `describe` says (a null element stays an
/// empty item).
template <class T>
Field ListField(std::string key, std::string itemType, std::vector<T>& list,
                Record (*describe)(T&)) {
  Field f;
  f.key = std::move(key);
  f.kind = Field::Kind::list;
  f.itemType = std::move(itemType);
  f.clear = [&list] { list.clear(); };
  f.add = [&list, describe] { return describe(list.emplace_back()); };
  return f;
}

/// An integer field: a JSON number written without fraction or exponent, from `min` to `max`,
/// fills `slot` ("5", "-0" as 0; not "5.0" nor "5e0"); any other number, a number out of the
/// bounds or out of the range of an int64 fails, naming the number: "json: cannot unmarshal
/// number 11 into field Task.priority of type int64 between 1 and 10". A null leaves `slot`.
inline Field IntegerField(std::string key, std::int64_t& slot,
                          std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                          std::int64_t max = std::numeric_limits<std::int64_t>::max()) {
  return {.key = std::move(key),
          .kind = Field::Kind::integer,
          .integer = &slot,
          .min = min,
          .max = max};
}

/// A double field: any JSON number fills `slot` with the nearest double; one beyond the range of
/// a double (1e400, 1e-400) fails, naming the number, as "... of type double". A null leaves
/// `slot`.
inline Field DoubleField(std::string key, double& slot) {
  return {.key = std::move(key), .kind = Field::Kind::real, .real = &slot};
}

/// A boolean field: true or false fills `slot`; a null leaves it.
inline Field BoolField(std::string key, bool& slot) {
  return {.key = std::move(key), .kind = Field::Kind::boolean, .boolean = &slot};
}

/// `field`, also setting `present` to true once a value of its key is stored; a null, or a value
/// that the field refuses, leaves `present` as it is. Tells a key that did not come (or came as
/// null) from one that came with the value the slot held already.
inline Field WithPresent(Field field, bool& present) {
  field.present = &present;
  return field;
}

/// Decodes `text` into the record that `record` describes:
/// - the text is checked whole first (Check); if that fails nothing is stored;
/// - a top-level object fills the record and a top-level null leaves it; any other value fails;
/// - a key names the field with exactly that key or, failing that, the first field whose key is
///   equal without regard to case; keys that name no field are skipped with their values;
/// - strings are stored with their escapes decoded, unpaired surrogate escapes and bytes outside
///   UTF-8 as U+FFFD, in keys as well;
/// - a value of the wrong kind is skipped and the rest still read, and the first such value is
///   the failure: "json: cannot unmarshal number into field UserData.id_user of type string".
///   A field is named by its record's type and the keys that lead to it ("apiError.errors.type"),
///   a list's type as "[]" and its items' type, a number field's value by its literal (its
///   first 32 bytes) after "number". The record then holds what was read.
result::Status Decode(std::string_view text, const Record& record);

}  // namespace platform::json
