/*
 * Answers true for each request; the parameters are unnamed because none is read.
 */
#include "src/middleware/login/login.h"

namespace src::middleware::login {

bool Logged(platform::http::ResponseWriter&, platform::http::Request&, const core::router::Vars&) {
  return true;
}

}  // namespace src::middleware::login
