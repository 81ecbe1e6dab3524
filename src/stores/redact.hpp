// The general secret redactor: stored API keys and token-shaped words become "[REDACTED]".
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/secret_mask.hpp"

namespace morvet {

// Masks the stored API keys and token-shaped words, then what the one masker (core/secret_mask) hides:
// the secrets the app holds, the token shapes and secret-named values. The result is the words each
// followed by one blank.
std::string redact_secrets(std::string_view text);

// The same with the secrets given (keys shorter than kMinRedactedSecretBytes are ignored).
std::string redact_secrets_with(std::string_view text, const std::vector<std::string>& secrets);

// The same masking with every blank, line break included, kept where it was.
std::string redact_secrets_keep_spacing(std::string_view text, const std::vector<std::string>& secrets);

// The stored official and relay API keys (those present).
std::vector<std::string> stored_api_keys();

// Only the stored keys given (each at least kMinRedactedSecretBytes long) become "[REDACTED]", in order;
// everything else, the spacing included, is kept.
std::string mask_stored_secrets(std::string_view text, const std::vector<std::string>& secrets);

// One printable ledger field: redacted, control characters removed, trimmed, cut to `limit` characters.
std::string sanitize_ledger_text(std::string_view text, size_t limit);

// Length in bytes of the Unicode white-space character at the start of `s` (0 when none).
size_t unicode_space_len(std::string_view s);

}  // namespace morvet
