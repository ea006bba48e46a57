#include "core/scope/scope.h"

#include "core/request/request.h"
#include "core/response/response.h"

namespace core::scope {

// The writer is bound before the request, in the order entry handlers have always bound them.
RequestScope::RequestScope(platform::http::ResponseWriter& w, platform::http::Request& r)
    : previousRequest_(request::Current()), previousWriter_(response::Current()) {
  response::SetResponseWriter(w);
  request::SetRequest(r);
}

RequestScope::~RequestScope() {
  request::Restore(previousRequest_);
  response::Restore(previousWriter_);
}

}  // namespace core::scope
