// Lines out of a stream read in pieces: each byte looked at once, each kept line held to a cap.
#pragma once
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace morvet {

// What becomes of a line longer than the cap.
enum class OverlongLine {
  // Its first `max_line_bytes` bytes are handed on, clipped; the rest up to its line feed is dropped.
  KeepStart,
  // Nothing of it is kept: what was held is given back the moment the cap is passed, and it is handed on
  // empty, clipped, at its line feed (for a reader that skips such lines whole).
  Drop,
};

// A line longer than the cap is clipped or dropped up to its line feed, so a stream without line breaks
// takes neither unbounded memory nor a rescan per piece.
class LineSplitter {
 public:
  explicit LineSplitter(size_t max_line_bytes, OverlongLine overlong = OverlongLine::KeepStart)
      : max_(max_line_bytes), overlong_(overlong) {}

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
        const bool over = part.size() > max_;
        if (!on_line(over && overlong_ == OverlongLine::Drop ? std::string_view() : part.substr(0, max_), over))
          return false;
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

  // The memory the line being read holds.
  size_t held_bytes() const { return pending_.capacity(); }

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
    if (clipped_) return;
    const size_t room = max_ - pending_.size();
    if (part.size() > room) {
      clipped_ = true;
      if (overlong_ == OverlongLine::Drop) {
        std::string().swap(pending_);
        return;
      }
    }
    pending_.append(part.substr(0, room));
  }

  size_t max_;
  OverlongLine overlong_;
  std::string pending_;
  bool clipped_ = false;
};

}  // namespace morvet
