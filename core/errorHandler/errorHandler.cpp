#include "core/errorHandler/errorHandler.h"

#include <type_traits>
#include <utility>

namespace core::errorHandler {

namespace {

template <typename Item>
void writeItem(platform::json::Writer& out, const Item& e) {
  out.BeginObject();
  out.Key("type");
  out.String(e.ErrorType);
  if constexpr (std::is_same_v<Item, apiErrorParameter>) {
    out.Key("parameter");
    out.String(e.Parameter);
  }
  out.Key("message");
  out.String(e.Message);
  out.EndObject();
}

}  // namespace

void Errors::InvalidParameter(std::string parameter, std::string message) {
  errors_.emplace_back(
      apiErrorParameter{"invalid_parameter", std::move(parameter), std::move(message)});
}

void Errors::ActionForbidden(std::string message) {
  errors_.emplace_back(apiError{"action_forbidden", std::move(message)});
}

void Errors::InternalError(std::string message) {
  errors_.emplace_back(apiError{"internal_error", std::move(message)});
}

platform::result::Status Errors::WriteTo(platform::json::Writer& out) const {
  out.BeginObject();
  out.Key("errors");
  // A list without items goes out as null, not as an empty array.
  if (errors_.empty()) {
    out.Null();
  } else {
    out.BeginArray();
    for (const Item& item : errors_) {
      std::visit([&](const auto& e) { writeItem(out, e); }, item);
    }
    out.EndArray();
  }
  out.EndObject();
  return {};
}

}  // namespace core::errorHandler
