// The login middleware of the application's route. Stateless; safe from many threads.
#pragma once

#include "core/router/router.h"

namespace src::middleware::login {

// Lets every request through: reads nothing, writes nothing, returns true.
bool Logged(platform::http::ResponseWriter& w, platform::http::Request& r,
            const core::router::Vars& vars);

}  // namespace src::middleware::login
