// Re-cutting an upstream's server-sent event stream into events and cleaning each one.
#pragma once
#include <functional>
#include <string>
#include <string_view>

namespace morvet {

// Whether the value of one "data:" line is passed on.
bool relay_sse_keep_event(std::string_view value);
// One event block in, its cleaned text out (empty: nothing is sent for it).
std::string relay_clean_sse_block(std::string_view block);

// The stream adapter: bytes in as they arrive, cleaned events out as soon as each is complete.
class RelaySseStream {
 public:
  using Sink = std::function<bool(std::string_view)>;  // false stops the stream (client gone)

  explicit RelaySseStream(Sink sink) : sink_(std::move(sink)) {}
  // Returns false when the sink refused a chunk.
  bool feed(std::string_view chunk);
  // The upstream body ended: what is left is cleaned as one last block.
  bool finish();
  // The upstream failed: the incomplete tail is dropped, so no partial event looks complete.
  void abandon();
  size_t buffered() const { return pending_.size() + buffer_.size(); }

 private:
  // Where the first complete event of buffer_ ends (just past its blank line), or npos.
  size_t next_event_end();
  bool drain();
  void reset_scan();
  Sink sink_;
  std::string pending_;  // bytes of an incomplete UTF-8 character
  std::string buffer_;   // decoded text not yet cut into events
  size_t scan_from_ = 0;
  bool line_empty_ = true;  // nothing yet on the line that scan_from_ is in
  bool after_cr_ = false;   // the last line ended at a CR: an LF next belongs to it
};

}  // namespace morvet
