// The sample controller of the application's one route. Stateless: each call owns its error
// list and user record, so it is safe to run for many requests at once.
#pragma once

#include <optional>
#include <string>

#include "core/router/router.h"
#include "src/lib/auth/auth.h"

namespace src::controller::test {

// Prints the caller's name and user record on standard output, parses the form and answers
// with the sample error list; a form failure is printed and leaves the answer unwritten.
void Inicial(platform::http::ResponseWriter& w, platform::http::Request& r,
             const core::router::Vars& vars);

// The record as the diagnostic line shows it: "<nil>", or "&{UserId:... Errors:[...]}" with
// the two credential fields always left blank.
std::string FormatUser(const std::optional<src::lib::auth::UserData>& user);

}  // namespace src::controller::test
