// Cells and rows: reading a cell as the type a caller asks for, or a failure that names both
// kinds.
#include "platform/sql/pool.h"
#include "platform/text/text.h"

namespace platform::sql {

namespace {

using result::Fail;
using result::Result;

template <class T>
constexpr std::string_view wantedName() {
  if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "uint64";
  if constexpr (std::is_same_v<T, double>) return "double";
  if constexpr (std::is_same_v<T, std::string>) return "text";
  if constexpr (std::is_same_v<T, Blob>) return "bytes";
  if constexpr (std::is_same_v<T, DateTime>) return "date-time";
  if constexpr (std::is_same_v<T, bool>) return "bool";
}

// The cell as T where the kinds allow it: the kind itself, and the few widenings the reader of
// a column expects (an int64 of 0 or more as uint64, text as bytes, 0 or 1 as a switch).
template <class T>
std::optional<T> convert(const Value::Cell& cell) {
  if (const T* same = std::get_if<T>(&cell)) return *same;
  const std::int64_t* integer = std::get_if<std::int64_t>(&cell);
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    if (integer != nullptr && *integer >= 0) return static_cast<std::uint64_t>(*integer);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (integer != nullptr && (*integer == 0 || *integer == 1)) return *integer == 1;
  } else if constexpr (std::is_same_v<T, Blob>) {
    if (const auto* text = std::get_if<std::string>(&cell)) return Blob{*text};
  }
  return std::nullopt;
}

}  // namespace

std::string_view Value::KindName() const {
  static constexpr std::string_view names[] = {"NULL", "int64", "uint64",    "double",
                                               "text", "bytes", "date-time", "bool"};
  return names[cell_.index()];
}

Result<Value> Row::At(std::string_view column) const {
  for (size_t i = 0; i < columns_->size(); ++i) {
    if ((*columns_)[i] == column) return cells_[i];
  }
  return Fail("sql: no column " + text::Quote(column) + " in the row");
}

Result<Value> Row::At(std::size_t index) const {
  if (index < cells_.size()) return cells_[index];
  return Fail("sql: no column " + std::to_string(index) + " in a row of " +
              std::to_string(cells_.size()));
}

std::string Row::describe(std::string_view column) { return "column " + text::Quote(column); }
std::string Row::describe(std::size_t index) { return "column " + std::to_string(index); }

template <class T>
Result<T> Row::As(const Value& cell, const std::string& column) {
  if (std::optional<T> value = convert<T>(cell.cell())) return std::move(*value);
  return Fail("sql: " + column + " is " + std::string(cell.KindName()) + ", not " +
              std::string(wantedName<T>()));
}

template Result<std::int64_t> Row::As(const Value&, const std::string&);
template Result<std::uint64_t> Row::As(const Value&, const std::string&);
template Result<double> Row::As(const Value&, const std::string&);
template Result<std::string> Row::As(const Value&, const std::string&);
template Result<Blob> Row::As(const Value&, const std::string&);
template Result<DateTime> Row::As(const Value&, const std::string&);
template Result<bool> Row::As(const Value&, const std::string&);

}  // namespace platform::sql
