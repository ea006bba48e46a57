/// \file
/// The process's memory as the system sees it: blocks of pages mapped apart from the heap, which
/// go back to the system the moment they are released, and the heap allocator's own knobs (how
/// many arenas it keeps, giving its free pages back). Nothing here holds state; every function
/// is safe from many threads, and a Pages block belongs to one owner at a time.
#pragma once

#include <cstddef>

namespace platform::memory {

/// The size of one page of memory.
std::size_t PageSize();

/// A block of zero-filled pages of its own. Pages the owner never writes take no memory, and
/// releasing the block unmaps it at once, so a large buffer made of such blocks never stays
/// behind in the heap after it is freed.
class Pages {
 public:
  Pages() = default;
  /// Maps at least `bytes`, rounded up to whole pages; Data() is null when the system refuses.
  explicit Pages(std::size_t bytes);
  ~Pages();
  /// Takes the block of `other`, which is left empty.
  Pages(Pages&& other) noexcept;
  /// Releases this block, then takes the block of `other`, which is left empty.
  Pages& operator=(Pages&& other) noexcept;
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  /// The first byte of the block; null when it is empty.
  char* Data() const { return data_; }
  /// The block's size in bytes, whole pages; 0 when it is empty.
  std::size_t Capacity() const { return capacity_; }
  /// Unmaps the block now; it is then empty.
  void Release();

 private:
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
};

/// Bounds the number of arenas of the heap allocator, so that memory freed by many threads
/// gathers in few places instead of staying spread over one arena per thread. To be called at
/// start-up, before threads allocate; does nothing where the allocator has no such knob.
void LimitArenas(int arenas);

/// Makes the heap allocator give every allocation of at least `bytes` pages of its own, which
/// go back to the system when it is freed, instead of a place in an arena that it may keep.
/// Without this the allocator raises that size by itself, up to 32 MiB, after it frees a large
/// block, and large bodies freed after a burst then stay held. To be called at start-up; does
/// nothing where the allocator has no such knob.
void MapApartFrom(std::size_t bytes);

/// Gives the system back the free pages of every arena of the heap allocator. It walks the
/// whole heap under the allocator's locks, so it is for after a burst, not for every call; does
/// nothing where the allocator cannot do it.
void ReturnFreeMemory();

}  // namespace platform::memory
