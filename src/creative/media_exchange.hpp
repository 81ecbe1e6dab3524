// What the membership media features share: the failure pair, the signed-in token, the POST to the
// membership service, the dated output files and the chat record of an exchange.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "net/http_fetcher.hpp"
#include "stores/chat_journal_door.hpp"

namespace morvet {

struct MediaFailure {
  std::string code;
  std::optional<std::string> message;
};

// "{prefix}{unix ms}-{uuid}" for a message id the front-end did not pass: two exchanges in the same
// millisecond never share an id (the journal would replace one with the other).
std::string media_message_id(std::string_view prefix);

// The trimmed token of the membership session, or ("auth_required", ...).
std::expected<std::string, MediaFailure> membership_media_token();

struct MediaReply {
  long status = 0;
  std::string content_type;  // lower case
  std::string body;
};
// POSTs `body` to <membership base>/api/membership/v1<path> with the bearer token (plain http only to a
// loopback base); a failed send is (failure_code, "network: {}").
std::expected<MediaReply, MediaFailure> post_membership_media(const HttpClientFactory& factory,
                                                              const HttpClientOptions& options, std::string_view path,
                                                              const std::string& token, std::string_view accept,
                                                              const Json& body, std::string_view failure_code);
// The first text of "messageZh", "message", "error" that is present, or the fallback.
std::string membership_reply_message(const Json& body, std::string_view fallback);
// The service's refusals that keep a code of their own: 400 official_models_only, 401, 402 and 429.
std::optional<MediaFailure> map_membership_error(long status, const Json& body);

// How a payload link is fetched: the media client's options, then public addresses only (loopback too
// when the membership base itself is a loopback one), plain http only to loopback.
HttpClientOptions media_download_options(const HttpClientOptions& options);
// Bytes from a payload text: a link is downloaded (a 2xx answer of at most `max_bytes`: else
// "download HTTP {}" or "download too large"), anything else read as (data-URL) base64 ("invalid b64").
std::expected<std::string, MediaFailure> media_payload_bytes(const HttpClientFactory& factory,
                                                             const HttpClientOptions& options, const std::string& text,
                                                             std::string_view failure_code, uint64_t max_bytes);

// <folder>/<local date>/<HHMMSS>-<prompt hash>-<nanoseconds>.<ext>, the dated folder created.
std::filesystem::path dated_media_file(const std::filesystem::path& folder, std::string_view trimmed_prompt,
                                       std::string_view extension);
// Writes `bytes` to a new dated file (never over an existing one); the path, or the system's error text.
Result<std::filesystem::path> save_dated_media_file(const std::filesystem::path& folder, std::string_view trimmed_prompt,
                                                    std::string_view extension, std::string_view bytes);

// Whether a front-end session id may name a journal: one plain path component held by the sessions index.
bool is_known_session_id(std::string_view session_id);
// Writes the user message and then the assistant message (attachments named after the paths' file
// names) into the session's journal, through the chat's journal door; an unknown session id is refused.
Status append_media_exchange(const ChatJournalDoor& journal, std::string_view session_id,
                             const std::string& user_message_id, const std::string& assistant_message_id,
                             const std::string& user_text, const std::string& assistant_text,
                             const std::vector<std::string>& attachment_paths, bool is_error);
// The same with the attachments on the user message and the assistant message marked "ocr".
Status append_ocr_exchange(const ChatJournalDoor& journal, std::string_view session_id,
                           const std::string& user_message_id, const std::string& assistant_message_id,
                           const std::string& user_text, const std::string& assistant_text,
                           const std::vector<std::string>& image_paths, bool is_error);

}  // namespace morvet
