// The budget is one atomic counter: a charge is a compare-and-swap that never lets the sum pass
// the budget, a release one subtraction. The heap is trimmed from the thread whose release ends
// a burst, at most once a second, so that the memory a burst of large answers left in the
// allocator goes back to the system instead of staying held.
#include "src/lib/curl/budget.h"

#include <atomic>
#include <chrono>
#include <utility>

#include "platform/memory/memory.h"

namespace src::lib::curl {
namespace {

// A burst is a time when the calls held at least this much; it has ended once they hold no
// more than quiet.
constexpr size_t burstBytes = size_t{16} << 20;
constexpr size_t quiet = size_t{1} << 20;
constexpr std::chrono::seconds trimEvery{1};

std::atomic<size_t> held{0};
std::atomic<size_t> highSinceTrim{0};
std::atomic<long long> lastTrim{0};  // steady clock, in its own ticks

void noteHigh(size_t now) {
  size_t high = highSinceTrim.load(std::memory_order_relaxed);
  while (now > high && !highSinceTrim.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
  }
}

// After a burst, once a second at most: the one thread that wins the swap trims.
void trimAfterBurst() {
  if (highSinceTrim.load(std::memory_order_relaxed) < burstBytes) return;
  const long long now = std::chrono::steady_clock::now().time_since_epoch().count();
  long long last = lastTrim.load(std::memory_order_relaxed);
  const long long every = std::chrono::steady_clock::duration(trimEvery).count();
  if (last != 0 && now - last < every) return;
  if (!lastTrim.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  highSinceTrim.store(0, std::memory_order_relaxed);
  platform::memory::ReturnFreeMemory();
}

}  // namespace

platform::result::Failure overBudget(size_t budget) {
  return platform::result::Fail("response bodies held in memory exceed the budget of " +
                                std::to_string(budget) + " bytes");
}

size_t HeldBytes() { return held.load(std::memory_order_relaxed); }

Share::Share(Share&& other) noexcept
    : budget_(other.budget_), bytes_(std::exchange(other.bytes_, 0)) {}

Share& Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = other.budget_;
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool Share::Charge(size_t bytes) {
  size_t now = held.load(std::memory_order_relaxed);
  do {
    if (bytes > budget_ || now > budget_ - bytes) return false;
  } while (!held.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  bytes_ += bytes;
  noteHigh(now + bytes);
  return true;
}

void Share::Release() {
  if (bytes_ == 0) return;
  const size_t left = held.fetch_sub(bytes_, std::memory_order_relaxed) - bytes_;
  bytes_ = 0;
  if (left <= quiet) trimAfterBurst();
}

}  // namespace src::lib::curl
