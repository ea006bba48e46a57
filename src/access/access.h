// The access log: with TALVERO_ACCESS_LOG=1, one log line per request once its answer has gone,
// "access: GET /path 200 229 1.2ms lookup=ok". Holds no state; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/env/env.h"
#include "platform/server/server.h"

namespace src::access {

// The access log's setting: off unless "1".
inline constexpr platform::env::Setting<platform::env::Switch> Enabled{
    "TALVERO_ACCESS_LOG",
    "1 writes a line per request on standard error once it is answered: method, path without "
    "the query, status, body bytes, milliseconds, user lookup outcome",
    false};

// The line of `request`, whose user lookup came to `lookup`: "access: <method> <path>
// <status> <body bytes> <milliseconds>ms lookup=<outcome>", the status "-" when none was sent.
// Method and path are outside input: every byte that is not printable ASCII, a space or a
// backslash is written as \xNN, so that neither can break the line or forge a field. Neither
// the query nor any header is in it.
std::string Line(const platform::server::Answered& request, std::string_view lookup);

// Logs the line of `request` with the outcome of the lookup the calling thread made for it:
// the server's Options::answered, which it calls on the thread that served the request.
void Write(const platform::server::Answered& request);

}  // namespace src::access
