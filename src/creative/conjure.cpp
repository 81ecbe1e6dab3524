// Image generation and editing: the request bodies, the reply and its payload items, the saved files,
// the agent-CLI fallback, and the image commands' result and chat record.
#include "creative/conjure.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "account/membership.hpp"
#include "core/base64.hpp"
#include "core/file_io.hpp"
#include "core/json_strict.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "creative/conjure_cli.hpp"
#include "creative/headless_runner.hpp"
#include "creative/wallpaper_items.hpp"
#include "creative/wallpaper_library.hpp"
#include "stores/path_scope.hpp"

namespace morvet {

namespace {

namespace fs = std::filesystem;

// The least size taken for an image, applied alike to generated bytes, linked downloads and the
// source of an edit.
constexpr uint64_t kMinImageBytes = 32;
// Source images and linked images larger than this are refused rather than held in memory.
constexpr uint64_t kMaxImageBytes = 8388608;

// Told by the leading bytes, not by what the service claims. For WebP, bytes 4 to 7 hold a length,
// so the second mark is read at 8, and the size test must come before that substr, which throws
// past the end. Unknown content is named "png".
const char* cj_extension(std::string_view b) {
  // Past the end this gives 0, which equals none of the marks, so short or empty input needs no
  // check of its own.
  auto at = [&](size_t i) { return i < b.size() ? static_cast<unsigned char>(b[i]) : 0u; };
  if (at(0) == 0x89 && b.substr(1, 3) == "PNG") return "png";
  if (at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF) return "jpg";
  if (b.substr(0, 4) == "RIFF" && b.size() >= 12 && b.substr(8, 4) == "WEBP") return "webp";
  if (b.substr(0, 4) == "GIF8") return "gif";
  return "png";
}

// The counterpart of cj_extension: its four answers map to their types, with "png" as the fallback
// in both.
const char* cj_mime(std::string_view ext) {
  if (ext == "jpg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  if (ext == "gif") return "image/gif";
  return "image/png";
}

// Shared by the media post, which allows 180 seconds, and the linked image download, which allows
// 60.
HttpClientOptions cj_options(std::chrono::milliseconds timeout) {
  HttpClientOptions o;
  o.user_agent = "MorvetGUI/0.1 (desktop; family-conjure)";
  o.total_timeout = timeout;
  o.follow_redirects = true;
  o.max_redirects = 6;
  return o;
}

// Takes bare base64 or a data address. Decoding to no bytes counts as failure, so a caller never
// gets an empty image.
std::optional<std::string> cj_decode_b64(std::string_view text) {
  std::string_view b64 = text;
  bool stripped = false;
  for (std::string_view prefix : {std::string_view("data:image/png;base64,"), std::string_view("data:image/jpeg;base64,"),
                                  std::string_view("data:image/webp;base64,")}) {
    if (starts_with(b64, prefix)) {
      b64.remove_prefix(prefix.size());
      stripped = true;
      break;
    }
  }
  // Catches data addresses of types not listed above: "data:image/gif;base64,R0lG" is cut after
  // its first comma and leaves "R0lG". Text without "base64," is passed on unchanged.
  if (!stripped && b64.find(',') != std::string_view::npos && b64.find("base64,") != std::string_view::npos) {
    b64 = b64.substr(b64.find(',') + 1);
  }
  auto bytes = decode_base64_either_alphabet(b64);
  if (!bytes || bytes->empty()) return std::nullopt;
  return std::move(*bytes);
}

// A value that is missing, not a string or blank gives nothing, so callers have one case to
// handle.
std::optional<std::string> cj_trimmed_text(const Json& obj, const char* key) {
  if (auto it = obj.find(key); it != obj.end() && it->is_string()) {
    std::string t(trim_unicode(it->get_ref<const std::string&>()));
    if (!t.empty()) return t;
  }
  return std::nullopt;
}

// The POST and the reply's checks and payload, then every image saved.
std::expected<SavedImage, MediaFailure> cj_request_and_save(const HttpClientFactory& factory, std::string_view path,
                                                            const Json& body, std::string_view default_failure,
                                                            bool wallpaper, const std::string& prompt) {
  // Without a token nothing is sent, and the token's own failure code goes back to the caller.
  auto token = membership_media_token();
  if (!token) return std::unexpected(token.error());
  auto reply = post_membership_media(factory, cj_options(std::chrono::seconds(180)), path, *token, "application/json",
                                     body, "conjure_failed");
  if (!reply) {
    // Brings a failed body read into the wording of the parse error below: "body: timed out"
    // becomes "response body: timed out". The 6 is the length of the prefix being replaced.
    if (reply.error().message && starts_with(*reply.error().message, "body: ")) {
      reply.error().message = "response body: " + reply.error().message->substr(6);
    }
    return std::unexpected(reply.error());
  }
  auto parsed = parse_json(reply->body);
  if (!parsed) return std::unexpected(MediaFailure{"conjure_failed", "response body: " + parsed.error()});
  // Asked before the general status check, so that a refusal the membership code recognises keeps
  // its own code and does not become "conjure_failed".
  if (auto refusal = map_membership_error(reply->status, *parsed)) return std::unexpected(*refusal);
  // A reply can fail inside a successful status: HTTP 200 with "ok" set to false is refused, and
  // the message then ends in "(HTTP 200)". A missing "ok" is no failure.
  const bool ok_false = parsed->is_object() && parsed->contains("ok") && (*parsed)["ok"] == Json(false);
  if (reply->status < 200 || reply->status > 299 || ok_false) {
    return std::unexpected(MediaFailure{
        "conjure_failed", fmt::format("{} (HTTP {})", membership_reply_message(*parsed, default_failure), reply->status)});
  }
  auto items = parse_image_payload(*parsed);
  if (!items) return std::unexpected(MediaFailure{"conjure_failed", items.error()});
  std::vector<SavedImage> saved;
  for (const auto& item : *items) {
    std::string bytes;
    // Bytes sent in the reply win over a link. An item without bytes always has a link, as
    // parse_image_payload adds no other kind, so the dereference below holds.
    if (item.bytes) {
      bytes = *item.bytes;
    } else {
      auto fetched = download_image(*item.url, factory);
      // One failed download or save ends the whole request with that failure, whatever was saved
      // before it.
      if (!fetched) return std::unexpected(fetched.error());
      bytes = std::move(*fetched);
    }
    auto image = save_generated_image(wallpaper, prompt, bytes);
    if (!image) return std::unexpected(image.error());
    saved.push_back(std::move(*image));
  }
  if (saved.empty()) return std::unexpected(MediaFailure{"conjure_failed", "empty image payload"});
  // The first image becomes the result and the rest are added as paths only: three images give one
  // `path` and two `extra_paths`. The loop starts at 1 because the first element has been moved
  // from.
  SavedImage first = std::move(saved.front());
  for (size_t i = 1; i < saved.size(); ++i) first.extra_paths.push_back(saved[i].path);
  return first;
}

}  // namespace

// Only the exact listed forms count once the ends are trimmed; "16:10" or an empty text becomes
// "auto".
std::string normalize_aspect_ratio(std::string_view ratio) {
  const std::string r(trim_unicode(ratio));
  for (const char* ok : {"auto", "1:1", "3:2", "2:3", "4:3", "3:4", "16:9", "9:16"}) {
    if (r == ok) return r;
  }
  return "auto";
}

// Many ratios share three sizes: "4:3" gets the same wide size as "16:9". "1:1", "auto" and
// anything unknown get the square.
std::string image_size_for_aspect(std::string_view ratio) {
  const std::string r = normalize_aspect_ratio(ratio);
  if (r == "3:2" || r == "4:3" || r == "16:9") return "1344x768";
  if (r == "2:3" || r == "3:4" || r == "9:16") return "768x1344";
  return "1024x1024";
}

std::expected<std::vector<ImagePayloadItem>, std::string> parse_image_payload(const Json& reply) {
  // Stays null for a reply that is no object and for a "data" that is missing, no array or empty;
  // these all count as a reply without images.
  const Json* data = nullptr;
  if (reply.is_object()) {
    if (auto it = reply.find("data"); it != reply.end() && it->is_array() && !it->empty()) data = &*it;
  }
  if (data == nullptr) {
    if (reply.is_object()) {
      // The first key present decides, even when its value is no string: a null "messageZh" next
      // to a "message" of "busy" gives the general text, not "busy".
      for (const char* k : {"messageZh", "message", "error"}) {
        if (auto it = reply.find(k); it != reply.end()) {
          return std::unexpected(it->is_string() ? it->get<std::string>() : std::string("empty image payload"));
        }
      }
    }
    return std::unexpected(std::string("empty image payload"));
  }
  std::vector<ImagePayloadItem> items;
  for (const auto& e : *data) {
    if (!e.is_object()) continue;
    // The choice goes by the key's presence, not its content: a blank "b64_json" is not made up
    // for by "b64Json", only by the link.
    const char* key = e.contains("b64_json") ? "b64_json" : "b64Json";
    const auto b64 = cj_trimmed_text(e, key);
    const auto url = cj_trimmed_text(e, "url");
    if (b64) {
      auto bytes = cj_decode_b64(*b64);
      if (!bytes) continue;  // an undecodable element is skipped, its link too
      items.push_back({std::move(bytes), url});
    } else if (url) {
      items.push_back({std::nullopt, url});
    }
  }
  // Reached when "data" had elements but none was usable, so a successful result always holds at
  // least one item.
  if (items.empty()) return std::unexpected(std::string("image payload missing b64_json and url"));
  return items;
}

std::expected<SavedImage, MediaFailure> save_generated_image(bool wallpaper, const std::string& prompt,
                                                             const std::string& bytes) {
  // Checked before anything is written, so a refused image leaves no file behind.
  if (bytes.size() < kMinImageBytes) return std::unexpected(MediaFailure{"conjure_failed", "image too small"});
  const char* ext = cj_extension(bytes);
  // Wallpapers are kept in a folder of their own below the wallpaper library; the other images go
  // straight under the app home.
  const auto folder = wallpaper ? app_home_dir() / "wallpapers" / "conjure" : app_home_dir() / "conjure";
  auto file = save_dated_media_file(folder, prompt, ext, bytes);
  if (!file) return std::unexpected(MediaFailure{"conjure_failed", "write: " + file.error()});
  learn_scope_of(*file, ScopeLesson{});
  return SavedImage{path_text(*file), {}, cj_mime(ext), bytes.size(), prompt, "membership"};
}

std::expected<std::string, MediaFailure> download_image(const std::string& url, const HttpClientFactory& factory) {
  // The link comes from the service's reply, so any scheme but these two is refused before a
  // request is made. The comparison is case-sensitive.
  if (!starts_with(url, "http://") && !starts_with(url, "https://")) {
    return std::unexpected(MediaFailure{"conjure_failed", "download: unsupported link"});
  }
  // The cap goes along with the request; 8388608 bytes are 8 MiB.
  auto bytes = media_payload_bytes(factory, cj_options(std::chrono::seconds(60)), url, "conjure_failed", kMaxImageBytes);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() < kMinImageBytes) return std::unexpected(MediaFailure{"conjure_failed", "download too small"});
  return bytes;
}

// The membership service is tried first and the agent CLI only after it fails. Which of the two
// failures the caller sees is decided by the checks below the first request.
std::expected<SavedImage, MediaFailure> generate_image(const ConjureRequest& req, const HttpClientFactory& factory) {
  const bool wallpaper = !req.general;
  const std::string prompt(trim_unicode(req.prompt));
  if (prompt.empty()) return std::unexpected(MediaFailure{"empty", "empty prompt"});
  // Only a missing ratio gets the default; a blank one is kept and later becomes "auto" with the
  // square size.
  const std::string ratio = req.aspect_ratio.value_or(wallpaper ? "16:9" : "1:1");
  // A count of 0 becomes 1 and 9 becomes 4; a wallpaper is a single image whatever was asked.
  const uint32_t n = wallpaper ? 1 : std::clamp<uint32_t>(req.count.value_or(1), 1, 4);
  // Ratio and size are both sent and come from the same value: a wallpaper without a ratio asks
  // for "16:9" and "1344x768".
  const SortedJson body{{"aspect_ratio", normalize_aspect_ratio(ratio)}, {"model", "morvet-img"}, {"n", n},
                        {"optimize", false}, {"prefer", "auto"}, {"prompt", prompt},
                        {"response_format", "b64_json"}, {"size", image_size_for_aspect(ratio)}};
  auto membership = cj_request_and_save(factory, "/images/generations", Json(body), "image generation failed",
                                        wallpaper, prompt);
  if (membership) return membership;
  const MediaFailure& first = membership.error();
  // With no session at all the user is told to sign in, and the CLI is not tried. The same code
  // with a session present goes on to the fallback.
  if (first.code == "auth_required" && !load_membership_session()) return membership;
  if (!resolve_headless_cli()) return membership;
  // Only a starting value, replaced by the call below; a throw there leaves through the handler
  // instead.
  std::expected<SavedImage, MediaFailure> cli = std::unexpected(MediaFailure{"conjure_failed", std::nullopt});
  try {
    cli = generate_image_with_cli(prompt, ratio, wallpaper);
  } catch (const std::exception& e) {
    return std::unexpected(MediaFailure{"conjure_failed", fmt::format("cli join: {}", e.what())});
  }
  // If the CLI could not work at all, being missing or not signed in, the membership failure tells
  // the user more and is returned. Any other CLI failure replaces it.
  if (!cli && (cli.error().code == "cli_missing" || cli.error().code == "auth_required")) return membership;
  return cli;
}

// Unlike generate_image this has no CLI fallback: the membership reply is final. Everything about
// the source is checked before the request, so a bad file costs no call.
std::expected<SavedImage, MediaFailure> edit_image(const std::string& prompt_in, const std::string& image_path,
                                                   const std::optional<std::string>& aspect_ratio, bool wallpaper,
                                                   const HttpClientFactory& factory) {
  const std::string prompt(trim_unicode(prompt_in));
  if (prompt.empty()) return std::unexpected(MediaFailure{"empty", "empty prompt"});
  const std::string path(trim_unicode(image_path));
  if (path.empty()) return std::unexpected(MediaFailure{"empty", "no source image"});
  const std::string ratio = aspect_ratio.value_or(wallpaper ? "16:9" : "1:1");
  if (!is_regular_file_path(path)) return std::unexpected(MediaFailure{"conjure_failed", "source image missing"});
  // The source must already be a file the user may use here: the edit never opens the scope wider.
  auto source = open_scoped_path(path);
  if (!source) return std::unexpected(MediaFailure{"conjure_failed", source.error()});
  // The size is taken from the opened descriptor, not from the path, so it belongs to the very
  // file that is read below.
  const uint64_t size = static_cast<uint64_t>(source->st.st_size);
  if (size > kMaxImageBytes) return std::unexpected(MediaFailure{"too_large", "image exceeds 8MB"});
  auto bytes = read_whole_fd(source->fd.fd, kMaxImageBytes);
  if (!bytes) return std::unexpected(MediaFailure{"conjure_failed", "read: " + bytes.error()});
  if (bytes->size() < kMinImageBytes) return std::unexpected(MediaFailure{"conjure_failed", "image too small"});
  // Repeated on the bytes because the file may have grown since its size was looked at.
  if (bytes->size() > kMaxImageBytes) return std::unexpected(MediaFailure{"too_large", "image exceeds 8MB"});
  // The type comes from the content, so a text file renamed to ".png" is refused here. The same
  // type then goes into the data address of the request.
  const auto mime = media_type_of_bytes(*bytes);
  if (!mime || !starts_with(*mime, "image/")) {
    return std::unexpected(MediaFailure{"conjure_failed", "source is not an image"});
  }
  // The source travels inside the JSON body as a base64 data address, which makes it about a third
  // longer than the file.
  const SortedJson body{{"image", fmt::format("data:{};base64,{}", *mime, base64_encode(*bytes))},
                        {"model", "morvet-img"}, {"n", 1}, {"prefer", "auto"}, {"prompt", prompt},
                        {"response_format", "b64_json"}, {"size", image_size_for_aspect(ratio)}};
  return cj_request_and_save(factory, "/images/edits", Json(body), "image edit failed", wallpaper, prompt);
}

std::string conjure_assistant_text(const std::string& prompt, const std::vector<std::string>& paths) {
  std::string alt = prompt;
  // A line break would split the image's Markdown label, so it becomes a space. Cutting by
  // characters and not bytes keeps multi-byte text whole.
  for (char& c : alt) {
    if (c == '\n') c = ' ';
  }
  alt = utf8_first_chars(alt, 120);
  std::string out;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += "\n\n";
    // The number is added after the cut, so it survives a long prompt. Two paths with the prompt
    // "cat" are labelled "cat 1" and "cat 2"; a single one stays "cat".
    const std::string label = paths.size() > 1 ? fmt::format("{} {}", alt, i + 1) : alt;
    out += fmt::format("![{}]({})\n\n`{}`", label, paths[i], paths[i]);
  }
  return out + "\n\n_Morvet Img_";
}

namespace {

// The shared end of generating and editing: turns success or failure into one record and, for a
// chat, writes the exchange to the journal.
Json cj_record(const ChatJournalDoor& journal, const ConjureCall& call,
               const std::expected<SavedImage, MediaFailure>& image, const std::string& user_id,
               const std::string& assistant_id) {
  const std::string user_text = call.displayText.value_or(call.prompt);
  // Every key is there from the start, mostly as null, so the record has the same shape on success
  // and on failure.
  Json out{{"path", nullptr},  {"extraPaths", nullptr}, {"mime", nullptr},          {"bytes", nullptr},
           {"prompt", call.prompt}, {"source", nullptr}, {"errorCode", nullptr}, {"message", nullptr},
           {"userMessageId", user_id}, {"assistantMessageId", assistant_id}};
  std::vector<std::string> paths;
  if (image) {
    paths.push_back(image->path);
    paths.insert(paths.end(), image->extra_paths.begin(), image->extra_paths.end());
    out["path"] = image->path;
    // With a single image the key stays null and does not become an empty list.
    if (!image->extra_paths.empty()) out["extraPaths"] = image->extra_paths;
    out["mime"] = image->mime;
    out["bytes"] = image->bytes;
    out["prompt"] = std::string(trim_unicode(image->prompt));
    out["source"] = image->source;
  } else {
    out["errorCode"] = image.error().code;
    out["message"] = json_or_null(image.error().message);
  }
  // Without a session identifier, or with an empty one, the record is only returned and no journal
  // is touched.
  if (call.sessionId && !call.sessionId->empty()) {
    // A failed run is put in the chat as well, with the failure's message as the answer, or its
    // code where there is no message.
    const std::string text = image ? conjure_assistant_text(call.prompt, paths)
                                   : image.error().message.value_or(image.error().code);
    (void)append_media_exchange(journal, *call.sessionId, user_id, assistant_id, user_text, text, paths, !image);
  }
  return out;
}

}  // namespace

Json conjure_generate(const ConjureCall& call, const HttpClientFactory& factory, const ChatJournalDoor& journal) {
  // Identifiers the caller brings are kept, so the journal and the returned record use the ones it
  // already knows; new ones are made only where they are missing.
  const std::string user_id = call.userMessageId ? *call.userMessageId : media_message_id("u-conjure-");
  const std::string assistant_id = call.assistantMessageId ? *call.assistantMessageId : media_message_id("a-conjure-");
  // Only the exact kind "wallpaper" makes a wallpaper; a missing or different kind is a general
  // image, square by default and up to four at a time.
  ConjureRequest req{call.prompt, call.aspectRatio, call.n, call.kind != std::optional<std::string>("wallpaper")};
  return cj_record(journal, call, generate_image(req, factory), user_id, assistant_id);
}

Json conjure_edit(const ConjureCall& call, const std::string& image_path, const HttpClientFactory& factory,
                  const ChatJournalDoor& journal) {
  const std::string user_id = call.userMessageId ? *call.userMessageId : media_message_id("u-conjure-");
  const std::string assistant_id = call.assistantMessageId ? *call.assistantMessageId : media_message_id("a-conjure-");
  // The same rule as in conjure_generate, turned round because edit_image takes the wallpaper flag
  // where the request there holds `general`.
  const bool wallpaper = call.kind == std::optional<std::string>("wallpaper");
  return cj_record(journal, call, edit_image(call.prompt, image_path, call.aspectRatio, wallpaper, factory), user_id,
                   assistant_id);
}

// For the wallpaper page and not for a chat: nothing is journaled, and a failure comes back as a
// code and message in an otherwise normal result.
Json wallpaper_conjure(const std::string& prompt, const std::optional<std::string>& aspect_ratio,
                       const HttpClientFactory& factory) {
  // Done before the request, so the library's folders exist by the time the image is saved.
  ensure_wallpaper_dirs();
  auto image = generate_image(ConjureRequest{prompt, aspect_ratio, std::nullopt, false}, factory);
  WallpaperItemsResult out;
  if (!image) {
    out.errorCode = image.error().code;
    out.message = image.error().message;
    return to_json(out);
  }
  learn_scope_of(image->path, ScopeLesson{});
  WallpaperItem item;
  // Derived from the path, so the same file gets the same identifier whenever it is worked out
  // this way.
  item.id = "conjure-" + short_hash(image->path);
  // Both addresses point at the saved file itself; no smaller preview is made here.
  item.thumbUrl = item.fullUrl = "file://" + image->path;
  item.kind = "image";
  item.source = "conjure";
  item.localPath = image->path;
  item.prompt = image->prompt;
  out.items.push_back(std::move(item));
  return to_json(out);
}

}  // namespace morvet
