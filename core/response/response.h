/// \file
/// The response holder and the JSON answer: JSON writes through the response writer stored for
/// the request being served on the calling thread. Each serving thread has its own holder.
#pragma once

#include "platform/http/http.h"
#include "platform/json/json.h"

namespace core::response {

/// Stores `w` as the calling thread's current response writer; `w` must outlive the request.
/// A writer bound through core/scope's RequestScope is unset again when the request ends.
void SetResponseWriter(platform::http::ResponseWriter& w);

/// The calling thread's current response writer, or null when none is set.
platform::http::ResponseWriter* Current();

/// Makes `w` the calling thread's current writer again; null leaves the thread with none.
/// For a scope that ends (core/scope), which hands back what was current before it.
void Restore(platform::http::ResponseWriter* w);

/// Answers the current request with `data` as JSON: "Content-Type: application/json" (replacing
/// any earlier value), status 200 and the document. When `data` fails to encode, the plain-text
/// error reply with status 500 goes out instead. Throws std::logic_error when no writer is set.
void JSON(const platform::json::Writable& data);

/// Answers through `w` with `data` as JSON and `status`, as JSON does with 200: for an answer
/// given outside a request's scope, such as the server's own when it is overloaded.
void WriteJSON(platform::http::ResponseWriter& w, const platform::json::Writable& data, int status);

}  // namespace core::response
