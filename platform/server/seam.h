// A seam for tests: the pool's thread starts made to fail on purpose, as the system fails them
// at its limits (EAGAIN), since a test cannot make a process short of threads without making
// every other thread of it short too. Private to package server; safe from any thread.
#pragma once

namespace platform::server::detail {

// Makes the next `count` worker threads that any pool tries to start fail as a thread the
// system refuses; 0 lets them start again.
void RefuseThreadStarts(unsigned count);

}  // namespace platform::server::detail
