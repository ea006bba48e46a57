#include "core/response/response.h"

#include <stdexcept>
#include <string>

namespace core::response {

namespace {

// A request is served from start to end on one thread, so a thread-bound holder is per request.
thread_local platform::http::ResponseWriter* responseWriter = nullptr;

// Every answer that encodes carries 200: errors travel in the body, not in the status.
constexpr int responseCode = 200;

}  // namespace

void SetResponseWriter(platform::http::ResponseWriter& w) { responseWriter = &w; }

platform::http::ResponseWriter* Current() { return responseWriter; }

void Restore(platform::http::ResponseWriter* w) { responseWriter = w; }

void JSON(const platform::json::Writable& data) {
  if (responseWriter == nullptr) {
    throw std::logic_error("response: no response writer set on this thread");
  }
  WriteJSON(*responseWriter, data, responseCode);
}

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

}  // namespace core::response
