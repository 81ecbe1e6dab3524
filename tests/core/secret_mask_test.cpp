// The one secret masker: token shapes, secret-named values, held secrets, and the log writer using it.
#include "core/secret_mask.hpp"
#include "core/secret_shapes.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "core/base64.hpp"
#include "core/logging.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

const std::string kGithub = "ghp_" + std::string(36, 'A');
const std::string kAwsId = "AKIAIOSFODNN7EXAMPLE";
const std::string kAwsSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const std::string kJwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";

TEST(SecretMask, Shapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"push with " + kGithub + " now", "push with [REDACTED] now"},
      {"gho_" + std::string(30, 'b') + ",ghu_" + std::string(30, 'c'), "[REDACTED],[REDACTED]"},
      {"ghs_" + std::string(30, 'd') + " ghr_" + std::string(30, 'e'), "[REDACTED] [REDACTED]"},
      {"github_pat_11ABCDEFG0" + std::string(60, 'x'), "[REDACTED]"},
      {"ghp_short", "ghp_short"},
      {"id " + kAwsId + ".", "id [REDACTED]."},
      {"aws_secret_access_key = " + kAwsSecret + "\n", "aws_secret_access_key = [REDACTED]\n"},
      {"AWS_SECRET_ACCESS_KEY: " + kAwsSecret, "AWS_SECRET_ACCESS_KEY: [REDACTED]"},
      {"xoxb-1234567890-abcdefghij", "[REDACTED]"},
      {"bot 123456789:AAH" + std::string(32, 'z') + " said", "bot [REDACTED] said"},
      {"jwt " + kJwt, "jwt [REDACTED]"},
      {R"({"headers":{"Authorization":"Bearer abcdefgh12345678"}})", R"({"headers":{"Authorization":"[REDACTED]"}})"},
      {R"(log {\"note\":\"Bearer abcdefgh12345678\"})", R"(log {\"note\":\"Bearer [REDACTED]\"})"},
      {R"({"token": "t0k", "refresh_token":"r", "max_tokens": 5, "tokenType": "x"})",
       R"({"token": "[REDACTED]", "refresh_token":"[REDACTED]", "max_tokens": 5, "tokenType": "x"})"},
      {R"({\"access_token\":\"abc\"})", R"({\"access_token\":\"[REDACTED]\"})"},
      {"https://h/cb?code=1&access_token=abc&state=2", "https://h/cb?code=1&access_token=[REDACTED]&state=2"},
      {"relay=https://r.example/v1?server-key=k3y&x=1", "relay=https://r.example/v1?server-key=[REDACTED]&x=1"},
      {"password=hunter2 user=bob", "password=[REDACTED] user=bob"},
      {"ftp://u:pw@host/x and https://example.com/a@b", "ftp://[REDACTED]@host/x and https://example.com/a@b"},
      {"Bearer of news, token: 5, key: cmd+b", "Bearer of news, token: 5, key: cmd+b"},
      {"[REDACTED] stays", "[REDACTED] stays"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mask_secret_shapes(in), out) << in;
}

TEST(SecretMask, NamesThatSaySecret) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"token", true},         {"secret", true},        {"password", true},     {"key", true},
      {"api_key", true},       {"apiKey", true},        {"access_token", true}, {"refresh_token", true},
      {"server-key", true},    {"sessionToken", true},  {"deviceSecret", true}, {"client_secret", true},
      {"X-Api-Key", true},     {"Authorization", true}, {"passwd", true},       {"max_tokens", false},
      {"token_type", false},   {"keyId", false},        {"keybindings", false}, {"monkey", false},
      {"token_endpoint", false}, {"name", false},       {"token_tail", false},  {"", false},
  };
  for (const auto& [name, secret] : cases) EXPECT_EQ(name_says_secret(name), secret) << name;
}

TEST(SecretMask, HeldSecretsLongestFirstAndReplacedBySlot) {
  hold_secret_values("test-a", {"short7c", "other-session"});
  hold_secret_values("test-b", {"held-session-token-1"});
  EXPECT_EQ(mask_secrets("a held-session-token-1 b other-session c short7c"), "a [REDACTED] b [REDACTED] c short7c");
  EXPECT_EQ(mask_secrets("given-secret-9 x", {"given-secret-9"}), "[REDACTED] x");
  hold_secret_values("test-a", {});
  EXPECT_EQ(mask_secrets("held-session-token-1 other-session"), "[REDACTED] other-session");
  hold_secret_values("test-b", {});
}

// The forms a held secret takes in logs: cut by a line limit, split across two records, escaped twice
// (JSON inside a JSON string), URL-encoded twice, in base64 wrapped inside a JSON string. None shows
// a run of 12 of its characters; a cut after the mask leaves none of it.
TEST(SecretMask, HeldSecretsCutSplitAndEncodedTwiceShowNoRunOfTwelve) {
  const std::string key = "sk-off1c1al-0123456789abcdefghijklmnopqrst";  // 42 characters
  hold_secret_values("test-forms", {key});
  // A JSON text inside a JSON string: its \u escapes have their backslash escaped.
  std::string escaped_twice;
  for (char c : key) escaped_twice += fmt::format("\\\\u{:04x}", static_cast<unsigned char>(c));
  std::string url_twice;
  for (char c : key) url_twice += fmt::format("%25{:02X}", static_cast<unsigned char>(c));
  std::string wrapped = base64_encode("user:" + key);
  wrapped.insert(20, "\\n");
  const struct {
    const char* form;
    std::string shown;
  } cases[] = {
      {"its last 32", key.substr(10)},  {"its first half", key.substr(0, 21)}, {"its second half", key.substr(21)},
      {"escaped twice", escaped_twice}, {"URL-encoded twice", url_twice},      {"wrapped base64 in JSON", wrapped},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mask_secrets("<" + c.shown + ">"), "<[REDACTED]>") << c.form;
  }
  // Fewer than twelve characters of it are no find.
  EXPECT_EQ(mask_secrets("<" + key.substr(0, 11) + ">"), "<" + key.substr(0, 11) + ">");
  // Masked, then cut: no 8 characters of it are left by the cut.
  const std::string capped = mask_secrets_capped("x" + key + "y", 30);
  for (size_t at = 0; at + 8 <= key.size(); ++at)
    EXPECT_EQ(capped.find(key.substr(at, 8)), std::string::npos) << capped;
  hold_secret_values("test-forms", {});
}

// Two held secrets that overlap in the text are masked as one: masking one first must not leave a
// part of the other in view.
TEST(SecretMask, OverlappingHeldSecretsLeaveNothingInView) {
  hold_secret_values("test-overlap", {"XXXXXXXXabc", "zzzzzzzzXX"});
  EXPECT_EQ(mask_secrets("<zzzzzzzzXXXXXXXXabc>"), "<[REDACTED]>");
  hold_secret_values("test-overlap", {});
}

// Lines built so that a masker which looks again from each position does quadratic work; the result
// is what the shapes say for each.
TEST(SecretMask, LinesOfRepeatedNamesAndSeparators) {
  auto repeat = [](std::string_view unit, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  EXPECT_EQ(mask_secret_shapes(repeat("a=", 4000)), repeat("a=", 4000));
  EXPECT_EQ(mask_secret_shapes(repeat("key=v ", 3)), repeat("key=[REDACTED] ", 3));
  EXPECT_EQ(mask_secret_shapes("token=" + repeat("token=", 3000)), "token=[REDACTED]");
  EXPECT_EQ(mask_secret_shapes(repeat("eyJ", 3000)), repeat("eyJ", 3000));
  EXPECT_EQ(mask_secret_shapes(repeat("a://", 2000) + "u@h"), repeat("a://", 1999) + "a://[REDACTED]@h");
  EXPECT_EQ(mask_secret_shapes(repeat("\"n\":\"v\",", 3)), repeat("\"n\":\"v\",", 3));
}

// A held secret is masked also URL-encoded, JSON-escaped, in HTTP Basic credentials whatever the user
// name, and broken by a line break; Basic credentials after a secret-named header go whole.
TEST(SecretMask, HeldSecretsInTheirOtherForms) {
  const std::string secret = "p@ss w/rd+1&x9";
  hold_secret_values("test-forms", {secret});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"url p%40ss%20w%2Frd%2B1%26x9 end", "url [REDACTED] end"},
      {"url %70%40%73%73%20%77%2f%72%64%2b%31%26%78%39 end", "url [REDACTED] end"},
      {R"(json "p\u0040ss w\/rd+1\u0026x9" end)", R"(json "[REDACTED]" end)"},
      {"wrapped p@ss w/\nrd+1&x9 end", "wrapped [REDACTED] end"},
      {"crlf p@ss w/\r\nrd+1&x9 end", "crlf [REDACTED] end"},
      {"Authorization: Basic dXNlcjpwYXNzd29yZA==", "Authorization: [REDACTED]"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mask_secrets(in), out) << in;
  for (const std::string user : {"", "al", "bob", "carol!", "dave-x"}) {
    const std::string basic = base64_encode(user + ":" + secret);
    EXPECT_EQ(mask_secrets("creds " + basic + " end"), "creds [REDACTED] end") << user;
  }
  hold_secret_values("test-forms", {});
}

// Past the cap the rest of a line is dropped with a note; a secret crossing the cut goes whole.
TEST(SecretMask, ACappedLineKeepsItsMaskedPrefix) {
  hold_secret_values("test-cap", {"held-secret-across-the-cut"});
  const std::string text = std::string(90, 'x') + " held-secret-across-the-cut and ghp_" + std::string(30, 'A');
  const std::string out = mask_secrets_capped(text, 100);
  EXPECT_EQ(out, std::string(90, 'x') + " [REDACTED] …[" + std::to_string(text.size() - 100) + " bytes dropped]");
  EXPECT_EQ(mask_secrets_capped("short token=abc", 100), "short token=[REDACTED]");
  hold_secret_values("test-cap", {});
}

// The pipeline is process-wide, so the writer runs in a child process with its own home.
TEST(SecretMask, TheLogWriterMasksEveryLine) {
  test::TempHome home;
  pid_t pid = fork();
  if (pid == 0) {
    init_logging();
    hold_secret_values("membership-session", {"membership-token-77"});
    log::warn("t", "reply {} with membership-token-77 and {}", kGithub, R"({"refresh_token":"r-1"})");
    log_emit(LogLevel::Warn, "t", "fields", {{"api_key", "plain"}, {"url", "https://h/?token=abc"}});
    flush_log_file();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const std::string text = test::read_file(home.app_home() / "logs" / daily_log_file_name());
  EXPECT_NE(text.find(R"(reply [REDACTED] with [REDACTED] and {"refresh_token":"[REDACTED]"})"), std::string::npos)
      << text;
  EXPECT_NE(text.find("fields api_key=[REDACTED] url=https://h/?token=[REDACTED]"), std::string::npos) << text;
  EXPECT_EQ(text.find("membership-token-77"), std::string::npos);
}

// Threads of the app still log while the process runs its static destructors at exit.
TEST(SecretMask, LoggingWhileTheProcessExitsDoesNotCrash) {
  for (int round = 0; round < 20; ++round) {
    pid_t pid = fork();
    if (pid == 0) {
      hold_secret_values("test-exit", {"exit-secret-1"});
      for (int t = 0; t < 4; ++t) {
        std::thread([] {
          for (;;) (void)mask_secrets("token=abc ghp_0123456789abcdefghij0123456789abcdef exit-secret-1", {});
        }).detach();
      }
      usleep(2000);
      std::exit(0);  // runs the static destructors while the threads mask
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << " status " << status;
  }
}

}  // namespace
}  // namespace morvet
