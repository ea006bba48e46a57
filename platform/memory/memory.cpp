// mmap for the page blocks (POSIX); the allocator's knobs are glibc's own (mallopt, malloc_trim)
// and compile to nothing on any other C library. Under the sanitizers the allocator is theirs,
// so the knobs then touch an allocator that holds nothing.
#include "platform/memory/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform::memory {

std::size_t PageSize() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

Pages::Pages(std::size_t bytes) {
  const std::size_t page = PageSize();
  const std::size_t rounded = (bytes + page - 1) / page * page;
  void* mapped =
      ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return;
  data_ = static_cast<char*>(mapped);
  capacity_ = rounded;
}

Pages::~Pages() { Release(); }

Pages::Pages(Pages&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}

Pages& Pages::operator=(Pages&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void Pages::Release() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
  data_ = nullptr;
  capacity_ = 0;
}

void LimitArenas(int arenas) {
#if defined(__GLIBC__)
  if (arenas > 0) ::mallopt(M_ARENA_MAX, arenas);
#else
  (void)arenas;
#endif
}

void MapApartFrom(std::size_t bytes) {
#if defined(__GLIBC__)
  if (bytes > 0) ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
#else
  (void)bytes;
#endif
}

void ReturnFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace platform::memory
