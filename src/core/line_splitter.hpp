// Lines out of a stream read in pieces: each byte looked at once, each kept line held to a cap.
#pragma once
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace morvet {

// A line longer than the cap keeps its first `max_line_bytes` bytes and drops the rest up to its line
// feed, so a stream without line breaks takes neither unbounded memory nor a rescan per piece.
class LineSplitter {
 public:
  explicit LineSplitter(size_t max_line_bytes) : max_(max_line_bytes) {}

  // Hands `on_line(std::string_view line, bool clipped)` each line the piece completes, without its line
  // feed; stops early, answering false, once `on_line` answers false.
  template <class OnLine>
  bool feed(std::string_view piece, OnLine&& on_line) {
    while (!piece.empty()) {
      const void* hit = std::memchr(piece.data(), '\n', piece.size());
      const size_t len = hit ? static_cast<size_t>(static_cast<const char*>(hit) - piece.data()) : piece.size();
      const std::string_view part = piece.substr(0, len);
      if (!hit) {
        hold(part);
        return true;
      }
      piece.remove_prefix(len + 1);
      if (pending_.empty() && !clipped_) {
        if (!on_line(part.substr(0, max_), part.size() > max_)) return false;
        continue;
      }
      hold(part);
      const bool clipped = clipped_;
      clipped_ = false;
      std::string line = std::move(pending_);
      pending_.clear();
      if (!on_line(std::string_view(line), clipped)) return false;
    }
    return true;
  }

  // The last line when the stream ended without a line feed after it; true when there was none.
  template <class OnLine>
  bool finish(OnLine&& on_line) {
    if (pending_.empty() && !clipped_) return true;
    const bool clipped = clipped_;
    clipped_ = false;
    std::string line = std::move(pending_);
    pending_.clear();
    return on_line(std::string_view(line), clipped);
  }

 private:
  void hold(std::string_view part) {
    const size_t room = max_ - pending_.size();
    pending_.append(part.substr(0, room));
    if (part.size() > room) clipped_ = true;
  }

  size_t max_;
  std::string pending_;
  bool clipped_ = false;
};

}  // namespace morvet
