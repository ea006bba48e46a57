/// \file
/// The response holder and the JSON answer: JSON writes through the response writer stored for
/// the request being served on the calling thread. Each serving thread has its own holder.
#pragma once

#include "platform/http/http.h"
#include "platform/json/json.h"

namespace core::response {

/// Stores `w` as the calling thread's current response writer; `w` must outlive the request.
void SetResponseWriter(platform::http::ResponseWriter& w);

/// Answers the current request with `data` as JSON: "Content-Type: application/json" (replacing
/// any earlier value), status 200 and the document. When `data` fails to encode, the plain-text
/// error reply with status 500 goes out instead. Throws std::logic_error when no writer is set.
void JSON(const platform::json::Writable& data);

}  // namespace core::response
