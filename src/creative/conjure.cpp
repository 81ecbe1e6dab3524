// Image generation: the request body, the reply and its payload items, the saved files, and the conjure
// command's result and chat record.
#include "creative/conjure.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "account/membership.hpp"
#include "core/json_strict.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "stores/path_scope.hpp"

namespace morvet {

namespace {

const char* cj_extension(std::string_view b) {
  auto at = [&](size_t i) { return i < b.size() ? static_cast<unsigned char>(b[i]) : 0u; };
  if (at(0) == 0x89 && b.substr(1, 3) == "PNG") return "png";
  if (at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF) return "jpg";
  if (b.substr(0, 4) == "RIFF" && b.size() >= 12 && b.substr(8, 4) == "WEBP") return "webp";
  if (b.substr(0, 4) == "GIF8") return "gif";
  return "png";
}

const char* cj_mime(std::string_view ext) {
  if (ext == "jpg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  if (ext == "gif") return "image/gif";
  return "image/png";
}

HttpClientOptions cj_options(std::chrono::milliseconds timeout) {
  HttpClientOptions o;
  o.user_agent = "MorvetGUI/0.1 (desktop; family-conjure)";
  o.total_timeout = timeout;
  o.follow_redirects = true;
  o.max_redirects = 6;
  return o;
}

// A linked image larger than this is refused rather than held in memory.
constexpr uint64_t kMaxDownloadedImageBytes = 8ull << 20;

std::expected<SavedImage, MediaFailure> cj_save(bool general, const std::string& prompt, const std::string& bytes) {
  if (bytes.size() < 32) return std::unexpected(MediaFailure{"conjure_failed", "image too small"});
  const char* ext = cj_extension(bytes);
  const auto folder = general ? app_home_dir() / "conjure" : app_home_dir() / "wallpapers" / "conjure";
  auto file = save_dated_media_file(folder, prompt, ext, bytes);
  if (!file) return std::unexpected(MediaFailure{"conjure_failed", "write: " + file.error()});
  allow_path_root(file->string());
  return SavedImage{path_text(*file), {}, cj_mime(ext), bytes.size(), prompt, "membership"};
}

}  // namespace

std::string normalize_aspect_ratio(std::string_view ratio) {
  const std::string r(trim_unicode(ratio));
  for (const char* ok : {"auto", "1:1", "3:2", "2:3", "4:3", "3:4", "16:9", "9:16"}) {
    if (r == ok) return r;
  }
  return "auto";
}

std::string image_size_for_aspect(std::string_view ratio) {
  const std::string r = normalize_aspect_ratio(ratio);
  if (r == "3:2" || r == "4:3" || r == "16:9") return "1344x768";
  if (r == "2:3" || r == "3:4" || r == "9:16") return "768x1344";
  return "1024x1024";
}

std::expected<SavedImage, MediaFailure> generate_image(const ConjureRequest& req, const HttpClientFactory& factory) {
  const std::string prompt(trim_unicode(req.prompt));
  if (prompt.empty()) return std::unexpected(MediaFailure{"empty", "empty prompt"});
  const std::string ratio = req.aspect_ratio.value_or(req.general ? "1:1" : "16:9");
  const uint32_t n = req.general ? std::clamp<uint32_t>(req.count.value_or(1), 1, 4) : 1;
  auto token = membership_media_token();
  if (!token) return std::unexpected(token.error());
  const SortedJson body{{"aspect_ratio", normalize_aspect_ratio(ratio)}, {"model", "morvet-img"}, {"n", n},
                        {"optimize", false}, {"prefer", "auto"}, {"prompt", prompt},
                        {"response_format", "b64_json"}, {"size", image_size_for_aspect(ratio)}};
  auto reply = post_membership_media(factory, cj_options(std::chrono::seconds(180)), "/images/generations", *token,
                                     "application/json", Json(body), "conjure_failed");
  if (!reply) {
    if (reply.error().message && starts_with(*reply.error().message, "body: ")) {
      reply.error().message = "response body: " + reply.error().message->substr(6);
    }
    return std::unexpected(reply.error());
  }
  auto parsed = parse_json(reply->body);
  if (!parsed) return std::unexpected(MediaFailure{"conjure_failed", "response body: " + parsed.error()});
  if (auto refusal = map_membership_error(reply->status, *parsed)) return std::unexpected(*refusal);
  const bool ok_false = parsed->is_object() && parsed->contains("ok") && (*parsed)["ok"] == Json(false);
  if (reply->status < 200 || reply->status > 299 || ok_false) {
    return std::unexpected(MediaFailure{
        "conjure_failed", fmt::format("{} (HTTP {})", membership_reply_message(*parsed, "image generation failed"), reply->status)});
  }
  const Json* data = parsed->is_object() && parsed->contains("data") ? &(*parsed)["data"] : nullptr;
  if (data == nullptr || !data->is_array() || data->empty()) {
    return std::unexpected(MediaFailure{"conjure_failed", membership_reply_message(*parsed, "empty image payload")});
  }
  std::vector<SavedImage> saved;
  bool any_item = false;
  for (const auto& item : *data) {
    if (!item.is_object()) continue;
    const char* b64_key = item.contains("b64_json") ? "b64_json" : "b64Json";
    std::string b64 = item.contains(b64_key) && item[b64_key].is_string() ? std::string(trim_unicode(item[b64_key].get<std::string>())) : "";
    std::string url = item.contains("url") && item["url"].is_string() ? std::string(trim_unicode(item["url"].get<std::string>())) : "";
    std::expected<std::string, MediaFailure> bytes = std::unexpected(MediaFailure{"conjure_failed", "empty image payload"});
    if (!b64.empty()) {
      bytes = media_payload_bytes(factory, cj_options(std::chrono::seconds(60)), b64, "conjure_failed", kMaxDownloadedImageBytes);
      if (!bytes) continue;  // an undecodable element is skipped
    } else if (!url.empty() && (starts_with(url, "http://") || starts_with(url, "https://"))) {
      bytes = media_payload_bytes(factory, cj_options(std::chrono::seconds(60)), url, "conjure_failed", kMaxDownloadedImageBytes);
    } else {
      continue;
    }
    any_item = true;
    if (!bytes) return std::unexpected(bytes.error());
    auto image = cj_save(req.general, prompt, *bytes);
    if (!image) return std::unexpected(image.error());
    saved.push_back(std::move(*image));
  }
  if (!any_item) return std::unexpected(MediaFailure{"conjure_failed", "image payload missing b64_json and url"});
  SavedImage first = std::move(saved.front());
  for (size_t i = 1; i < saved.size(); ++i) first.extra_paths.push_back(saved[i].path);
  return first;
}

std::string conjure_assistant_text(const std::string& prompt, const std::vector<std::string>& paths) {
  std::string alt = prompt;
  for (char& c : alt) {
    if (c == '\n') c = ' ';
  }
  alt = utf8_first_chars(alt, 120);
  std::string out;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += "\n\n";
    const std::string label = paths.size() > 1 ? fmt::format("{} {}", alt, i + 1) : alt;
    out += fmt::format("![{}]({})\n\n`{}`", label, paths[i], paths[i]);
  }
  return out + "\n\n_Morvet Img_";
}

Json conjure_generate(const ConjureCall& call, const HttpClientFactory& factory) {
  const std::string user_id = call.userMessageId ? *call.userMessageId : media_message_id("u-conjure-");
  const std::string assistant_id = call.assistantMessageId ? *call.assistantMessageId : media_message_id("a-conjure-");
  const std::string user_text = call.displayText.value_or(call.prompt);
  ConjureRequest req{call.prompt, call.aspectRatio, call.n, call.kind != std::optional<std::string>("wallpaper")};
  auto image = generate_image(req, factory);
  Json out{{"path", nullptr},  {"extraPaths", nullptr}, {"mime", nullptr},          {"bytes", nullptr},
           {"prompt", call.prompt}, {"source", nullptr}, {"errorCode", nullptr}, {"message", nullptr},
           {"userMessageId", user_id}, {"assistantMessageId", assistant_id}};
  std::vector<std::string> paths;
  if (image) {
    paths.push_back(image->path);
    paths.insert(paths.end(), image->extra_paths.begin(), image->extra_paths.end());
    out["path"] = image->path;
    if (!image->extra_paths.empty()) out["extraPaths"] = image->extra_paths;
    out["mime"] = image->mime;
    out["bytes"] = image->bytes;
    out["prompt"] = image->prompt;
    out["source"] = image->source;
  } else {
    out["errorCode"] = image.error().code;
    out["message"] = json_or_null(image.error().message);
  }
  if (call.sessionId && !call.sessionId->empty()) {
    const std::string text = image ? conjure_assistant_text(call.prompt, paths)
                                   : image.error().message.value_or(image.error().code);
    (void)append_media_exchange(*call.sessionId, user_id, assistant_id, user_text, text, paths, !image);
  }
  return out;
}

}  // namespace morvet
