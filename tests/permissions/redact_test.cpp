// The general redactor and the ledger field cleaner.
#include "stores/redact.hpp"

#include <gtest/gtest.h>

#include "stores/secrets.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

TEST(Redact, StoredSecretsFromEightBytes) {
  // A stored key is replaced even in the middle of a word, from eight bytes up; seven bytes are
  // left alone. The space at the end follows each word of the output, the last one included.
  EXPECT_EQ(redact_secrets_with("x12345678y", {"12345678"}), "x[REDACTED]y ");
  EXPECT_EQ(redact_secrets_with("x1234567y", {"1234567"}), "x1234567y ");
  // The official key is replaced first; the relay key only where it still occurs.
  EXPECT_EQ(redact_secrets_with("abcdefghijkl abcdefgh", {"abcdefghijkl", "abcdefgh"}), "[REDACTED] [REDACTED] ");
}

TEST(Redact, WordRules) {
  const std::string sk20 = "sk-" + std::string(17, 'a');
  const std::string product21 = "morvet-" + std::string(14, 'b');
  // A prefixed word is replaced from 21 bytes: sk- with 17 letters makes 20 and stays, one more
  // goes. Bytes are counted, not characters, so sk- and six euro signs reach 21 with nine
  // characters. The prefix is case-sensitive, and Unicode blanks separate words too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a  b\n", "a b "},
      {"", ""},
      {" \t\n ", ""},
      {sk20, sk20 + " "},
      {sk20 + "a", "[REDACTED] "},
      {product21, "[REDACTED] "},
      {"morvet-" + std::string(13, 'b'), "morvet-" + std::string(13, 'b') + " "},
      {"sk-\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", "[REDACTED] "},
      {"Authorization:Bearer" + std::string(10, 't'), "[REDACTED] "},
      {"xxxxxxxBearerxxxxxxxx", "[REDACTED] "},
      {"SK-" + std::string(30, 'a'), "SK-" + std::string(30, 'a') + " "},
      {"a\xC2\x85" "b\xE3\x80\x80" "c", "a b c "},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_secrets_with(in, {}), out) << in;
}

TEST(Redact, TokenAfterBearerWord) {
  const std::string token(40, 'q');
  EXPECT_EQ(redact_secrets_with("Authorization: Bearer " + token, {}), "Authorization: Bearer [REDACTED] ");
  EXPECT_EQ(redact_secrets_with("bearer " + token + " rest", {}), "bearer [REDACTED] rest ");
  EXPECT_EQ(redact_secrets_with("Bearer", {}), "Bearer ");
  // An ordinary short word after Bearer is not taken for a token.
  EXPECT_EQ(redact_secrets_with("Bearer of news", {}), "Bearer of news ");
}

class RedactStoredTest : public test::HomeTest {};

TEST_F(RedactStoredTest, ReadsTheStoredKeys) {
  test::write_file(home_.app_home() / "secrets.json",
                   R"({"officialApiKey":"offic1al-key","relayApiKey":"short7c"})");
  // Without this, keys read earlier could still be in the cache and the file just written would go
  // unnoticed.
  clear_secrets_cache();
  EXPECT_EQ(redact_secrets("use offic1al-key and short7c"), "use [REDACTED] and short7c ");
  test::write_file(home_.app_home() / "secrets.json", R"({})");
  clear_secrets_cache();
  EXPECT_EQ(redact_secrets("use offic1al-key"), "use offic1al-key ");
}

// What these tests run reaches the application home: each has a home of its own.
using SanitizeLedgerText = test::HomeTest;

TEST_F(SanitizeLedgerText, Cases) {
  EXPECT_EQ(sanitize_ledger_text(" ab\tcd\n", 120), "ab cd");
  // The length, 7, is needed to get past the NUL. Control characters vanish without leaving a
  // space, whereas the tab above becomes one.
  EXPECT_EQ(sanitize_ledger_text(std::string("a\0b\x1b" "c\x7f" "d", 7), 120), "abcd");
  // U+0085 counts as a blank and becomes a space; U+009B in the next case is a plain control
  // character and is dropped.
  EXPECT_EQ(sanitize_ledger_text("a\xC2\x85" "b", 120), "a b");
  EXPECT_EQ(sanitize_ledger_text("a\xC2\x9B" "b", 120), "ab");
  // The limit counts characters: five are kept here, which take eight bytes.
  EXPECT_EQ(sanitize_ledger_text("\xC3\xA9t\xC3\xA9s\xC3\xA9 caf\xC3\xA9s", 5), "\xC3\xA9t\xC3\xA9s\xC3\xA9");
  // The cut comes after trimming, so a space at the cut stays.
  EXPECT_EQ(sanitize_ledger_text("abc def", 4), "abc ");
  EXPECT_EQ(sanitize_ledger_text("   ", 10), "");
}

}  // namespace
}  // namespace morvet
