// The terminal output decoder.
#include "terminal/pty_decoder.hpp"

#include "core/utf8_stream.hpp"

namespace morvet {

std::string PtyTextDecoder::feed(std::string_view bytes) {
  std::string out;
  // With nothing held back the read is checked where it lies and its text copied once.
  if (pending_.empty()) {
    const size_t valid = utf8_valid_prefix(bytes);
    if (valid == bytes.size()) {
      out.assign(bytes);
      return out;
    }
    if (valid > 0) {
      out.assign(bytes.substr(0, valid));
      pending_.assign(bytes.substr(valid));
      return out;
    }
  }
  pending_.append(bytes);
  const size_t valid = utf8_valid_prefix(pending_);
  if (valid == pending_.size()) {
    out.swap(pending_);
  } else if (valid > 0) {
    out.assign(pending_, 0, valid);
    pending_.erase(0, valid);
  } else if (pending_.size() > kPtyPendingLimit) {
    utf8_decode_pending(pending_, out, true);
  }
  return out;
}

std::string PtyTextDecoder::finish() {
  std::string out;
  utf8_decode_pending(pending_, out, true);
  return out;
}

}  // namespace morvet
