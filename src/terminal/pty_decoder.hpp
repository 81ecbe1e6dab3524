// Turns the byte blocks read from a terminal into text events: split characters are held between reads.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace morvet {

// Bytes held back while no valid text precedes them, before they are delivered with U+FFFD.
inline constexpr size_t kPtyPendingLimit = 16;

class PtyTextDecoder {
 public:
  // The text to deliver for this block (possibly empty); undecodable bytes may stay pending.
  std::string feed(std::string_view bytes);
  // Whatever is still pending, decoded with replacement.
  std::string finish();
  size_t pending() const { return pending_.size(); }

 private:
  std::string pending_;
};

}  // namespace morvet
