// Image generation through the membership service, and the conjure command's record and chat exchange.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "creative/media_exchange.hpp"
#include "installer/http_fetcher.hpp"

namespace morvet {

struct ConjureRequest {
  std::string prompt;
  std::optional<std::string> aspect_ratio;
  std::optional<uint32_t> count;
  bool general = true;  // false: a wallpaper (16:9 by default, one image, under wallpapers/conjure)
};

struct SavedImage {
  std::string path;
  std::vector<std::string> extra_paths;
  std::string mime;
  uint64_t bytes = 0;
  std::string prompt;
  std::string source;
};

std::string normalize_aspect_ratio(std::string_view ratio);
std::string image_size_for_aspect(std::string_view ratio);

std::expected<SavedImage, MediaFailure> generate_image(const ConjureRequest& req, const HttpClientFactory& factory);

struct ConjureCall {
  std::string prompt;
  std::optional<std::string> aspectRatio, kind;
  std::optional<uint32_t> n;
  std::optional<std::string> sessionId, displayText, userMessageId, assistantMessageId;
};
// The ConjureResult record; the exchange is recorded in a known session when one is named.
Json conjure_generate(const ConjureCall& call, const HttpClientFactory& factory);
// The assistant text of a successful generation: one image block per path and the closing mark.
std::string conjure_assistant_text(const std::string& prompt, const std::vector<std::string>& paths);

}  // namespace morvet
