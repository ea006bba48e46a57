// The process-wide budget for the answer bytes that outbound calls hold in memory
// (TALVERO_CURL_MEMORY_BUDGET). A call charges the bytes of its answer's body as it receives
// them and gives them back when the body is handed to Curl's caller or dropped: from then on
// the bytes are the caller's, so the budget bounds what the calls in flight hold, not what
// their callers keep. Private to package curl; one counter without a lock, safe from many
// threads, while a Share belongs to the one call that holds it.
#pragma once

#include <cstddef>
#include <string>

#include "platform/result/result.h"

namespace src::lib::curl {

// The failure of a call whose answer would take the process over `budget`.
platform::result::Failure overBudget(size_t budget);

// The bytes that all calls hold now.
size_t HeldBytes();

// One call's part of the budget, given back when it goes.
class Share {
 public:
  Share() = default;
  explicit Share(size_t budget) : budget_(budget) {}
  ~Share() { Release(); }
  Share(Share&& other) noexcept;
  Share& operator=(Share&& other) noexcept;
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  // Charges `bytes` more; false, with nothing charged, when the process would pass the budget.
  bool Charge(size_t bytes);
  size_t Bytes() const { return bytes_; }
  // Gives back everything charged. The release that brings the process's held bytes back near
  // zero after a burst also hands the heap's free pages back to the system.
  void Release();

 private:
  size_t budget_ = 0;
  size_t bytes_ = 0;
};

}  // namespace src::lib::curl
