// The record decoding of the JSON reader, on RapidJSON's event reader.
#include "platform/json/reader.h"

#include <rapidjson/reader.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/internal.h"
#include "platform/text/text.h"

namespace platform::json {

namespace {

using detail::validUtf8;
using result::Fail;
using result::Status;

// `key` folded for a match without regard to case: ASCII letters in lower case, and the long s
// and the Kelvin sign, whose simple case folding is an ASCII letter, as those letters.
std::string foldKey(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key.substr(i, 2) == "\xC5\xBF") {
      out += 's', ++i;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k', i += 2;
    } else {
      out += text::LowerAscii(key[i]);
    }
  }
  return out;
}

constexpr std::size_t noField = static_cast<std::size_t>(-1);

// The field that `key` names: the one with exactly that key, else the first whose key is equal
// without regard to case; noField when none is.
std::size_t findField(const Record& record, std::string_view key) {
  for (std::size_t i = 0; i < record.fields.size(); ++i) {
    if (record.fields[i].key == key) return i;
  }
  const std::string folded = foldKey(key);
  for (std::size_t i = 0; i < record.fields.size(); ++i) {
    if (foldKey(record.fields[i].key) == folded) return i;
  }
  return noField;
}

enum class Kind { null, boolean, number, string, object, array };

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return "bool";
    case Kind::number:
      return "number";
    case Kind::string:
      return "string";
    case Kind::object:
      return "object";
    case Kind::array:
      return "array";
  }
  return "";
}

// The type a field takes, as messages name it.
std::string typeName(const Field& field) {
  switch (field.kind) {
    case Field::Kind::text:
      return "string";
    case Field::Kind::list:
      return "[]" + field.itemType;
    case Field::Kind::integer:
      if (field.min == std::numeric_limits<std::int64_t>::min() &&
          field.max == std::numeric_limits<std::int64_t>::max()) {
        return "int64";
      }
      return "int64 between " + std::to_string(field.min) + " and " + std::to_string(field.max);
    case Field::Kind::real:
      return "double";
    case Field::Kind::boolean:
      return "bool";
  }
  return "";
}

// Stores the value of kind `k` (a string's text, a number's literal, "true" or "false") in a
// field that is not a list; false when the field does not take it.
bool storeScalar(const Field& field, Kind k, std::string_view s) {
  switch (field.kind) {
    case Field::Kind::text:
      if (k == Kind::string) *field.text = validUtf8(s);
      return k == Kind::string;
    case Field::Kind::boolean:
      if (k == Kind::boolean) *field.boolean = s == "true";
      return k == Kind::boolean;
    case Field::Kind::integer:
      if (k != Kind::number) return false;
      if (const auto n = detail::integerOf(s); n && *n >= field.min && *n <= field.max) {
        *field.integer = *n;
        return true;
      }
      return false;
    case Field::Kind::real:
      if (k != Kind::number) return false;
      if (const auto d = detail::doubleOf(s)) {
        *field.real = *d;
        return true;
      }
      return false;
    case Field::Kind::list:
      break;
  }
  return false;
}

// How a message names a value that `field` refused: its kind, and for a number that a number
// field refused, the number too (its first 32 bytes).
std::string refused(const Field& field, Kind k, std::string_view s) {
  std::string what(kindName(k));
  if (k == Kind::number &&
      (field.kind == Field::Kind::integer || field.kind == Field::Kind::real)) {
    what += ' ' + detail::numberText(s);
  }
  return what;
}

void markPresent(const Field& field) {
  if (field.present != nullptr) *field.present = true;
}

// Fills a record from RapidJSON's events. Values of the wrong kind are skipped and the first
// one is kept as the failure; the rest of the document is still read.
class RecordFiller : public detail::NumberEvents<RecordFiller> {
 public:
  // `numbers` are the literals of the text's numbers, in order, which RapidJSON reads as 0.
  RecordFiller(const Record& root, const std::vector<std::string_view>& numbers)
      : NumberEvents(numbers), root_(root) {}
  Status Outcome() const { return err_.empty() ? Status() : Fail(err_); }

  bool Null() { return value(Kind::null); }
  bool Bool(bool b) { return value(Kind::boolean, b ? "true" : "false"); }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return value(Kind::string, std::string_view(s, n));
  }
  bool number(std::string_view literal) { return value(Kind::number, literal); }
  bool StartObject() { return value(Kind::object); }
  bool StartArray() { return value(Kind::array); }
  bool EndObject(rapidjson::SizeType) { return end(); }
  bool EndArray(rapidjson::SizeType) { return end(); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (skipped_ > 0) return true;
    const std::string_view key(s, n);
    Frame& top = frames_.back();
    top.pending = findField(*top.fields, validUtf8(key));
    return true;
  }

 private:
  // An object or array being filled: a record's object, or a list's array.
  struct Frame {
    enum { record, list } what = record;
    const Record* fields = nullptr;  // record: how it is filled, the root's or `item`
    std::unique_ptr<Record> item;    // record: a list item's, held for the frame's life
    std::string prefix;              // record: the keys that lead to it, for messages ("errors.")
    std::size_t pending = noField;   // record: the field the next value goes to
    std::function<Record()> add;     // list: appends an item
    std::string itemType;            // list: the items' type name
    std::string path;                // list: the keys that lead to it ("errors")
    std::string where;               // list: how messages name it ("field UserData.errors")
  };

  static Frame recordFrame(const Record& fields, std::string prefix) {
    Frame f;
    f.fields = &fields;
    f.prefix = std::move(prefix);
    return f;
  }

  static Frame itemFrame(Record item, std::string prefix) {
    Frame f;
    f.item = std::make_unique<Record>(std::move(item));
    f.fields = f.item.get();
    f.prefix = std::move(prefix);
    return f;
  }

  void typeError(Kind k, std::string_view where, std::string_view type) {
    typeError(kindName(k), where, type);
  }

  // `what` names the value: its kind, or a number that a number field does not take.
  void typeError(std::string_view what, std::string_view where, std::string_view type) {
    if (!err_.empty()) return;
    err_ = "json: cannot unmarshal " + std::string(what) + " into ";
    err_ += where;
    err_ += " of type ";
    err_ += type;
  }

  // One value, or the start of an object or array, at its place in the record. An object or
  // array that fills nothing is only counted until it ends.
  bool value(Kind k, std::string_view s = {}) {
    const bool opens = k == Kind::object || k == Kind::array;
    std::optional<Frame> opened;
    if (skipped_ == 0) {
      if (frames_.empty()) {
        opened = rootValue(k);
      } else if (frames_.back().what == Frame::record) {
        opened = fieldValue(k, s);
      } else {
        opened = itemValue(k);
      }
    }
    if (opened) {
      frames_.push_back(std::move(*opened));
    } else if (opens) {
      ++skipped_;
    }
    return true;
  }

  // Each of these takes one value at its place and returns the frame that the object or array
  // starting there is read as, or none when it fills nothing.
  std::optional<Frame> rootValue(Kind k) {
    if (k == Kind::object) return recordFrame(root_, "");
    if (k != Kind::null) typeError(k, "value", root_.type);
    return std::nullopt;
  }

  std::optional<Frame> fieldValue(Kind k, std::string_view s) {
    Frame& top = frames_.back();
    const std::size_t i = std::exchange(top.pending, noField);
    if (i == noField) return std::nullopt;  // a key that names no field: its value is skipped
    const Field& field = top.fields->fields[i];
    // How messages name the field; built only for a message or a list.
    const auto path = [&] { return top.prefix + field.key; };
    const auto where = [&] { return "field " + top.fields->type + "." + path(); };
    if (field.kind != Field::Kind::list) {
      if (k == Kind::null) return std::nullopt;
      if (storeScalar(field, k, s)) {
        markPresent(field);
      } else {
        typeError(refused(field, k, s), where(), typeName(field));
      }
      return std::nullopt;
    }
    if (k != Kind::array && k != Kind::null) {
      typeError(k, where(), typeName(field));
      return std::nullopt;
    }
    field.clear();  // a later occurrence of the key replaces an earlier one
    if (k == Kind::null) return std::nullopt;
    markPresent(field);
    Frame list;
    list.what = Frame::list;
    list.add = field.add;
    list.itemType = field.itemType;
    list.path = path();
    list.where = where();
    return list;
  }

  std::optional<Frame> itemValue(Kind k) {
    const Frame& top = frames_.back();
    // Every element counts as an item, a null one too.
    Record item = top.add();
    if (k == Kind::object) return itemFrame(std::move(item), top.path + ".");
    if (k != Kind::null) typeError(k, top.where, top.itemType);
    return std::nullopt;
  }

  bool end() {
    if (skipped_ > 0) {
      --skipped_;
    } else {
      frames_.pop_back();
    }
    return true;
  }

  const Record& root_;
  std::vector<Frame> frames_;
  std::size_t skipped_ = 0;  // depth inside a value that fills nothing
  std::string err_;
};

}  // namespace

Status Decode(std::string_view body, const Record& record) {
  if (Status checked = Check(body); !checked) return checked;
  std::vector<std::string_view> numbers;
  const std::string readable = detail::readerText(body, numbers);
  RecordFiller filler(record, numbers);
  if (auto read = detail::readEvents(readable, filler); !read) return read;
  return filler.Outcome();
}

}  // namespace platform::json
