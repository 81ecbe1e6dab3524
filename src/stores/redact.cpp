// The general secret redactor and the ledger field cleaner built on it.
#include "stores/redact.hpp"

#include "stores/secrets.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

// The secret-key prefix of OpenAI-style keys and the product's own key prefix.
constexpr std::string_view kOpenAiKeyPrefix = "sk-";
constexpr std::string_view kProductKeyPrefix = "morvet-";
constexpr size_t kTokenWordMinBytes = 21;
// A word after "Bearer" this long is taken as the token of an authorization header.
constexpr size_t kBearerTokenMinBytes = 8;

bool token_word(std::string_view w) {
  if (w.size() < kTokenWordMinBytes) return false;
  return starts_with(w, kOpenAiKeyPrefix) || starts_with(w, kProductKeyPrefix) ||
         w.find("Bearer") != std::string_view::npos;
}

// "Bearer", or a word ending in it ("\"Bearer" inside a JSON string): the next word is its token.
bool is_bearer_word(std::string_view w) { return ends_with(ascii_lower(w), "bearer"); }

}  // namespace

size_t unicode_space_len(std::string_view s) {
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (trim_unicode(s.substr(0, len)).empty()) return len;
  }
  return 0;
}

std::string mask_stored_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  return mask_secret_values(text, secrets);
}

namespace {

// The stored keys and token-shaped words masked; the blanks between words either kept as they are or
// each run written as one blank after its word.
std::string redact_words(std::string_view text, const std::vector<std::string>& secrets, bool keep_spacing) {
  // The secrets first, on the text as it came: escaped, or broken by a line break the words below
  // would turn into a blank, they are still found.
  const std::string work = mask_secret_values(text, secrets, true);
  std::string out;
  out.reserve(work.size());
  std::string_view rest(work);
  bool mask_next = false;
  while (!rest.empty()) {
    if (size_t sl = unicode_space_len(rest)) {
      if (keep_spacing) out.append(rest.substr(0, sl));
      rest.remove_prefix(sl);
      continue;
    }
    size_t end = 0;
    while (end < rest.size() && unicode_space_len(rest.substr(end)) == 0) end += utf8_char_len(rest, end);
    end = std::min(end, rest.size());
    std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    // The token of "Authorization: Bearer <token>" stands as its own word; mask it too.
    if (token_word(word) || (mask_next && word.size() >= kBearerTokenMinBytes)) {
      out.append(kRedactedMarker);
    } else {
      out.append(word);
    }
    mask_next = is_bearer_word(word);
    if (!keep_spacing) out.push_back(' ');
  }
  return mask_secrets(out);
}

}  // namespace

std::string redact_secrets_with(std::string_view text, const std::vector<std::string>& secrets) {
  return redact_words(text, secrets, false);
}

std::string redact_secrets_keep_spacing(std::string_view text, const std::vector<std::string>& secrets) {
  return redact_words(text, secrets, true);
}

std::vector<std::string> stored_api_keys() {
  SecretsFile secrets = load_app_secrets();
  std::vector<std::string> keys;
  if (secrets.officialApiKey) keys.push_back(*secrets.officialApiKey);
  if (secrets.relayApiKey) keys.push_back(*secrets.relayApiKey);
  return keys;
}

std::string redact_secrets(std::string_view text) { return redact_secrets_with(text, stored_api_keys()); }

std::string sanitize_ledger_text(std::string_view text, size_t limit) {
  std::string redacted = redact_secrets(utf8_lossy(text));
  std::string cleaned;
  cleaned.reserve(redacted.size());
  for (size_t i = 0; i < redacted.size();) {
    unsigned char c = static_cast<unsigned char>(redacted[i]);
    if (c < 0x20 || c == 0x7F) {
      ++i;
      continue;
    }
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < redacted.size() && static_cast<unsigned char>(redacted[i + 1]) <= 0x9F) {
      i += 2;
      continue;
    }
    size_t n = utf8_char_len(redacted, i);
    cleaned.append(redacted, i, n);
    i += n;
  }
  std::string_view trimmed = trim_unicode(cleaned);
  size_t chars = 0, cut = 0;
  while (cut < trimmed.size() && chars < limit) {
    cut += utf8_char_len(trimmed, cut);
    ++chars;
  }
  return std::string(trimmed.substr(0, std::min(cut, trimmed.size())));
}

}  // namespace morvet
