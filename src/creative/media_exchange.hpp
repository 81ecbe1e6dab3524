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
#include "installer/http_fetcher.hpp"

namespace morvet {

struct MediaFailure {
  std::string code;
  std::optional<std::string> message;
};

// "{prefix}{unix ms}" for a message id the front-end did not pass.
std::string media_message_id(std::string_view prefix);

// The trimmed token of the membership session, or ("auth_required", ...).
std::expected<std::string, MediaFailure> membership_media_token();

struct MediaReply {
  long status = 0;
  std::string content_type;  // lower case
  std::string body;
};
// POSTs `body` to <membership base>/api/membership/v1<path> with the bearer token; a failed send is
// (failure_code, "network: {}").
std::expected<MediaReply, MediaFailure> post_membership_media(const HttpClientFactory& factory,
                                                              const HttpClientOptions& options, std::string_view path,
                                                              const std::string& token, std::string_view accept,
                                                              const Json& body, std::string_view failure_code);
// The first text of "messageZh", "message", "error" that is present, or the fallback.
std::string membership_reply_message(const Json& body, std::string_view fallback);
// Bytes from a payload text: a link is downloaded, anything else read as (data-URL) base64.
std::expected<std::string, MediaFailure> media_payload_bytes(const HttpClientFactory& factory,
                                                             const HttpClientOptions& options, const std::string& text,
                                                             std::string_view failure_code);

// <folder>/<local date>/<HHMMSS>-<prompt hash>-<nanoseconds>.<ext>, the dated folder created.
std::filesystem::path dated_media_file(const std::filesystem::path& folder, std::string_view trimmed_prompt,
                                       std::string_view extension);

// Whether a front-end session id may name a journal: one plain path component held by the sessions index.
bool is_known_session_id(std::string_view session_id);
// Writes the user message and then the assistant message (attachments named after the paths' file
// names) into the session's journal; an unknown session id is refused.
Status append_media_exchange(std::string_view session_id, const std::string& user_message_id,
                             const std::string& assistant_message_id, const std::string& user_text,
                             const std::string& assistant_text, const std::vector<std::string>& attachment_paths,
                             bool is_error);

}  // namespace morvet
