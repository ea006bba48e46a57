// How a large body grows without ever holding much more than its bytes: past a small first
// piece it is kept in blocks of pages of its own, each a quarter of what the body holds by then
// (from 64 KiB to 2 MiB), so the room it holds is at most about 1.25 times its bytes, and
// nothing is copied while it grows. Take joins the blocks once into a string of the exact size:
// that string's pages take memory only as they are written, and each block is unmapped as soon
// as it has been copied, so the join holds at most the body plus one block (a quarter of it, or
// 2 MiB) at any moment. A string grown in place by doubling holds twice its bytes each time it
// moves to a buffer of double the size, and leaves the old buffers behind in the heap.
#include "src/lib/curl/body.h"

#include <algorithm>
#include <cstring>

namespace src::lib::curl {
namespace {

using platform::result::Fail;
using platform::result::Status;

constexpr size_t headBytes = 64 << 10;
constexpr size_t minBlock = 64 << 10;
constexpr size_t maxBlock = 2 << 20;

}  // namespace

platform::result::Failure bodyTooLarge(size_t maxBody) {
  return Fail("response body exceeds " + std::to_string(maxBody) + " bytes");
}

Status Body::Append(std::string_view data) {
  const size_t room = bounds_.call > size_ ? bounds_.call - size_ : 0;
  const std::string_view kept = data.substr(0, std::min(data.size(), room));
  if (!kept.empty()) {
    if (!share_.Charge(kept.size())) {
      // The call is over: what it held goes back to the system and the budget at once, so
      // that the calls still reading can have it.
      Take();
      return overBudget(bounds_.budget);
    }
    if (Status stored = store(kept); !stored) return stored;
  }
  if (kept.size() < data.size()) return bodyTooLarge(bounds_.call);
  return {};
}

Status Body::store(std::string_view data) {
  size_ += data.size();
  if (blocks_.empty()) {
    const size_t first = std::min(data.size(), headBytes - head_.size());
    head_.append(data.substr(0, first));
    data.remove_prefix(first);
  }
  while (!data.empty()) {
    if (blocks_.empty() || blocks_.back().used == blocks_.back().pages.Capacity()) {
      Block block{platform::memory::Pages(std::clamp(size_ / 4, minBlock, maxBlock)), 0};
      if (block.pages.Data() == nullptr) {
        size_ -= data.size();
        return Fail("response body: out of memory");
      }
      blocks_.push_back(std::move(block));
    }
    Block& last = blocks_.back();
    const size_t n = std::min(data.size(), last.pages.Capacity() - last.used);
    std::memcpy(last.pages.Data() + last.used, data.data(), n);
    last.used += n;
    data.remove_prefix(n);
  }
  return {};
}

size_t Body::Capacity() const {
  size_t room = head_.capacity();
  for (const Block& b : blocks_) room += b.pages.Capacity();
  return room;
}

std::string Body::Take() {
  std::string whole;
  if (blocks_.empty()) {
    whole = std::move(head_);
  } else {
    whole.reserve(size_);
    whole.append(head_);
    std::string().swap(head_);
    for (Block& b : blocks_) {
      whole.append(b.pages.Data(), b.used);
      b.pages.Release();
    }
    blocks_.clear();
  }
  head_.clear();
  size_ = 0;
  share_.Release();
  return whole;
}

}  // namespace src::lib::curl
