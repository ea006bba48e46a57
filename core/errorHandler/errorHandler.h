/// \file
/// The error list that handlers fill and send as the JSON error envelope {"errors":[...]}.
/// A list is a plain value owned by the one request that builds it; it takes no lock.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "platform/json/json.h"

namespace core::errorHandler {

/// An error item without a parameter: "action_forbidden" or "internal_error".
struct apiError {
  std::string ErrorType;  ///< "type"
  std::string Message;    ///< "message"
};

/// An error item naming the request parameter at fault: always "invalid_parameter".
struct apiErrorParameter {
  std::string ErrorType;  ///< "type"
  std::string Parameter;  ///< "parameter"
  std::string Message;    ///< "message"
};

/// The error list of one request: the items in the order added, written as the error envelope.
class Errors : public platform::json::Writable {
 public:
  /// One item: without a parameter, or naming the request parameter at fault.
  using Item = std::variant<apiError, apiErrorParameter>;

  /// Each adder appends one item at the end; items are never removed.
  ///@{
  void InvalidParameter(std::string parameter, std::string message);
  void ActionForbidden(std::string message);
  void InternalError(std::string message);
  ///@}

  /// True when the list holds at least one item.
  bool Has() const { return !errors_.empty(); }
  /// The items in the order they were added.
  const std::vector<Item>& Items() const { return errors_; }

  /// Writes {"errors":[...]}, or {"errors":null} for a list without items. Never fails.
  platform::result::Status WriteTo(platform::json::Writer& out) const override;

 private:
  std::vector<Item> errors_;  // "errors"
};

}  // namespace core::errorHandler
