// Secret masking of agent output and memory text, and the order of memory file entries.
#include "agent_config/memory_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "core/text_util.hpp"

namespace morvet {

namespace {

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

constexpr std::string_view kMemorySecretKeys[] = {
    "api_key", "apikey",     "api-key",     "secret",     "password",      "passwd",      "token",         "authorization",
    "bearer",  "private_key", "private-key", "access_key", "secret_key",   "client_secret", "zod_api_key", "openai_api_key"};
constexpr std::string_view kMemoryTokenPrefixes[] = {"sk-",   "sk_",   "rk-",   "morvet-", "ghp_", "gho_", "ghu_",
                                                     "ghs_",  "ghr_",  "xoxb-", "xoxp-",   "AKIA", "ASIA"};

int kind_rank(std::string_view kind) {
  constexpr std::string_view kinds[] = {"global", "workspace", "session", "index"};
  for (int i = 0; i < 4; ++i) {
    if (kind == kinds[i]) return i;
  }
  return 4;
}

}  // namespace

std::string mask_token_prefixes(std::string_view line, std::span<const std::string_view> prefixes) {
  std::string s(line);
  for (std::string_view prefix : prefixes) {
    size_t pos = s.find(prefix);
    while (pos != std::string::npos) {
      const size_t start = pos + prefix.size();
      size_t end = start;
      while (end < s.size() && is_token_char(s[end])) ++end;
      if (end - start >= 12) {
        s.replace(start, end - start, kSecretMarker);
        pos = s.find(prefix, start + std::string_view(kSecretMarker).size());
      } else {
        pos = s.find(prefix, start);
      }
    }
  }
  return s;
}

std::string redact_secret_text(std::string_view line) {
  const std::string lower = ascii_lower(line);
  const size_t sep = line.find_first_of("=:");
  if (sep != std::string_view::npos) {
    for (std::string_view k : kMemorySecretKeys) {
      if (lower.find(k) != std::string::npos) return fmt::format("{} {}", line.substr(0, sep + 1), kSecretMarker);
    }
  }
  return mask_token_prefixes(line, kMemoryTokenPrefixes);
}

std::string redact_secret_lines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : text_lines(text)) out.push_back(redact_secret_text(line));
  return join_lines(out);
}

bool memory_entry_precedes(const MemoryEntryOrderKey& a, const MemoryEntryOrderKey& b) {
  if (a.matched != b.matched) return a.matched;
  const int ra = kind_rank(a.kind), rb = kind_rank(b.kind);
  if (ra != rb) return ra < rb;
  return ascii_lower(a.relative_path) < ascii_lower(b.relative_path);
}

}  // namespace morvet
