// Where the threads of a test's handlers or peers wait until the test opens it: the test can
// wait until a number of them are inside, and count those that have left. Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tests::support {

class Gate {
 public:
  // Called by a waiting thread: waits until Open, or `bound` as a safety; true when opened.
  bool Pass(std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++inside_;
    changed_.notify_all();
    bool opened = changed_.wait_for(lock, bound, [&] { return open_; });
    --inside_;
    ++passed_;
    changed_.notify_all();
    return opened;
  }
  // Waits until `n` threads are inside at once; false when that does not happen in `bound`.
  bool WaitInside(int n, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return inside_ >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int Inside() {
    std::lock_guard<std::mutex> lock(mutex_);
    return inside_;
  }
  int Passed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return passed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int inside_ = 0;
  int passed_ = 0;
};

}  // namespace tests::support
