// Cleaning of hook output: keyed values, token prefixes, bearer tokens and the length cap.
#include <gtest/gtest.h>

#include "permissions/hook_scripts.hpp"

namespace morvet {
namespace {

TEST(HookRedaction, Lines) {
  // The pairs mark where a match begins: eleven characters after sk- stay readable and twelve are
  // replaced, and the word after bearer stays at seven characters but goes at eight. For a keyed
  // value the key and its separator survive and the rest of the line goes, with a space put in
  // after the equals sign.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"API_KEY=abc123", "API_KEY= [REDACTED]"},
      {"used token count: 12", "used token count: [REDACTED]"},
      {"Authorization: Bearer abcdefgh", "Authorization: [REDACTED]"},
      {"key sk-" + std::string(11, 'a') + " end", "key sk-" + std::string(11, 'a') + " end"},
      {"key sk-" + std::string(12, 'a') + " end", "key sk-[REDACTED] end"},
      {"ghp_" + std::string(36, 'Z'), "ghp_[REDACTED]"},
      {"id AKIA" + std::string(16, 'Q') + ",", "id AKIA[REDACTED],"},
      {"sent with bearer abcdefgh now", "sent with bearer [REDACTED] now"},
      {"sent with bearer abcdefg now", "sent with bearer abcdefg now"},
      {"plain line", "plain line"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_hook_output(in), out) << in;
}

TEST(HookRedaction, SanitizeKeepsFinalNewlineDropsCr) {
  EXPECT_EQ(sanitize_hook_output("a\r\nb\r\n"), "a\nb\n");
  EXPECT_EQ(sanitize_hook_output("a\nb"), "a\nb");
  EXPECT_EQ(sanitize_hook_output(""), "");
}

TEST(HookRedaction, CapAt16384Characters) {
  // The cap counts characters, not bytes: 16383 letters plus one ellipsis make 16384 characters,
  // though 16386 bytes. Text of exactly 16384 characters must come back unmarked.
  std::string out = sanitize_hook_output(std::string(20000, 'x'));
  EXPECT_EQ(out, std::string(16383, 'x') + "\u2026");
  EXPECT_EQ(sanitize_hook_output(std::string(16384, 'x')), std::string(16384, 'x'));
}

TEST(HookTimeout, Limits) {
  // No request gives 5 seconds, and a given value is held between 1 and 60.
  EXPECT_EQ(effective_hook_timeout(std::nullopt), 5u);
  EXPECT_EQ(effective_hook_timeout(0), 1u);
  EXPECT_EQ(effective_hook_timeout(3600), 60u);
  EXPECT_EQ(effective_hook_timeout(7), 7u);
}

}  // namespace
}  // namespace morvet
