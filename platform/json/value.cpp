// The JSON value: building, reading and writing one.
#include "platform/json/value.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace platform::json {

namespace {

// `members` with each key once: a later member's value replaces the earlier one's, in place.
Value::Members uniqueKeys(Value::Members members) {
  Value::Members out;
  // The input's size bounds how many members are kept, so no push_back below reallocates. A
  // reallocation could move short keys held inside their strings and leave the map's views
  // dangling.
  out.reserve(members.size());  // the views below point into `out`, which never moves
  std::unordered_map<std::string_view, std::size_t> where;
  for (auto& member : members) {
    // For members a=1, b=2, a=3, the third finds "a" at index 0 and overwrites its value, giving
    // a=3, b=2.
    if (const auto found = where.find(member.first); found != where.end()) {
      out[found->second].second = std::move(member.second);
      continue;
    }
    // Moved before its key is indexed: the map's view has to refer to the string in `out`, not to
    // the moved-from one in `members`.
    out.push_back(std::move(member));
    where.emplace(out.back().first, out.size() - 1);
  }
  return out;
}

}  // namespace

Value Value::Array(Elements elements) {
  Value v;
  v.data_ = std::move(elements);
  return v;
}

Value Value::Object(Members members) {
  Value v;
  v.data_ = uniqueKeys(std::move(members));
  return v;
}

std::optional<bool> Value::AsBool() const {
  if (const bool* b = std::get_if<bool>(&data_)) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> Value::AsInt() const {
  if (const std::int64_t* n = std::get_if<std::int64_t>(&data_)) return *n;
  return std::nullopt;
}

std::optional<double> Value::AsDouble() const {
  if (const double* d = std::get_if<double>(&data_)) return *d;
  // Above 2^53 not every integer has a double of its own: 9007199254740993 comes back as
  // 9007199254740992.
  if (const std::int64_t* n = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*n);
  return std::nullopt;
}

std::optional<std::string_view> Value::AsString() const {
  if (const std::string* s = std::get_if<std::string>(&data_)) return *s;
  return std::nullopt;
}

const Value::Elements* Value::AsArray() const { return std::get_if<Elements>(&data_); }

const Value::Members* Value::AsObject() const { return std::get_if<Members>(&data_); }

const Value* Value::Find(std::string_view key) const {
  const Members* members = AsObject();
  if (members == nullptr) return nullptr;
  // A linear scan; the first match is the only one, since Object and Set keep keys unique. The
  // pointer returned leads into the member vector, so a later Set that adds a key can invalidate
  // it.
  for (const auto& [name, value] : *members) {
    if (name == key) return &value;
  }
  return nullptr;
}

void Value::Append(Value element) {
  Elements* elements = std::get_if<Elements>(&data_);
  if (elements == nullptr) throw std::logic_error("json: Append on a value that is not an array");
  // `element` is a separate value by now, so appending a copy of this array to itself is well
  // defined.
  elements->push_back(std::move(element));
}

void Value::Set(std::string key, Value value) {
  Members* members = std::get_if<Members>(&data_);
  if (members == nullptr) throw std::logic_error("json: Set on a value that is not an object");
  // Searching first keeps each key unique, at the cost of a scan per call; Object uses a hash map
  // instead for many members at once.
  for (auto& [name, existing] : *members) {
    if (name == key) {
      existing = std::move(value);
      return;
    }
  }
  members->emplace_back(std::move(key), std::move(value));
}

bool Value::operator==(const Value& other) const { return data_ == other.data_; }

result::Status Value::WriteTo(Writer& out) const {
  // Type is the variant's index, so each std::get below matches its case only while Kind and the
  // variant list their alternatives in the same order.
  switch (Type()) {
    case Kind::null:
      out.Null();
      return {};
    case Kind::boolean:
      out.Bool(std::get<bool>(data_));
      return {};
    case Kind::integer:
      out.Int(std::get<std::int64_t>(data_));
      return {};
    case Kind::real:
      return out.Double(std::get<double>(data_));
    case Kind::string:
      out.String(std::get<std::string>(data_));
      return {};
    case Kind::array:
      out.BeginArray();
      for (const Value& element : std::get<Elements>(data_)) {
        // The first failure stops the walk and leaves the array open in `out`, so the writer's
        // text is then incomplete.
        if (auto written = element.WriteTo(out); !written) return written;
      }
      out.EndArray();
      return {};
    case Kind::object:
      out.BeginObject();
      for (const auto& [key, value] : std::get<Members>(data_)) {
        out.Key(key);
        if (auto written = value.WriteTo(out); !written) return written;
      }
      out.EndObject();
      return {};
  }
  return {};
}

result::Result<std::string> Write(const Value& value) {
  Writer out;
  // On failure the partial text is dropped with the local writer.
  if (auto written = value.WriteTo(out); !written) return written.failure();
  return out.Text();
}

}  // namespace platform::json
