#include "core/request/request.h"

#include <stdexcept>

namespace core::request {

namespace {

// A request is served from start to end on one thread, so a thread-bound holder is per request.
thread_local platform::http::Request* request = nullptr;

}  // namespace

void SetRequest(platform::http::Request& r) { request = &r; }

platform::http::Request* Current() { return request; }

void Restore(platform::http::Request* r) { request = r; }

std::string Method() {
  if (request == nullptr) throw std::logic_error("request: no request set on this thread");
  return request->method;
}

}  // namespace core::request
