// The move of a long text to a larger block, its old pages given back as it goes.
#include "core/growing_text.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace morvet {

namespace {

// Copied and given back this much at a time: one huge page, so that a block backed by huge pages is
// released whole pages at a time.
constexpr size_t kMovePiece = size_t{2} << 20;

}  // namespace

void move_to_larger_block(std::string& text, size_t capacity) {
  if (capacity <= text.capacity()) return;
  // A short text is moved as the string moves it: its old block is small.
  if (text.size() < kMovePiece * 2) {
    text.reserve(capacity);
    return;
  }
  std::string grown;
  grown.reserve(capacity);
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const char* const from = text.data();
  const size_t size = text.size();
  // Only whole pages inside the text's bytes are given back: the allocator's own records lie before the
  // first byte and after the block's end, and the old block is read no more once copied and freed below.
  uintptr_t released = (reinterpret_cast<uintptr_t>(from) + page - 1) & ~(page - 1);
  for (size_t at = 0; at < size; at += kMovePiece) {
    const size_t n = std::min(kMovePiece, size - at);
    grown.append(from + at, n);
    const uintptr_t copied = (reinterpret_cast<uintptr_t>(from + at + n)) & ~(page - 1);
    if (copied > released) {
      // Advice only: where the system refuses it, the old block is simply held until it is freed.
      (void)::madvise(reinterpret_cast<void*>(released), copied - released, MADV_DONTNEED);
      released = copied;
    }
  }
  text.swap(grown);
}

}  // namespace morvet
