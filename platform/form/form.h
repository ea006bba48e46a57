/// \file
/// Form parsing for incoming requests: a form-encoded request body and the URL query, parsed
/// into key/value lists. Stateless; calls on different requests may run at the same time.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"
#include "platform/result/result.h"

namespace platform::form {

/// Each key with its values in the order they appeared.
using Values = std::map<std::string, std::vector<std::string>>;

/// The largest form body that ParseForm reads; a longer one fails with "http: POST too large".
inline constexpr std::size_t MaxFormBytes = 10 << 20;

/// Parses a query string ("a=1&b=x+y;c") into `out`, appending values. Pairs are separated by
/// "&" or ";"; a failure skips its pair, parsing goes on, and the first failure is returned.
result::Status ParseQuery(std::string_view query, Values& out);

/// Parses the form of `r`: for POST, PUT and PATCH a body whose media type is
/// "application/x-www-form-urlencoded" (read once, at most MaxFormBytes + 1 bytes of it), then
/// the raw query. `form` gets the body's values before the query's. Returns "" on success, else
/// the first failure's message, the body's before the query's.
std::string ParseForm(http::Request& r, Values& form);

/// ParseForm for callers that only need to know whether the form parses.
std::string ParseForm(http::Request& r);

}  // namespace platform::form
