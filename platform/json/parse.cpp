// The value reader: a checked text read into a Value on RapidJSON's event reader.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/json/internal.h"
#include "platform/json/value.h"

namespace platform::json {

namespace {

using result::Fail;

// Builds a Value from RapidJSON's events: each array or object is gathered while it is open
// and becomes one value of its container when it closes.
class ValueBuilder : public detail::NumberEvents<ValueBuilder> {
 public:
  using NumberEvents::NumberEvents;

  result::Result<Value> Outcome() {
    if (!err_.empty()) return Fail(err_);
    return std::move(root_);
  }
  // Why the build stopped, or empty when it did not stop it.
  const std::string& Stopped() const { return err_; }

  bool Null() { return add(); }
  bool Bool(bool b) { return add(b); }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return add(detail::validUtf8(std::string_view(s, n)));
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    open_.back().key = detail::validUtf8(std::string_view(s, n));
    return true;
  }
  bool StartObject() { return start(true); }
  bool StartArray() { return start(false); }
  bool EndObject(rapidjson::SizeType) {
    Open top = pop();
    return add(Value::Object(std::move(top.members)));
  }
  bool EndArray(rapidjson::SizeType) {
    Open top = pop();
    return add(Value::Array(std::move(top.elements)));
  }

 private:
  friend class detail::NumberEvents<ValueBuilder>;

  struct Open {
    bool object = false;
    Value::Elements elements;  // an array's
    Value::Members members;    // an object's
    std::string key;           // an object's: the key of the value to come
  };

  bool start(bool object) {
    open_.emplace_back().object = object;
    return true;
  }

  Open pop() {
    Open top = std::move(open_.back());
    open_.pop_back();
    return top;
  }

  // Makes the next value from `args` where it goes, the root or the innermost container.
  template <class... Args>
  bool add(Args&&... args) {
    if (open_.empty()) {
      root_ = Value(std::forward<Args>(args)...);
    } else if (Open& top = open_.back(); top.object) {
      top.members.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(top.key)),
                               std::forward_as_tuple(std::forward<Args>(args)...));
    } else {
      top.elements.emplace_back(std::forward<Args>(args)...);
    }
    return true;
  }

  bool number(std::string_view literal) {
    if (const auto n = detail::integerOf(literal)) return add(*n);
    if (const auto d = detail::doubleOf(literal)) return add(*d);
    err_ = "json: number " + detail::numberText(literal) + " is out of the range of a double";
    return false;
  }

  std::vector<Open> open_;
  Value root_;
  std::string err_;
};

}  // namespace

result::Result<Value> Parse(std::string_view text, ParseLimits limits) {
  if (text.size() > limits.maxBytes) {
    return Fail("json: text of " + std::to_string(text.size()) + " bytes is over the bound of " +
                std::to_string(limits.maxBytes));
  }
  if (detail::Syntax checked = detail::checkSyntax(text, limits.maxDepth); !checked.status) {
    if (checked.tooDeep) {
      return Fail("json: nesting deeper than " + std::to_string(limits.maxDepth) + " levels");
    }
    return checked.status.failure();
  }
  std::vector<std::string_view> numbers;
  const std::string readable = detail::readerText(text, numbers);
  ValueBuilder builder(numbers);
  if (auto read = detail::readEvents(readable, builder); !read && builder.Stopped().empty()) {
    return read.failure();
  }
  return builder.Outcome();
}

}  // namespace platform::json
