// The timer's look at connections whose time is up: one whose whole next request has arrived
// waits on for a worker (the shard's are all busy), looked at again later, with its bytes left
// unread; one whose client has not sent a whole header, or whose header is begun in the server's
// own buffer, is expired as its time limit says. While the server drains, a kept connection on
// which any byte has arrived waits on too: the drain closes only those that sent nothing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "platform/server/shard.h"
#include "platform/server/slot.h"
#include "platform/server/timer.h"

namespace {

using namespace std::chrono_literals;
using platform::server::detail::Clock;
using platform::server::detail::ExpireDue;
using platform::server::detail::Shard;
using platform::server::detail::Slot;
using platform::server::detail::Waits;
namespace detail = platform::server::detail;

struct Case {
  std::string name;
  Waits waits;       // what the connection waited for when it parked
  std::string sent;  // what its client has sent, none of it read by the server
  bool expired;
  bool draining = false;
};

TEST(TimerLook, AConnectionWhoseWholeRequestHasArrivedWaitsForAWorker) {
  const Case cases[] = {
      {"nothing sent", Waits::fresh, "", true},
      {"a header begun", Waits::fresh, "GET / HTTP/1.1\r\nHost: x\r\n", true},
      {"a whole header", Waits::fresh, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"a whole header and a body begun", Waits::fresh,
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab", false},
      {"the next request on a kept connection", Waits::idle, "GET /b HTTP/1.1\r\nHost: x\r\n\r\n",
       false},
      {"a kept connection with nothing sent", Waits::idle, "", true},
      {"a header begun in the server's buffer", Waits::request, "Host: x\r\n\r\n", true},
      {"draining: a kept connection with nothing sent", Waits::idle, "", true, true},
      {"draining: a kept connection with a header begun", Waits::idle, "GET /b HTTP/1.1\r\n", false,
       true},
      {"draining: a fresh connection with a header begun", Waits::fresh, "GET /b HTTP/1.1\r\n",
       true, true},
  };
  const std::atomic<bool> draining{false};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    ASSERT_EQ(::write(fds[1], c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    Shard shard;
    Slot slot;
    slot.shard = &shard;
    slot.conn.Open(fds[0], "peer", Clock::now() - 2h, 1s, draining);
    slot.word.store(detail::word(1, detail::parked));
    slot.waits = c.waits;
    const auto before = Clock::now();
    shard.heap.Set(&slot, before - 1s);
    ExpireDue(shard, c.draining, 1h);
    EXPECT_EQ(detail::stateOf(slot.word.load()) == detail::expired, c.expired);
    if (!c.expired) {
      ASSERT_TRUE(slot.deadline.has_value());
      EXPECT_GE(*slot.deadline, before + 1h);
      EXPECT_EQ(shard.heap.Earliest(), &slot);
      // The look read nothing off the socket.
      std::string unread(c.sent.size() + 1, '\0');
      EXPECT_EQ(::recv(fds[0], unread.data(), unread.size(), 0),
                static_cast<ssize_t>(c.sent.size()));
    }
    shard.heap.Set(&slot, std::nullopt);
    slot.conn.Reset();
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

}  // namespace
