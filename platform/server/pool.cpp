// The pool's life: its epoll sets and standing workers made at the start, accepted connections
// taken in, and every connection and thread ended at the stop.
#include "platform/server/pool.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/server/conn.h"
#include "platform/server/scheduler.h"
#include "platform/server/shard.h"
#include "platform/server/slot.h"
#include "platform/server/timer.h"

namespace platform::server::detail {

namespace {

// The cores this process may run on.
unsigned usableCores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

}  // namespace

Pool::Pool(const http::Handler& handler, const Options& options)
    : impl_(std::make_unique<Impl>(handler, options)) {}

Pool::~Pool() { Stop(); }

result::Status Pool::Start() {
  Impl& p = *impl_;
  auto failed = [](std::string_view call) {
    return result::Fail(std::string(call) + ": " + std::system_category().message(errno));
  };
  p.stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (p.stopFd < 0) return failed("eventfd");
  std::size_t count =
      p.options.standingWorkers > 0 ? p.options.standingWorkers : std::max(1u, usableCores());
  // Each epoll set keeps a worker of its own, so there are no more of them than workers.
  if (p.options.maxWorkers > 0) count = std::min(count, p.options.maxWorkers);
  for (std::size_t i = 0; i < count; ++i) {
    auto shard = std::make_unique<Shard>();
    shard->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (shard->epollFd < 0) return failed("epoll_create1");
    p.shards.push_back(std::move(shard));
    // Level-triggered: once written, every worker sees it.
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = stopKey;
    if (::epoll_ctl(p.shards.back()->epollFd, EPOLL_CTL_ADD, p.stopFd, &event) != 0) {
      return failed("epoll_ctl");
    }
  }
  std::lock_guard<std::mutex> lock(p.threadsMutex);
  bool starved = false;
  for (auto& shard : p.shards) starved = !p.startWorker(*shard) || starved;
  // A standing worker the system refused is tried again at the timer's looks.
  if (starved) p.timer.ticking.store(true);
  try {
    p.timer.thread = std::thread([&p] { p.watch(); });
  } catch (const std::system_error& e) {
    return result::Fail(std::string("cannot start the timer thread: ") + e.what());
  }
  return {};
}

void Pool::Add(int fd, std::string remoteAddr, Clock::time_point accepted) {
  Impl& p = *impl_;
  Slot* slot = nullptr;
  {
    std::lock_guard<std::mutex> lock(p.openMutex);
    if (!p.closing && !p.shards.empty()) slot = p.slots.Make(fd);
    if (slot == nullptr) {
      ::close(fd);
      return;
    }
    ++p.open;
    std::uint32_t generation = generationOf(slot->word.load(std::memory_order_acquire));
    slot->word.store(word(generation, busy), std::memory_order_relaxed);
  }
  // A descriptor keeps its shard, so that its slot stays in one shard's heap.
  slot->shard = p.shards[static_cast<std::size_t>(fd) % p.shards.size()].get();
  slot->conn.Open(fd, std::move(remoteAddr), accepted, p.options.writeTimeout, p.drain.stopping);
  p.park(*slot);
  p.watchSocket(*slot);
}

void Pool::Stop() {
  Impl& p = *impl_;
  {
    std::lock_guard<std::mutex> lock(p.openMutex);
    p.closing = true;
  }
  // Every open socket is shut both ways: waiting ones become readable and are closed by the
  // worker that takes them; busy ones fail their next read or write and close.
  p.forEachOpen([](Slot&, int fd) { ::shutdown(fd, SHUT_RDWR); });
  {
    std::unique_lock<std::mutex> lock(p.openMutex);
    p.allClosed.wait(lock, [&p] { return p.open == 0; });
  }
  std::list<Shard::Worker> all;
  {
    std::lock_guard<std::mutex> lock(p.threadsMutex);
    p.stopping = true;
    for (auto& shard : p.shards) all.splice(all.end(), shard->workers);
  }
  if (p.stopFd >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(p.stopFd, &one, sizeof one);
  }
  for (auto& shard : p.shards) {
    std::lock_guard<std::mutex> lock(shard->benchMutex);
    shard->benchStop = true;
    shard->bench.notify_all();
  }
  for (Shard::Worker& w : all) w.thread.join();
  {
    std::lock_guard<std::mutex> lock(p.timer.mutex);
    p.timer.stop = true;
    p.timer.wake.notify_one();
  }
  if (p.timer.thread.joinable()) p.timer.thread.join();
  for (auto& shard : p.shards) {
    if (shard->epollFd >= 0) ::close(shard->epollFd);
    shard->epollFd = -1;
  }
  if (p.stopFd >= 0) ::close(p.stopFd);
  p.stopFd = -1;
}

}  // namespace platform::server::detail
