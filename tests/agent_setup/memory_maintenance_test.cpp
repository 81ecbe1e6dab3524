// The masked config.toml view and the agent CLI's memory clear (argument list, failures, the kill at the limit).
#include <gtest/gtest.h>

#include "agent_env/child_env.hpp"
#include "agent_setup/memory_maintenance.hpp"
#include "core/paths.hpp"
#include "stores/secrets.hpp"
#include "stores/settings.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::read_file;
using test::write_file;

// Each row is one config line before and after masking, and the right-hand text must match byte
// for byte.
TEST(ConfigViewMasking, Lines) {
  // What stands left of `=` or `:` decides first: a key-like name loses its whole value, even the
  // harmless `max_tokens = 5`, while the word token inside a value or a table header changes
  // nothing. Values under ordinary names are masked only by shape: `Bearer` followed by 8
  // characters is cut and by 7 is kept, and `sk-` at the start of the value with 12 characters
  // after it keeps just its prefix.
  const std::pair<std::string, std::string> cases[] = {
      {"api_key = \"abc\"", "api_key = [REDACTED]"},
      {"Authorization: Bearer abcdefghijkl", "Authorization: [REDACTED]"},
      {"max_tokens = 5", "max_tokens = [REDACTED]"},
      {"[token.table]", "[token.table]"},
      {"name = \"my token\"", "name = \"my token\""},
      {"header = \"Bearer abcdefgh\"", "header = \"Bearer [REDACTED]\""},
      {"header = \"Bearer abcdefg\"", "header = \"Bearer abcdefg\""},
      {"url = \"sk-abcdefghijkl\"", "url = \"sk-[REDACTED]\""},
      {"url = \"xxsk-abcdefghijk\"", "url = \"xxsk-abcdefghijk\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redact_config_view_text(in), want) << in;
  // CRLF line ends come out as plain LF, and the final line break survives.
  EXPECT_EQ(redact_config_view_text("a = 1\r\nb = 2\r\n"), "a = 1\nb = 2\n");
  // Headers are listed in file order with their brackets, after trimming; the commented one and
  // the empty `[]` are dropped, and the repeated `[a]` is listed twice.
  EXPECT_EQ(config_view_sections("# [x]\n [a] \n[[b]]\n[]\nk = 1\n[a]\n"),
            (std::vector<std::string>{"[a]", "[[b]]", "[a]"}));
}

class MemoryMaintenance : public test::HomeTest {
 protected:
  fs::path config() const { return agent_home_dir("independent") / "config.toml"; }
};

TEST_F(MemoryMaintenance, ConfigViewCapAndStoredKeys) {
  // The mode is trimmed before use, and an absent file is an ordinary result with `exists` false,
  // not an error.
  AgentConfigTomlView missing = read_agent_config_toml_view(" independent ");
  EXPECT_FALSE(missing.exists);
  EXPECT_EQ(missing.mode, "independent");

  // The file is filled to 524289 bytes, one more than the 524288 the view takes, and the filler is
  // `#` so it adds no section or key.
  const std::string head = "[a]\nx = \"12345678\"\ny = \"1234567\"\n";
  write_file(config(), head + std::string(524289 - head.size(), '#'));
  ASSERT_EQ(fs::file_size(config()), 524289u);
  SecretsFile s = load_app_secrets();
  // The two stored keys also appear as values under plain names in the file, so only the
  // comparison with the stored secrets can mask them.
  s.relayApiKey = "12345678";
  s.officialApiKey = "1234567";
  ASSERT_TRUE(save_secrets(s));
  AgentConfigTomlView v = read_agent_config_toml_view("independent");
  EXPECT_TRUE(v.exists);
  EXPECT_TRUE(v.truncated);
  EXPECT_TRUE(v.text.ends_with(kConfigViewTruncatedMarker));
  EXPECT_TRUE(v.text.starts_with("[a]\nx = \"[REDACTED]\"\ny = \"1234567\"\n#")) << "an 8-byte key is masked, 7 is not";
  EXPECT_EQ(v.sections, (std::vector<std::string>{"[a]"}));

  // Exactly 524288 bytes still counts as whole, which fixes the boundary from the other side.
  write_file(config(), std::string(524288, '#'));
  EXPECT_FALSE(read_agent_config_toml_view("independent").truncated);
}

TEST_F(MemoryMaintenance, MemoryClearRuns) {
  // The fake writes each argument with a NUL after it, so argument boundaries survive in the file.
  // Files in the home steer later runs: `hang` makes it sleep, and `code` holds its exit status, 0
  // when absent.
  fs::path cli = home_.add_program("morvet-fake",
                                   "if [ \"$1\" = --version ]; then echo 'morvet 11.0.0'; exit 0; fi\n"
                                   "printf '%s\\0' \"$@\" > \"$HOME/argv\"\npwd > \"$HOME/cwd\"\n"
                                   "echo \"$MORVET_HOME\" > \"$HOME/mhome\"\n"
                                   "[ -f \"$HOME/hang\" ] && sleep 30\nexit \"$(cat \"$HOME/code\" 2>/dev/null || echo 0)\"\n");
  auto run = [&](std::optional<std::string> cwd, std::string scope, std::chrono::milliseconds limit = kMemoryClearTimeout) {
    return run_memory_clear_cli(cwd, scope, "independent", cli.string(), limit);
  };
  // A working folder that does not exist is replaced by the user's home, and the scope is trimmed
  // and compared without regard to case.
  auto ok = run(std::string("/no/such/folder"), " ALL ");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->cwd, user_home_dir().string());
  // The length is given because a plain literal would end at the first NUL: 7 + 6 + 3 + 6 = 22
  // bytes.
  EXPECT_EQ(read_file(home_.home() / "argv"), std::string("memory\0clear\0-y\0--all\0", 22));
  EXPECT_EQ(read_file(home_.home() / "mhome"), agent_home_dir("independent").string() + "\n");
  EXPECT_EQ(memory_clear_flag("Global"), "--global");
  EXPECT_EQ(memory_clear_flag("workspace"), "--workspace");
  // An unknown scope becomes `--workspace`, so a mistyped one does not clear everything.
  EXPECT_EQ(memory_clear_flag("other"), "--workspace");

  write_file(home_.home() / "code", "1");
  EXPECT_EQ(run(std::nullopt, "workspace").error(), "morvet memory clear failed: exit exit status: 1");

  write_file(home_.home() / "hang", "");
  // `code` still holds 1, so a failed result alone would not prove the kill; ending well before
  // the 30 second sleep does.
  const auto start = std::chrono::steady_clock::now();
  auto killed = run(std::nullopt, "workspace", std::chrono::milliseconds(300));
  EXPECT_FALSE(killed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  EXPECT_EQ(run_memory_clear_cli(std::nullopt, "all", "independent", (home_.root() / "none").string()).error(),
            "Morvet CLI not found");
}

// A CLI that prints without end is read to its end and the run cap of its output kept.
TEST_F(MemoryMaintenance, AFloodingMemoryClearKeepsOnlyTheCapOfItsOutput) {
  // `tr` turns the zero bytes into letters, giving three times the cap without a line break.
  const fs::path cli =
      home_.add_program("morvet-fake",
                        "if [ \"$1\" = --version ]; then echo 'morvet 11.0.0'; exit 0; fi\n"
                        "/usr/bin/head -c " +
                            std::to_string(kCliRunOutputBytes * 3) + " /dev/zero | /usr/bin/tr '\\0' a\n");
  auto out = run_memory_clear_cli(std::nullopt, "all", "independent", cli.string(), kMemoryClearTimeout);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text.size(), kCliRunOutputBytes);
}

}  // namespace
}  // namespace morvet
