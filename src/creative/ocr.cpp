// Image text extraction: the image checks, the request, the answer's text and the chat record.
#include "creative/ocr.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "core/base64.hpp"
#include "core/file_io.hpp"
#include "core/json_strict.hpp"
#include "core/text_util.hpp"
#include "creative/media_exchange.hpp"
#include "stores/path_scope.hpp"
#include "net/status_text.hpp"

namespace morvet {

namespace {

constexpr const char* kOcrModel = "morvet-ocr";
constexpr const char* kOcrDefaultInstruction = "Extract all visible text from the image. Preserve line breaks.";

std::string first_reply_message(const Json& answer, std::string_view fallback) {
  if (answer.is_object()) {
    for (const char* key : {"messageZh", "message", "error"}) {
      if (auto it = answer.find(key); it != answer.end()) return it->is_string() ? it->get<std::string>() : std::string(fallback);
    }
  }
  return std::string(fallback);
}

// The data URL of one image, once it passed the scope, file, size and type checks.
std::expected<std::string, MediaFailure> checked_image(const std::string& path) {
  // Opened first and judged by what was opened: a name swapped for a link since the check reads nothing.
  auto opened = open_scoped_path(path);
  if (!opened) {
    if (starts_with(opened.error(), "path not found") || opened.error() == "not a file") {
      return std::unexpected(MediaFailure{"ocr_failed", fmt::format("missing image: {}", path)});
    }
    return std::unexpected(MediaFailure{"ocr_failed", opened.error()});
  }
  // The image it opened stays servable, the file alone: a read never opens its folder, and a name that
  // leads elsewhere by now (a folder swapped since) registers nothing.
  learn_scope(opened->fd.fd, path, ScopeLesson{});
  // Judged before reading, so an oversized file is never pulled into memory.
  if (static_cast<uint64_t>(opened->st.st_size) > kOcrMaxImageBytes)
    return std::unexpected(MediaFailure{"too_large", "image exceeds 8MB"});
  auto bytes = read_whole_fd(opened->fd.fd, kOcrMaxImageBytes);
  if (!bytes) return std::unexpected(MediaFailure{"ocr_failed", "read: " + bytes.error()});
  if (bytes->size() > kOcrMaxImageBytes) return std::unexpected(MediaFailure{"too_large", "image exceeds 8MB"});
  const auto mime = image_mime_of(*bytes);
  if (!mime) return std::unexpected(MediaFailure{"bad_mime", "image must be png, jpeg, webp, or gif"});
  return fmt::format("data:{};base64,{}", *mime, base64_encode(*bytes));
}

std::expected<std::string, MediaFailure> ocr_text(const OcrRequest& req, const HttpClientFactory& factory) {
  if (req.imagePaths.empty()) return std::unexpected(MediaFailure{"empty", "no images"});
  if (req.imagePaths.size() > kOcrMaxImages) return std::unexpected(MediaFailure{"too_many", "at most 4 images"});
  std::vector<std::string> data_urls;
  for (const auto& path : req.imagePaths) {
    auto url = checked_image(path);
    if (!url) return std::unexpected(url.error());
    data_urls.push_back(std::move(*url));
  }
  auto token = membership_media_token();
  if (!token) return std::unexpected(token.error());
  HttpClientOptions options;
  options.user_agent = "MorvetGUI/0.1 (desktop; family-ocr)";
  options.total_timeout = std::chrono::seconds(75);
  options.follow_redirects = true;
  options.max_redirects = 6;
  auto reply = post_membership_media(factory, options, "/chat/completions", *token, "application/json",
                                     build_ocr_request_body(req.prompt, data_urls), "ocr_failed");
  if (!reply) {
    MediaFailure f = reply.error();
    if (f.message && starts_with(*f.message, "body: ")) f.message = "response body: " + f.message->substr(6);
    return std::unexpected(f);
  }
  auto answer = parse_json(reply->body);
  if (!answer) return std::unexpected(MediaFailure{"ocr_failed", "response body: " + answer.error()});
  if (auto refusal = map_membership_error(reply->status, *answer)) return std::unexpected(*refusal);
  const bool ok_false = answer->is_object() && answer->contains("ok") && (*answer)["ok"] == Json(false);
  if (reply->status < 200 || reply->status > 299 || ok_false) {
    return std::unexpected(MediaFailure{
        "ocr_failed", fmt::format("{} (HTTP {})", first_reply_message(*answer, "OCR failed"), net::http_status_text(reply->status))});
  }
  auto text = extract_ocr_text(*answer);
  if (!text) return std::unexpected(MediaFailure{"ocr_failed", text.error()});
  return *text;
}

}  // namespace

std::optional<std::string> image_mime_of(std::string_view b) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() >= 4 && at(0) == 0x89 && b.substr(1, 3) == "PNG") return "image/png";
  if (b.size() >= 3 && at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF) return "image/jpeg";
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  if (b.size() >= 4 && b.substr(0, 4) == "GIF8") return "image/gif";
  return std::nullopt;
}

Json build_ocr_request_body(const std::optional<std::string>& prompt, const std::vector<std::string>& data_urls) {
  const std::string p = prompt ? std::string(trim_unicode(*prompt)) : std::string();
  Json content = Json::array();
  content.push_back(Json{{"type", "text"}, {"text", p.empty() ? std::string(kOcrDefaultInstruction) : p}});
  for (const auto& raw : data_urls) {
    const std::string url(trim_unicode(raw));
    if (url.empty()) continue;
    content.push_back(Json{{"type", "image_url"}, {"image_url", Json{{"url", url}}}});
  }
  return Json{{"model", kOcrModel}, {"messages", Json::array({Json{{"role", "user"}, {"content", content}}})}};
}

Result<std::string> extract_ocr_text(const Json& answer) {
  if (!answer.is_object()) return fail("empty OCR payload");
  const Json* content = nullptr;
  if (auto choices = answer.find("choices"); choices != answer.end() && choices->is_array() && !choices->empty()) {
    const Json& first = (*choices)[0];
    if (first.is_object()) {
      if (auto msg = first.find("message"); msg != first.end() && msg->is_object()) {
        if (auto c = msg->find("content"); c != msg->end()) content = &*c;
      }
    }
  }
  if (content != nullptr) {
    std::string joined;
    if (content->is_string()) {
      joined = content->get<std::string>();
    } else if (content->is_array()) {
      for (const auto& part : *content) {
        if (!part.is_object()) continue;
        if (auto t = part.find("text"); t != part.end() && t->is_string()) joined += t->get<std::string>();
      }
    } else {
      return fail("OCR content is not text");
    }
    std::string text(trim_unicode(joined));
    if (text.empty()) return fail("empty OCR text");
    return text;
  }
  for (const char* key : {"messageZh", "message", "error"}) {
    if (auto it = answer.find(key); it != answer.end()) return fail(it->is_string() ? it->get<std::string>() : "empty OCR payload");
  }
  return fail("empty OCR payload");
}

Json family_ocr_extract(const OcrRequest& req, const HttpClientFactory& factory, const ChatJournalDoor& journal) {
  const std::string user_id = req.userMessageId ? *req.userMessageId : media_message_id("u-ocr-");
  const std::string assistant_id = req.assistantMessageId ? *req.assistantMessageId : media_message_id("a-ocr-");
  const std::string user_text = req.displayText ? *req.displayText : req.prompt ? *req.prompt : std::string("/ocr");
  auto text = ocr_text(req, factory);
  Json out{{"text", nullptr},      {"model", kOcrModel},        {"chars", nullptr},
           {"errorCode", nullptr}, {"message", nullptr},        {"userMessageId", user_id},
           {"assistantMessageId", assistant_id}};
  if (text) {
    out["text"] = *text;
    out["chars"] = static_cast<uint64_t>(utf8_char_count(*text));
  } else {
    out["errorCode"] = text.error().code;
    out["message"] = json_or_null(text.error().message);
  }
  if (req.sessionId && !req.sessionId->empty()) {
    const std::string assistant_text = text ? fmt::format("```text\n{}\n```\n\n_{}_", *text, kOcrModel)
                                            : text.error().message.value_or(text.error().code);
    (void)append_ocr_exchange(journal, *req.sessionId, user_id, assistant_id, user_text, assistant_text, req.imagePaths,
                              !text);
  }
  return out;
}

}  // namespace morvet
