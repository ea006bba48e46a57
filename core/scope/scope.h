/// \file
/// The request scope: binds a request and its response writer to the per-thread holders
/// (core/request, core/response) for the length of one request, and unbinds them when it ends.
/// A scope belongs to the thread that made it and must end on that thread.
#pragma once

#include "platform/http/http.h"

namespace core::scope {

/// While it lives, `r` and `w` are the calling thread's current request and response writer;
/// when it ends, by return or by exception, the holders go back to what they held before (none,
/// outside another scope), so that `Method()` and `JSON()` after the request throw instead of
/// reaching objects that are gone. Both must outlive the scope.
class RequestScope {
 public:
  /// Binds `w` and `r` to the calling thread's holders until the scope ends.
  RequestScope(platform::http::ResponseWriter& w, platform::http::Request& r);
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  platform::http::Request* previousRequest_;
  platform::http::ResponseWriter* previousWriter_;
};

}  // namespace core::scope
