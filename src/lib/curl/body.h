// An answer's body as a transfer receives it, held within the call's bound and the process's
// budget, and handed over whole at the end. Private to package curl; a Body belongs to the one
// transfer, and then the one call, that fills it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/memory/memory.h"
#include "platform/result/result.h"
#include "src/lib/curl/budget.h"

namespace src::lib::curl {

// The limits a body is read within: the call's own bound and the process's budget.
struct Bounds {
  size_t call = 0;
  size_t budget = 0;
};

// The failure of a body that would pass `maxBody` bytes.
platform::result::Failure bodyTooLarge(size_t maxBody);

class Body {
 public:
  Body() = default;
  explicit Body(Bounds bounds) : bounds_(bounds), share_(bounds.budget) {}

  // Appends `data`. Past the call's bound it keeps the bytes up to the bound and fails with
  // bodyTooLarge; when the budget cannot take the bytes it drops everything it holds, giving
  // it back, and fails with overBudget.
  platform::result::Status Append(std::string_view data);
  size_t Size() const { return size_; }
  // The bytes it has room for before it must grow again.
  size_t Capacity() const;
  // The whole body; the body is then empty and its bytes are given back to the budget.
  std::string Take();

 private:
  struct Block {
    platform::memory::Pages pages;
    size_t used = 0;
  };

  platform::result::Status store(std::string_view data);

  Bounds bounds_;
  Share share_;
  std::string head_;  // the first bytes: a small body is all here and is handed over as it is
  std::vector<Block> blocks_;
  size_t size_ = 0;
};

}  // namespace src::lib::curl
