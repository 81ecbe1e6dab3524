// The membership media request, payload decoding, dated files and the chat record of an exchange.
#include "creative/media_exchange.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>

#include "account/membership.hpp"
#include "core/base64.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/json_strict.hpp"
#include "core/paths.hpp"
#include "core/sha256.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"
#include "stores/message_journal.hpp"
#include "stores/sessions_index.hpp"

namespace morvet {

namespace {

namespace fs = std::filesystem;

// Carries a media exchange from request to chat record. membership_media_token supplies the token
// that post_membership_media sends, and map_membership_error sorts the service's refusals by
// status. media_payload_bytes turns a link or base64 text into bytes, and save_dated_media_file
// stores bytes under a dated folder. The append functions then write question and answer as two
// rows of a known chat. Request and payload failures travel as MediaFailure, a code plus a
// message, while file and journal failures are plain error texts.
std::string prompt_hash(std::string_view trimmed_prompt) {
  // Eight hex digits without leading zeros: "00a1b2c3" becomes "a1b2c3", and all zeros become "0".
  // Equal prompts share the value, so it does not make a file name unique by itself.
  const std::string hex = sha256_hex(trimmed_prompt).substr(0, 8);
  const size_t nz = hex.find_first_not_of('0');
  return nz == std::string::npos ? "0" : hex.substr(nz);
}

}  // namespace

std::string media_message_id(std::string_view prefix) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The milliseconds show when the id was made; the UUID keeps two ids from the same millisecond
  // apart.
  return fmt::format("{}{}-{}", prefix, ms, make_uuid_v4());
}

std::expected<std::string, MediaFailure> membership_media_token() {
  const auto session = load_membership_session();
  if (!session) return std::unexpected(MediaFailure{"auth_required", "no membership session"});
  const std::string token(trim_unicode(session->sessionToken));
  // A blank token gets the same code as a missing session, so no request goes out with an empty
  // bearer value.
  if (token.empty()) return std::unexpected(MediaFailure{"auth_required", "empty membership token"});
  return token;
}

// Only transport trouble is a failure here, under the caller's failure_code. An HTTP refusal such
// as 401 comes back as an ordinary MediaReply, so the caller must check its status.
std::expected<MediaReply, MediaFailure> post_membership_media(const HttpClientFactory& factory,
                                                              const HttpClientOptions& options, std::string_view path,
                                                              const std::string& token, std::string_view accept,
                                                              const Json& body, std::string_view failure_code) {
  HttpClientOptions secured = options;
  // The token never travels over plain http except to a loopback base (a local development service).
  secured.protocols = "http,https";
  secured.plain_http_loopback_only = true;
  auto client = factory(secured);
  if (!client) return std::unexpected(MediaFailure{std::string(failure_code), "http client: " + client.error()});
  const std::string url = membership_api_base() + "/api/membership/v1" + std::string(path);
  auto r = (*client)->post(url,
                           {{"Authorization", "Bearer " + token},
                            {"Accept", std::string(accept)},
                            {"Content-Type", "application/json"}},
                           body.dump());
  if (!r) return std::unexpected(MediaFailure{std::string(failure_code), "network: " + r.error().text});
  // The response head can arrive and the body still break off; a partial body is not passed on as
  // a reply.
  if (r->body_error) return std::unexpected(MediaFailure{std::string(failure_code), "body: " + *r->body_error});
  MediaReply reply;
  reply.status = r->head.status;
  // Lower-cased so that callers can compare it directly; a missing header becomes an empty string.
  reply.content_type = ascii_lower(r->head.header("Content-Type").value_or(""));
  reply.body = std::move(r->body);
  return reply;
}

std::string membership_reply_message(const Json& body, std::string_view fallback) {
  if (body.is_object()) {
    for (const char* key : {"messageZh", "message", "error"}) {
      if (auto it = body.find(key); it != body.end()) {
        // The first key present decides, even when its value is not a string: {"messageZh": null,
        // "message": "x"} gives the fallback, not "x". map_membership_error differs, as it moves
        // on to the next key.
        return it->is_string() ? it->get<std::string>() : std::string(fallback);
      }
    }
  }
  return std::string(fallback);
}

// nullopt means that the status has no code of its own, as with 500, and not that the request
// succeeded. For example, 402 with {"error": {"message": "no credit"}} gives "quota_exceeded" with
// the text "no credit".
std::optional<MediaFailure> map_membership_error(long status, const Json& body) {
  std::optional<std::string> message, code;
  if (body.is_object()) {
    for (const char* k : {"messageZh", "message", "error"}) {
      if (auto it = body.find(k); it != body.end() && it->is_string()) {
        message = it->get<std::string>();
        break;
      }
    }
    const auto err = body.find("error");
    // "error" may be a plain string, already taken as the message above, or an object with its own
    // message and code.
    const Json* inner = err != body.end() && err->is_object() ? &*err : nullptr;
    if (!message && inner) {
      if (auto m = inner->find("message"); m != inner->end() && m->is_string()) message = m->get<std::string>();
    }
    // A top-level string code wins; the nested one is read only when there is none.
    if (auto c = body.find("code"); c != body.end() && c->is_string()) {
      code = c->get<std::string>();
    } else if (inner) {
      if (auto ic = inner->find("code"); ic != inner->end() && ic->is_string()) code = ic->get<std::string>();
    }
  }
  // Status 400 alone is too general, so the body's code must match as well; other 400 replies fall
  // through to nullopt.
  if (status == 400 && code == "official_models_only") {
    return MediaFailure{"official_models_only", message.value_or("official models only")};
  }
  if (status == 401) return MediaFailure{"auth_required", message.value_or("membership session rejected")};
  if (status == 402) return MediaFailure{"quota_exceeded", message.value_or("quota exceeded")};
  if (status == 429) return MediaFailure{"rate_limited", message.value_or("rate limited")};
  return std::nullopt;
}

HttpClientOptions media_download_options(const HttpClientOptions& options) {
  HttpClientOptions o = options;
  o.protocols = "http,https";
  o.plain_http_loopback_only = true;
  // A link from the service is fetched from the internet, not from this machine's network, unless the
  // service itself runs on this machine.
  const bool local_service = is_loopback_url(membership_api_base());
  // The flag is captured by value because the callback outlives this function inside the returned
  // options.
  o.address_allowed = [local_service](std::string_view address) {
    return is_public_address(address) || (local_service && is_loopback_address(address));
  };
  return o;
}

// Text that starts with a lower-case http or https scheme is downloaded, with max_bytes bounding
// the body; anything else is read as base64. All failures use the caller's failure_code and differ
// only in the message.
std::expected<std::string, MediaFailure> media_payload_bytes(const HttpClientFactory& factory,
                                                             const HttpClientOptions& options, const std::string& text,
                                                             std::string_view failure_code, uint64_t max_bytes) {
  const std::string code(failure_code);
  if (starts_with(text, "http://") || starts_with(text, "https://")) {
    auto client = factory(media_download_options(options));
    if (!client) return std::unexpected(MediaFailure{code, "http client: " + client.error()});
    long status = 0;
    std::string body;
    auto r = (*client)->stream(
        text, {},
        [&](const HttpResponseHead& head) -> Status {
          // Stored before any refusal, because the error branch below tells a bad status from an
          // oversized body by this value.
          status = head.status;
          if (!head.success()) return fail("status");
          if (head.content_length && *head.content_length > max_bytes) return fail("too large");
          return {};
        },
        [&](std::string_view chunk) -> Status {
          // The declared length may be absent, so the running total is checked as well, before
          // appending. With a limit of 10, 8 bytes held and a chunk of 3 are refused, while a
          // chunk of 2 still fits.
          if (body.size() + chunk.size() > max_bytes) return fail("too large");
          body.append(chunk);
          return {};
        });
    if (!r) {
      // Callback means that one of the two handlers above refused. With a 2xx status the only
      // reason left is size.
      if (r.error().kind == FetchFailure::Kind::Callback) {
        if (status < 200 || status > 299) return std::unexpected(MediaFailure{code, fmt::format("download HTTP {}", status)});
        return std::unexpected(MediaFailure{code, "download too large"});
      }
      if (r.error().kind == FetchFailure::Kind::Body) return std::unexpected(MediaFailure{code, "download body: " + r.error().text});
      return std::unexpected(MediaFailure{code, "download: " + r.error().text});
    }
    if (status < 200 || status > 299) return std::unexpected(MediaFailure{code, fmt::format("download HTTP {}", status)});
    return body;
  }
  std::string_view b64 = trim_unicode(text);
  // Accepts a data URL as well as bare base64: "data:image/png;base64,AAAA" leaves "AAAA", the 7
  // being the length of the marker. If the marker occurs again, the text is cut there.
  if (const size_t at = b64.find("base64,"); at != std::string_view::npos) {
    b64 = b64.substr(at + 7);
    if (const size_t again = b64.find("base64,"); again != std::string_view::npos) b64 = b64.substr(0, again);
  }
  auto bytes = decode_base64_either_alphabet(b64);
  // Text that decodes to nothing is refused too, so a successful result from this branch holds at
  // least one byte.
  if (!bytes || bytes->empty()) return std::unexpected(MediaFailure{code, "invalid b64"});
  return std::move(*bytes);
}

fs::path dated_media_file(const fs::path& folder, std::string_view trimmed_prompt, std::string_view extension) {
  const fs::path dir = folder / local_time_text("%Y-%m-%d");
  std::error_code ec;
  fs::create_directories(dir, ec);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The part below one second, so 0 to 999999999, and 0 for a clock set before 1970. It is not
  // zero-padded: a name may read "143005-a1b2c3-5000000.png".
  const auto nanos = now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1000000000;
  return dir / fmt::format("{}-{}-{}.{}", local_time_text("%H%M%S"), prompt_hash(trimmed_prompt), nanos, extension);
}

// Makes up to eight attempts, but only a name already taken leads to another; a write error or any
// other link error returns at once.
Result<fs::path> save_dated_media_file(const fs::path& folder, std::string_view trimmed_prompt,
                                       std::string_view extension, std::string_view bytes) {
  // The bytes go to a private name first and are linked under the final one only when complete, so a
  // reader never meets half a file; the name carries nanoseconds, and a taken one (a clock that did not
  // move) gets a fresh reading.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path file = dated_media_file(folder, trimmed_prompt, extension);
    // The part file sits in the target's own folder because a hard link cannot cross file systems.
    // Its random suffix keeps parallel writers apart.
    const fs::path part = file.parent_path() / ("." + file.filename().string() + ".part-" + make_uuid_v4().substr(0, 8));
    if (const int err = write_new_file(part, bytes); err != 0) return fail(errno_text(err));
    // link fails with EEXIST where rename would replace an existing file. errno is copied at once
    // because the removal below may change it.
    const int linked = ::link(part.c_str(), file.c_str()) == 0 ? 0 : errno;
    std::error_code ec;
    // Removed whether or not the link was made; after a successful link the data stays under the
    // final name.
    fs::remove(part, ec);
    if (linked == 0) return file;
    if (linked != EEXIST) return fail(errno_text(linked));
  }
  return fail(errno_text(EEXIST));
}

bool is_known_session_id(std::string_view session_id) {
  // Checked first so that a malformed id is turned away without loading the index.
  if (!is_valid_session_id(session_id)) return false;
  for (const auto& m : load_sessions_index()) {
    if (m.id == session_id) return true;
  }
  return false;
}

namespace {

std::vector<MessageAttachmentStored> media_attachments(const std::vector<std::string>& paths) {
  std::vector<MessageAttachmentStored> atts;
  for (const auto& p : paths) {
    const fs::path path(p);
    const std::string last = path.has_filename() ? path.filename().string() : std::string();
    // A path that ends in a slash or in "..", or whose last part is not valid UTF-8, gets the
    // display name "image.png"; the full path is stored unchanged.
    const bool plain = !last.empty() && last != "." && last != ".." && is_valid_utf8(last);
    atts.push_back(MessageAttachmentStored{p, plain ? last : "image.png", false});
  }
  return atts;
}

Status append_exchange(const ChatJournalDoor& journal, std::string_view session_id, ChatMessageStored user,
                       ChatMessageStored assistant) {
  // Checked before anything is handed to the journal, so an unknown chat gets neither row.
  if (!is_known_session_id(session_id)) return fail(fmt::format("unknown session: {}", session_id));
  const std::string chat(session_id);
  // Role and time are set here for both rows, so whatever the callers put in those fields is
  // overwritten.
  user.role = "user";
  user.createdAt = utc_now();
  assistant.role = "assistant";
  assistant.createdAt = utc_now();
  // One write: a wait for the chat's writer that runs out leaves both queued, not the question alone.
  std::vector<ChatMessageStored> rows;
  // The question goes in before the answer, which is the order the journal receives them in.
  rows.push_back(std::move(user));
  rows.push_back(std::move(assistant));
  return journal.upsert(chat, std::move(rows));
}

}  // namespace

// The files are attached to the assistant's row, as results of the request; append_ocr_exchange
// attaches them to the user's row instead.
Status append_media_exchange(const ChatJournalDoor& journal, std::string_view session_id,
                             const std::string& user_message_id, const std::string& assistant_message_id,
                             const std::string& user_text, const std::string& assistant_text,
                             const std::vector<std::string>& attachment_paths, bool is_error) {
  ChatMessageStored user;
  user.id = user_message_id;
  user.content = user_text;
  ChatMessageStored assistant;
  assistant.id = assistant_message_id;
  assistant.content = assistant_text;
  assistant.isError = is_error;
  // With no paths the field keeps its default instead of receiving an empty list.
  if (!attachment_paths.empty()) assistant.attachments = media_attachments(attachment_paths);
  return append_exchange(journal, session_id, std::move(user), std::move(assistant));
}

// The images are what the user supplied, so they belong to the question. The "ocr" marker on the
// answer sets it apart from rows written by append_media_exchange, which leaves the marker unset.
Status append_ocr_exchange(const ChatJournalDoor& journal, std::string_view session_id,
                           const std::string& user_message_id, const std::string& assistant_message_id,
                           const std::string& user_text, const std::string& assistant_text,
                           const std::vector<std::string>& image_paths, bool is_error) {
  ChatMessageStored user;
  user.id = user_message_id;
  user.content = user_text;
  if (!image_paths.empty()) user.attachments = media_attachments(image_paths);
  ChatMessageStored assistant;
  assistant.id = assistant_message_id;
  assistant.content = assistant_text;
  assistant.isError = is_error;
  assistant.marker = "ocr";
  return append_exchange(journal, session_id, std::move(user), std::move(assistant));
}

}  // namespace morvet
