/// \file
/// The request holder: the request being served on the calling thread. Each serving thread has
/// its own holder, so requests served at the same time never see each other's.
#pragma once

#include <string>

#include "platform/http/http.h"

namespace core::request {

/// Stores `r` as the calling thread's current request; `r` must outlive its handling. A
/// request served through core/scope's RequestScope is unset again when it ends.
void SetRequest(platform::http::Request& r);

/// The calling thread's current request, or null when none is set.
platform::http::Request* Current();

/// Makes `r` the calling thread's current request again; null leaves the thread with none.
/// For a scope that ends (core/scope), which hands back what was current before it.
void Restore(platform::http::Request* r);

/// The method of the current request ("GET", "POST", ...), as the server parsed it.
/// Throws std::logic_error when this thread has no request set.
std::string Method();

}  // namespace core::request
