// The check of a listening socket made elsewhere: one handed over at start (ActivatedSocket)
// or given to Server::ListenOn. Private to package server; a plain function, safe from any
// thread.
#pragma once

#include "platform/result/result.h"

namespace platform::server::detail {

// Succeeds when `fd` is a listening TCP stream socket, IPv4 or IPv6; else fails with what it is
// instead, in the form "descriptor 3 is not a socket".
result::Status CheckListeningTcp(int fd);

}  // namespace platform::server::detail
