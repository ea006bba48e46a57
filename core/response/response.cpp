#include "core/response/response.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/errorHandler/errorHandler.h"
#include "platform/text/text.h"

namespace core::response {

namespace {

// A request is served from start to end on one thread, so a thread-bound holder is per request.
thread_local platform::http::ResponseWriter* responseWriter = nullptr;

// Every answer that encodes carries 200: errors travel in the body, not in the status.
constexpr int responseCode = 200;

using platform::result::Fail;
using platform::result::Status;
using Fields = std::initializer_list<Field>;

platform::http::ResponseWriter& current() {
  if (responseWriter == nullptr) {
    throw std::logic_error("response: no response writer set on this thread");
  }
  return *responseWriter;
}

// The statuses whose answers carry no body: the interim ones, 204 and 304.
bool carriesBody(int status) { return status >= 200 && status != 204 && status != 304; }

// Refuses what no answer may carry. A value stays out of the message: it may be a secret.
Status checkAnswer(int status, Fields fields) {
  if (status < 100 || status > 599) {
    return Fail("response: invalid status " + std::to_string(status));
  }
  for (const auto& [name, value] : fields) {
    if (!platform::text::IsToken(name)) {
      return Fail("response: invalid header field name " + platform::text::Quote(name));
    }
    if (!platform::text::IsFieldValue(value)) {
      return Fail("response: invalid header field value for " + platform::text::Quote(name));
    }
  }
  return {};
}

// The fields replace the earlier values of their names; JSON is the type unless they name one.
void setFields(platform::http::Headers& header, int status, Fields fields) {
  for (const auto& field : fields) header.Del(field.first);
  for (const auto& [name, value] : fields) header.Add(std::string(name), std::string(value));
  const bool typed = std::any_of(fields.begin(), fields.end(), [](const Field& f) {
    return platform::text::EqualFold(f.first, "Content-Type");
  });
  if (!typed && carriesBody(status)) header.Set("Content-Type", "application/json");
}

// The answer of a body that did not encode: the client learns that the fault is the service's,
// not what it was.
void answerUnwritable(platform::http::ResponseWriter& w) {
  core::errorHandler::Errors errors;
  errors.InternalError("the answer could not be written");
  WriteJSON(w, errors, 500);
}

}  // namespace

void SetResponseWriter(platform::http::ResponseWriter& w) { responseWriter = &w; }

platform::http::ResponseWriter* Current() { return responseWriter; }

void Restore(platform::http::ResponseWriter* w) { responseWriter = w; }

void JSON(const platform::json::Writable& data) { WriteJSON(current(), data, responseCode); }

void WriteJSON(platform::http::ResponseWriter& w, const platform::json::Writable& data,
               int status) {
  platform::json::Writer out;
  if (const auto written = data.WriteTo(out); !written.ok()) {
    platform::http::Error(w, written.error(), 500);
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // A client that has gone away is not this answer's concern.
  w.Write(out.Text());
}

Status Answer(int status, const platform::json::Writable& body, Fields fields) {
  return Answer(current(), status, body, fields);
}

Status Answer(platform::http::ResponseWriter& w, int status, const platform::json::Writable& body,
              Fields fields) {
  if (auto checked = checkAnswer(status, fields); !checked.ok()) return checked;
  platform::json::Writer out;
  if (carriesBody(status)) {
    if (auto written = body.WriteTo(out); !written.ok()) {
      answerUnwritable(w);
      return Fail("response: the answer's body did not encode: " + written.error());
    }
  }
  setFields(w.Header(), status, fields);
  w.WriteHeader(status);
  // A client that has gone away is not this answer's concern.
  if (carriesBody(status)) w.Write(out.Text());
  return {};
}

}  // namespace core::response
