// Image generation and editing through the membership service (generation falls back to the agent CLI),
// and the image commands' record and chat exchange.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "creative/conjure_output.hpp"
#include "creative/media_exchange.hpp"
#include "net/http_fetcher.hpp"

namespace morvet {

struct ConjureRequest {
  std::string prompt;
  std::optional<std::string> aspect_ratio;
  std::optional<uint32_t> count;
  bool general = true;  // false: a wallpaper (16:9 by default, one image, under wallpapers/conjure)
};

std::string normalize_aspect_ratio(std::string_view ratio);
std::string image_size_for_aspect(std::string_view ratio);

// One usable entry of a reply: decoded bytes, a link, or both.
struct ImagePayloadItem {
  std::optional<std::string> bytes;
  std::optional<std::string> url;
};
// The reply's "data" entries, or the failure's message.
std::expected<std::vector<ImagePayloadItem>, std::string> parse_image_payload(const Json& reply);

// Writes the bytes to a new dated file (never over another) typed by its first bytes; source "membership".
std::expected<SavedImage, MediaFailure> save_generated_image(bool wallpaper, const std::string& prompt,
                                                             const std::string& bytes);
// A payload link fetched from the internet (a loopback service may link to itself): a 2xx answer of
// 32 bytes up to 8 MiB.
std::expected<std::string, MediaFailure> download_image(const std::string& url, const HttpClientFactory& factory);

// Text to images; when the membership service cannot serve (and a session exists or the failure is not
// a missing sign-in), the agent CLI makes the image instead.
std::expected<SavedImage, MediaFailure> generate_image(const ConjureRequest& req, const HttpClientFactory& factory);
// A source image (inside the path scope, an image by its bytes, at most 8 MiB) and a prompt to a new image.
std::expected<SavedImage, MediaFailure> edit_image(const std::string& prompt, const std::string& image_path,
                                                   const std::optional<std::string>& aspect_ratio, bool wallpaper,
                                                   const HttpClientFactory& factory);

struct ConjureCall {
  std::string prompt;
  std::optional<std::string> aspectRatio, kind;
  std::optional<uint32_t> n;
  std::optional<std::string> sessionId, displayText, userMessageId, assistantMessageId;
};
// The ConjureResult record; the exchange is recorded in a known session when one is named.
Json conjure_generate(const ConjureCall& call, const HttpClientFactory& factory, const ChatJournalDoor& journal);
// The image edit command: the same record, with the exchange recorded likewise.
Json conjure_edit(const ConjureCall& call, const std::string& image_path, const HttpClientFactory& factory,
                  const ChatJournalDoor& journal);
// One wallpaper image as the wallpaper items result: one "conjure" item with its file:// link, or the
// failure's code and message.
Json wallpaper_conjure(const std::string& prompt, const std::optional<std::string>& aspect_ratio,
                       const HttpClientFactory& factory);
// The assistant text of a successful generation: one image block per path and the closing mark.
std::string conjure_assistant_text(const std::string& prompt, const std::vector<std::string>& paths);

}  // namespace morvet
