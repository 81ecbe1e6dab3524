// Appending to a text that may grow to tens of megabytes (a streamed answer) without faulting in each
// doubling of it, and without holding it twice while it moves to a larger block.
#pragma once
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace morvet {

// Past this size a text that outgrows its block moves to one eight times as large. Pages of a block are
// only backed once written, so the unused end costs address space, not memory; what it saves is the
// copies and the fresh pages of the doublings in between, which in a virtual machine cost more than the
// text itself.
inline constexpr size_t kGrowingTextStep = size_t{1} << 20;
// Past this capacity the text doubles as usual: an eightfold block of a text this long would ask for
// more address space than a small machine hands out.
inline constexpr size_t kGrowingTextWide = size_t{64} << 20;

// Moves `text` into a block of `capacity` bytes (at least its size). The old block's pages are given back
// to the system as their bytes are copied, so a text of a hundred megabytes is not held twice for the
// moment of its move.
void move_to_larger_block(std::string& text, size_t capacity);

// Makes room for `need` bytes in all, in the steps above once past the first one; below it the text
// grows as the string's own appends grow it.
inline void reserve_growing(std::string& text, size_t need) {
  if (need <= text.capacity() || need < kGrowingTextStep) return;
  const size_t factor = text.capacity() < kGrowingTextWide ? 8 : 2;
  move_to_larger_block(text, std::max(need, text.capacity() * factor));
}

inline void append_growing(std::string& text, std::string_view more) {
  reserve_growing(text, text.size() + more.size());
  text.append(more);
}

}  // namespace morvet
