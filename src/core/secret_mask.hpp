// The one secret masker every writer of logs and bundles goes through: the secrets the app itself
// holds, the usual token shapes, and the values of members and parameters whose names say secret.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace morvet {

inline constexpr const char* kRedactedMarker = "[REDACTED]";
// A held secret shorter than this is too likely to occur by chance to be masked.
inline constexpr size_t kMinRedactedSecretBytes = 8;

// Notes the secrets the app holds of one kind (`slot`: the stored API keys, the membership session, one
// MCP server's tokens, the channel secrets...), replacing what that slot held, so that every later
// masking hides them and a removed one is no longer looked for. Values shorter than
// kMinRedactedSecretBytes are ignored. Thread-safe.
void hold_secret_values(std::string_view slot, const std::vector<std::string>& values);
// Every held secret, longest first.
std::vector<std::string> held_secret_values();

// The token shapes (GitHub, AWS key ids, Slack, Telegram bot tokens, JWTs, bearer tokens, the user
// info of URLs) and the values after secret names (JSON members, `name=value` as in URL queries and
// settings texts, `name: value` of 8 or more token characters) written as kRedactedMarker; everything
// else, the spacing included, is kept.
std::string mask_secret_shapes(std::string_view text);

// Every occurrence of the given and the held secrets masked, also percent-encoded, JSON-escaped or
// broken by a line break, and the shapes; overlapping finds become one marker. Linear in the text.
std::string mask_secrets(std::string_view text, const std::vector<std::string>& secrets = {});

// The same for a text that may be long: only its first `cap` bytes are kept, masked (a secret that
// crosses the cut is masked whole), and the rest is dropped with a note of how much.
std::string mask_secrets_capped(std::string_view text, size_t cap);

// Only the given secrets (those of kMinRedactedSecretBytes or more), with `and_held` the held ones
// too, in the same forms; the rest kept.
std::string mask_secret_values(std::string_view text, const std::vector<std::string>& secrets, bool and_held = false);

}  // namespace morvet
