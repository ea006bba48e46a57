// The record decoding of the JSON reader, on RapidJSON's event reader.
#include "platform/json/reader.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text/text.h"
#include "platform/utf8/utf8.h"

namespace platform::json {

namespace {

using result::Fail;
using result::Status;

// Whether every byte of `s` is part of a valid UTF-8 sequence, as nearly every text is.
bool allValidUTF8(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = utf8::ValidSequence(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// `s` with each byte that starts no valid UTF-8 sequence replaced by U+FFFD.
std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const std::size_t n = utf8::ValidSequence(s);
    out += n == 0 ? std::string_view("\xEF\xBF\xBD") : s.substr(0, n);
    s.remove_prefix(n == 0 ? 1 : n);
  }
  return out;
}

// The UTF-16 code unit of the \u escape at the start of `s`, or -1 when none starts there.
long unicodeEscape(std::string_view s) {
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  long unit = 0;
  for (const char c : s.substr(2, 4)) unit = unit << 4 | text::HexValue(c);
  return unit;
}

// A copy of a checked text that RapidJSON reads the way Decode's rules want. RapidJSON refuses
// numbers beyond the range of a double and unpaired surrogate escapes, both of which are valid
// JSON. No field keeps a number, so each number becomes 0; an unpaired surrogate becomes
// U+FFFD, the character that stands for any code point a string cannot hold.
std::string readerText(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  std::size_t kept = 0;  // body[kept, i) goes to `out` as it stands
  const auto keep = [&](std::size_t upto) { out.append(body.substr(kept, upto - kept)); };
  bool inString = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (inString && c == '\\') {
      const long unit = unicodeEscape(body.substr(i));
      std::size_t width = unit < 0 ? 2 : 6;
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        const long low = unicodeEscape(body.substr(i + 6));
        if (unit <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
          width = 12;
        } else {
          keep(i);
          out += "\\ufffd";
          kept = i + width;
        }
      }
      i += width - 1;
    } else if (!inString && (c == '-' || text::IsDigit(c))) {
      keep(i);
      out += '0';
      while (i + 1 < body.size() &&
             std::string_view("0123456789.eE+-").find(body[i + 1]) != std::string_view::npos) {
        ++i;
      }
      kept = i + 1;
    } else if (c == '"') {
      inString = !inString;
    }
  }
  keep(body.size());
  return out;
}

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

// Fills a record from RapidJSON's events. Values of the wrong kind are skipped and the first
// one is kept as the failure; the rest of the document is still read.
class RecordFiller : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RecordFiller> {
 public:
  explicit RecordFiller(const Record& root) : root_(root) {}
  Status Outcome() const { return err_.empty() ? Status() : Fail(err_); }

  bool Null() { return value(Kind::null); }
  bool Bool(bool) { return value(Kind::boolean); }
  bool Int(int) { return value(Kind::number); }
  bool Uint(unsigned) { return value(Kind::number); }
  bool Int64(std::int64_t) { return value(Kind::number); }
  bool Uint64(std::uint64_t) { return value(Kind::number); }
  bool Double(double) { return value(Kind::number); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return value(Kind::number); }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return value(Kind::string, std::string_view(s, n));
  }
  bool StartObject() { return value(Kind::object); }
  bool StartArray() { return value(Kind::array); }
  bool EndObject(rapidjson::SizeType) { return end(); }
  bool EndArray(rapidjson::SizeType) { return end(); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (skipped_ > 0) return true;
    const std::string_view key(s, n);
    Frame& top = frames_.back();
    top.pending =
        allValidUTF8(key) ? findField(*top.fields, key) : findField(*top.fields, validUTF8(key));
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
    if (!err_.empty()) return;
    err_ = "json: cannot unmarshal " + std::string(kindName(k)) + " into ";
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
    if (field.kind == Field::Kind::text) {
      if (k == Kind::string) {
        if (allValidUTF8(s)) {
          field.text->assign(s);
        } else {
          *field.text = validUTF8(s);
        }
      } else if (k != Kind::null) {
        typeError(k, where(), "string");
      }
      return std::nullopt;
    }
    if (k != Kind::array && k != Kind::null) {
      typeError(k, where(), "[]" + field.itemType);
      return std::nullopt;
    }
    field.clear();  // a later occurrence of the key replaces an earlier one
    if (k == Kind::null) return std::nullopt;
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
  const std::string readable = readerText(body);
  RecordFiller filler(record);
  rapidjson::Reader reader;
  rapidjson::StringStream stream(readable.c_str());
  const rapidjson::ParseResult parsed =
      reader.Parse<rapidjson::kParseIterativeFlag>(stream, filler);
  if (parsed.IsError()) {
    return Fail(std::string("json: ") + rapidjson::GetParseError_En(parsed.Code()));
  }
  return filler.Outcome();
}

}  // namespace platform::json
