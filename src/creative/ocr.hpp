// Text extraction from up to four images through the membership service's chat completions.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "net/http_fetcher.hpp"
#include "stores/chat_journal_door.hpp"

namespace morvet {

inline constexpr size_t kOcrMaxImages = 4;
inline constexpr uint64_t kOcrMaxImageBytes = 8388608;

struct OcrRequest {
  std::optional<std::string> prompt;
  std::vector<std::string> imagePaths;
  std::optional<std::string> sessionId, displayText, userMessageId, assistantMessageId;
};

// "image/png", "image/jpeg", "image/webp" or "image/gif" by the bytes, whatever the file is called.
std::optional<std::string> image_mime_of(std::string_view bytes);
Json build_ocr_request_body(const std::optional<std::string>& prompt, const std::vector<std::string>& data_urls);
// The answer's text, or the failure message.
Result<std::string> extract_ocr_text(const Json& answer);

// The OcrResult record {"text","model","chars","errorCode","message","userMessageId","assistantMessageId"};
// failures travel inside it. Each image must lie in the path scope before it is read, and the images'
// folders are registered for serving only once every check has passed.
Json family_ocr_extract(const OcrRequest& req, const HttpClientFactory& factory, const ChatJournalDoor& journal);

}  // namespace morvet
