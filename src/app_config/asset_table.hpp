// The front-end files embedded in the program as Brotli streams, the inline-script digests of its
// pages, and the built-in window icon.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvet {

// What the build generates from the front-end folder: keys ("/index.html") with their stored streams,
// in key order, the digests for every page, and each page's own.
struct EmbeddedAssetParts {
  std::span<const std::pair<std::string_view, std::string_view>> files;
  std::span<const std::string_view> global_digests;
  std::span<const std::pair<std::string_view, std::span<const std::string_view>>> page_digests;
};
// The parts generated into this program.
const EmbeddedAssetParts& generated_asset_parts();

class EmbeddedAssetTable {
 public:
  explicit EmbeddedAssetTable(EmbeddedAssetParts parts) : parts_(parts) {}
  // The file's content decompressed; nothing for an unknown key or a stream that does not decompress.
  std::optional<std::string> lookup(std::string_view key) const;
  // Every key with its stored (compressed) bytes, in the table's order.
  std::span<const std::pair<std::string_view, std::string_view>> entries() const { return parts_.files; }
  // The global digests, then the page's own.
  std::vector<std::string_view> script_digests(std::string_view page) const;

 private:
  EmbeddedAssetParts parts_;
};

// Decompresses one Brotli stream; nothing when it is not a whole valid stream.
std::optional<std::string> brotli_decompress(std::string_view stream);

inline constexpr size_t kIconSide = 32;
// 32 × 32 RGBA, rows from the top, every pixel opaque.
const std::array<uint8_t, kIconSide * kIconSide * 4>& builtin_window_icon();

}  // namespace morvet
