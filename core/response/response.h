/// \file
/// The response holder and the JSON answers: JSON and Answer write through the response writer
/// stored for the request being served on the calling thread. Each serving thread has its own
/// holder.
#pragma once

#include <initializer_list>
#include <string_view>
#include <utility>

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

/// One header field an answer adds: its name, then its value.
using Field = std::pair<std::string_view, std::string_view>;

/// Answers the current request with `status`, the header `fields` and `body` as JSON; as
/// Answer through an explicit writer. Throws std::logic_error when no writer is set.
platform::result::Status Answer(int status, const platform::json::Writable& body,
                                std::initializer_list<Field> fields = {});

/// Answers through `w` with `status`, the header `fields` and `body` as JSON. The fields
/// replace any earlier values of their names, and a name given twice goes out twice;
/// "Content-Type: application/json" is set unless a field names Content-Type. A status outside
/// 100 to 599, a field name that is not an HTTP token or a value with a control byte other
/// than the tab is refused: it fails, and nothing is written. 204, 304 and 1xx answers carry
/// no body, so `body` is not written and no Content-Type is added for them. When `body` fails
/// to encode, the answer is 500 with an error list of one internal error instead, without the
/// fields, and the encoding's failure is returned for the log.
platform::result::Status Answer(platform::http::ResponseWriter& w, int status,
                                const platform::json::Writable& body,
                                std::initializer_list<Field> fields = {});

}  // namespace core::response
