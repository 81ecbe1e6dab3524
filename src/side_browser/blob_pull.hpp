// Blob pulls: a file a page holds as base64 text, read back in chunks by script evaluation, decoded as
// it arrives into a staging file, then saved where the user chooses.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/shell.hpp"

namespace morvet {

inline constexpr uint64_t kMaxBlobBase64Chars = 2097152064;
inline constexpr uint64_t kBlobChunkChars = 524288;

struct BlobPullJob {
  std::shared_ptr<platform::Shell> shell;
  std::string label;
  std::string id;
  std::string file_name;
  uint64_t b64_len = 0;
  std::string inflight_key;
};

void queue_blob_pull(const std::shared_ptr<platform::Shell>& shell, const std::string& label, const std::string& id,
                     uint64_t b64_len, const std::string& file_name);
// The pulling thread's body; reports through side-browser://download.
void pull_blob_download(const BlobPullJob& job);

// Standard base64 decoded piece by piece: whole quads as they come, padding only at the very end.
class Base64StreamDecoder {
 public:
  // Appends the bytes decoded so far to `out`; `last` marks the final piece.
  Status feed(std::string_view text, bool last, std::string& out);

 private:
  std::string pending_;
  uint64_t offset_ = 0;
  bool started_ = false;
};

}  // namespace morvet
