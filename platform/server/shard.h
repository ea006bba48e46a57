// A shard of the pool: one epoll set, the workers that wait on it, the deadlines of its parked
// connections, and the bench where its spares rest. Private to package server; each member
// says what guards it; the counts are atomics that any thread reads.
//
// One epoll set per core, each with its own workers and deadlines: one set shared by every
// thread would have them all queue on the kernel's lock of that set at each arming and
// wake-up. A shard runs one worker at a time on its core; another joins only while one is
// blocked (in a BlockingScope) or stuck in a long handler.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

#include "platform/server/deadlines.h"

namespace platform::server::detail {

struct Shard {
  // One worker thread: its state is written by the thread itself and read by the timer.
  struct Worker {
    std::thread thread;
    std::atomic<std::int64_t> busySince{0};  // when it took its event; 0 while it waits
    std::atomic<pid_t> tid{0};               // the kernel's id of the thread, once it runs
    std::atomic<bool> inScope{false};        // inside a BlockingScope, counted in `blocked`
    bool done = false;                       // ended, to be joined; guarded by threadsMutex
  };

  int epollFd = -1;
  std::list<Worker> workers;                 // guarded by the pool's threadsMutex
  std::atomic<unsigned> total{0};            // workers started and not ended, benched ones included
  std::atomic<unsigned> waiting{0};          // workers inside epoll_wait
  std::atomic<unsigned> blocked{0};          // workers inside a BlockingScope
  std::atomic<unsigned> stuck{0};            // as the timer last counted them
  std::atomic<std::int64_t> lastBlocked{0};  // when a worker last entered a BlockingScope

  // A spare it needed could not start (Options::maxWorkers, or the system refused a thread):
  // the timer looks again at each look. Guarded by the pool's threadsMutex.
  bool starved = false;

  std::mutex mutex;  // guards the heap, its slots' deadlines and their parking
  DeadlineHeap heap;

  // Spares not needed any more wait here, off the epoll set, to be called back before a new
  // thread is made; one set waited on by many idle threads would hand each event to a cold one.
  std::mutex benchMutex;  // guards calls, dismissals, benchStop and changes of benched
  std::condition_variable bench;
  std::atomic<unsigned> benched{0};
  unsigned calls = 0;       // benched spares asked back and not yet back
  unsigned dismissals = 0;  // benched spares asked to end, to make room for another shard's
  bool benchStop = false;

  // Workers sharing the core: not in a BlockingScope, not on the bench.
  unsigned running() const {
    return total.load(std::memory_order_relaxed) - blocked.load(std::memory_order_relaxed) -
           benched.load(std::memory_order_relaxed);
  }
  // Whether the shard needs a spare: none of its workers waits for events, and those sharing
  // the core are none, or one beside a blocked worker, or all stuck.
  bool needsSpare() const {
    if (waiting.load(std::memory_order_acquire) > 0) return false;
    const unsigned run = running();
    const unsigned stuckNow = stuck.load(std::memory_order_relaxed);
    return run == 0 || (run < 2 && blocked.load(std::memory_order_relaxed) > 0) ||
           (stuckNow > 0 && run <= stuckNow);
  }
};

}  // namespace platform::server::detail
