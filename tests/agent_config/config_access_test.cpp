// The allowlisted config.toml access: guard, capped read, value readers, masking and the three editors.
#include <gtest/gtest.h>

#include <atomic>

#include "agent_config/agent_home_config.hpp"
#include "agent_config/config_views.hpp"
#include "agent_config/memory_text.hpp"
#include "agent_config/prompt_mentions.hpp"
#include "support/fifo_swap.hpp"
#include "support/file_rest_short.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::HomeTest;
using test::LogCapture;
using test::read_file;
using test::write_file;

TEST_F(HomeTest, GuardLetsOnlyTheAgentHomeConfigThrough) {
  const fs::path allowed = home_.app_home() / "agent-home" / "config.toml";
  EXPECT_EQ(guard_agent_home_config_path(home_.app_home() / "agent-home//config.toml").value(), allowed);
  auto auth = guard_agent_home_config_path(home_.app_home() / "agent-home" / "auth.json");
  ASSERT_FALSE(auth);
  EXPECT_EQ(auth.error(), "path not allowed: only agent-home config.toml may be edited (" + allowed.string() + ")");
  // A link elsewhere that leads to the allowed file is the same file, but not in the agent home.
  write_file(allowed, "");
  const fs::path link = home_.home() / "config.toml";
  fs::create_directories(link.parent_path());
  fs::create_symlink(allowed, link);
  auto linked = guard_agent_home_config_path(link);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "path not under agent-home");
}

TEST_F(HomeTest, CappedReadCutsAtTheLimitAndMarksIt) {
  const fs::path p = home_.home() / "c.toml";
  write_file(p, std::string(kConfigReadCap, 'a'));
  auto exact = read_config_text_capped(p);
  EXPECT_TRUE(exact.exists);
  EXPECT_EQ(exact.text.size(), kConfigReadCap);
  write_file(p, std::string(kConfigReadCap + 1, 'a'));
  auto over = read_config_text_capped(p);
  EXPECT_EQ(over.text.size(), kConfigReadCap + 23);
  EXPECT_TRUE(over.text.ends_with("\n# \u2026 [truncated] \u2026\n"));
  fs::create_directories(home_.home() / "dir.toml");
  auto dir = read_config_text_capped(home_.home() / "dir.toml");
  EXPECT_FALSE(dir.exists);
  EXPECT_EQ(dir.text, "");
}

// A view's read of config.toml meets a FIFO exchanged in at its name: it answers each time (nothing, or
// the file's text), never waiting for a writer.
TEST_F(HomeTest, ACappedReadBesideAFifoExchangedInAnswers) {
  const fs::path p = home_.home() / "c.toml";
  write_file(p, "model = \"m\"\n");
  constexpr int kCalls = 300;
  std::atomic<int> read_text{0};
  const int answered = test::calls_answered_beside_fifo(
      p, home_.home() / "swap", kCalls, [&] { read_text += read_config_text_capped(p).text == "model = \"m\"\n"; });
  EXPECT_EQ(answered, kCalls);
  EXPECT_GT(read_text.load(), 0);
}

TEST(ConfigValues, RawTextAndBooleans) {
  const std::pair<const char*, const char*> raw[] = {
      {" \"auto\" ", "auto"},    {"'x y'", "x y"}, {"\"a\" # c", "a"},
      {"abc # c", "abc"},        {"'", "'"},       {"\"C:\\\\x\\u00e9\"", "C:\\x\xC3\xA9"},
      {"\"bad \\q\"", "bad \\q"}};
  for (const auto& [in, want] : raw) EXPECT_EQ(toml_value_text(in), want) << in;
  EXPECT_EQ(parse_toml_bool("\"TRUE\""), true);
  EXPECT_EQ(parse_toml_bool("'false'"), false);
  for (const char* v : {"yes", "1", "\"\"", "true # c"}) EXPECT_EQ(parse_toml_bool(v), std::nullopt) << v;
}

TEST(ConfigValues, ConfigMaskingByKeyAndEveryTokenOccurrence) {
  const std::pair<std::string, std::string> cases[] = {
      {"API_KEY = \"x\"", "API_KEY = [REDACTED]"},
      {"Client_Secret=abc", "Client_Secret= [REDACTED]"},
      {"auth_token = 1", "auth_token = [REDACTED]"},
      {"url = \"https://x/?token=1\"", "url = \"https://x/?token=1\""},
      {"# sk-abcdefghijkl", "# sk-[REDACTED]"},
      {"# sk-abcdefghijk", "# sk-abcdefghijk"},
      // Every occurrence of a prefix is masked, not only the first.
      {"a = \"ghp_abcdefghijkl ghp_mnopqrstuvwx\"", "a = \"ghp_[REDACTED] ghp_[REDACTED]\""},
      {"a = \"ghp_short ghp_mnopqrstuvwx\"", "a = \"ghp_short ghp_[REDACTED]\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redact_config_secrets(in), want) << in;
  EXPECT_EQ(redact_config_secrets("a = 1\r\nb = 2\r\n"), "a = 1\nb = 2\n");
  EXPECT_EQ(redact_config_secrets("a = 1"), "a = 1");
}

TEST_F(HomeTest, CodebaseIndexingCreatesExactlyTheTableAndReadsItBack) {
  auto before = load_codebase_indexing_view("independent");
  EXPECT_FALSE(before.head.file_exists);
  EXPECT_EQ(before.kind, "unset");
  EXPECT_TRUE(before.effective_enabled);
  auto v = patch_codebase_indexing_config("independent", false);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(read_file(agent_home_config_path()), "[features]\ncodebase_indexing = false\n");
  EXPECT_EQ(v->kind, "bool");
  EXPECT_EQ(v->enabled, false);
  EXPECT_FALSE(v->effective_enabled);
  EXPECT_TRUE(v->head.file_exists);
  EXPECT_EQ(v->redacted_preview, "[features]\ncodebase_indexing = false\n");
  for (const char* mode : {" Shared ", "shared", "SHARED"}) {
    auto r = patch_codebase_indexing_config(mode, std::nullopt);
    ASSERT_FALSE(r) << mode;
    EXPECT_EQ(r.error(),
              "shared session mode: agent-home config.toml is not the live MORVET_HOME; switch to independent to edit "
              "codebase_indexing");
  }
}

TEST(CodebaseIndexingScan, CustomValuesAndPreview) {
  struct Case {
    const char* text;
    const char* kind;
    std::optional<bool> enabled;
    std::optional<std::string> custom;
    const char* preview;
  };
  const Case cases[] = {
      {"[features]\ncodebase_indexing = \"auto\"\n", "custom", std::nullopt, "auto",
       "[features]\ncodebase_indexing = \"auto\"\n"},
      {"[features]\ncodebase_indexing = true # on\n", "custom", std::nullopt, "true", nullptr},
      {"[features]\ncodebase_indexing = \"FALSE\"\ncodebase_indexing = \"\"\n", "bool", false, std::nullopt, nullptr},
      {"[features]\nother = 1\n", "unset", std::nullopt, std::nullopt, ""},
      // Other keys of the table are left out; a pasted token in a kept comment is masked.
      {"[features]\nx = 1\n# sk-abcdefghijklmnop\ncodebase_indexing = false\n[ui]\ncodebase_indexing = true\n", "bool",
       false, std::nullopt, "[features]\n# sk-[REDACTED]\ncodebase_indexing = false\n"},
  };
  for (const auto& c : cases) {
    auto v = build_codebase_indexing_view("/p", "/h", "independent", c.text, true);
    EXPECT_EQ(v.kind, c.kind) << c.text;
    EXPECT_EQ(v.enabled, c.enabled) << c.text;
    EXPECT_EQ(v.custom_raw, c.custom) << c.text;
    if (c.preview) {
      EXPECT_EQ(v.redacted_preview, c.preview) << c.text;
    }
  }
}

TEST_F(HomeTest, PrivacyPatchWritesOnlyGivenKeysAndPreviewsTheThreeTables) {
  PrivacyValues only_trace;
  only_trace.trace_upload = false;
  auto v = patch_privacy_config("independent", only_trace);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(read_file(agent_home_config_path()), "[telemetry]\ntrace_upload = false\n");
  EXPECT_EQ(v->values.trace_upload, false);
  EXPECT_EQ(v->values.telemetry, std::nullopt);
  EXPECT_EQ(v->redacted_preview, "[telemetry]\ntrace_upload = false\n");
  auto text = std::string(
      "top = 1\n[features]\ntelemetry = \"yes\"\n[provider]\napi_key = \"k\"\n[telemetry]\nmy_token = abc\n"
      "[telemetry.sub]\nx = 1\n[harness]\ndisable_codebase_upload = true\n");
  auto view = build_privacy_config_view("/p", "/h", "independent", text, true);
  EXPECT_EQ(view.values.telemetry, std::nullopt);
  EXPECT_EQ(view.values.disable_codebase_upload, true);
  EXPECT_EQ(view.redacted_preview,
            "[features]\ntelemetry = \"yes\"\n\n[telemetry]\nmy_token = [REDACTED]\n\n[harness]\n"
            "disable_codebase_upload = true\n");
  auto shared = patch_privacy_config(" Shared ", {});
  ASSERT_FALSE(shared);
  EXPECT_TRUE(shared.error().ends_with("switch to independent to edit privacy keys"));
}

TEST(PermissionModes, SpellingsAndPolicies) {
  const std::pair<const char*, const char*> ok[] = {
      {"Accept Edits", "acceptEdits"}, {"ACCEPT_EDITS", "acceptEdits"}, {"dont_ask", "dontAsk"},
      {"bypassPermissions", "always-approve"}, {" ask ", "default"}, {"auto", "auto"}};
  for (const auto& [in, want] : ok) EXPECT_EQ(normalize_permission_mode(in).value(), want) << in;
  auto bad = normalize_permission_mode(" bypass_permissions ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "unsupported permission_mode \u201c" "bypass_permissions" "\u201d (allowed: default, acceptEdits, auto, dontAsk, "
            "always-approve)");
  EXPECT_EQ(permission_mode_to_policy("Accept Edits"), "accept_edits");
  EXPECT_EQ(permission_mode_to_policy("nonsense"), "ask");
}

TEST(AgentConfigEditScan, LaterLinesWinAndOtherSectionsStayOut) {
  const std::string text =
      "auto_wake_enabled = true\nother = 1\n[features]\nauto_wake = false\n[providers.x]\napi_key = \"sk-abcdefghijklmnop\"\n"
      "[ui]\nyolo = true\nyolo = maybe\npermission_mode = \"acceptEdits\"\ntoken = t\n";
  auto v = build_agent_config_edit_view_from("independent", text, true);
  EXPECT_EQ(v.auto_wake_enabled, false);
  EXPECT_EQ(v.yolo, true);
  EXPECT_EQ(v.permission_mode, "acceptEdits");
  EXPECT_EQ(v.redacted_preview,
            "auto_wake_enabled = true\n\n[features]\nauto_wake = false\n\n[ui]\nyolo = true\nyolo = maybe\n"
            "permission_mode = \"acceptEdits\"\ntoken = [REDACTED]\n");
}

TEST_F(HomeTest, AgentConfigEditWritesBothPlacesAndRefusesBadModesUntouched) {
  AgentConfigEditPatch p;
  p.workflows_enabled = false;
  p.permission_mode = "Accept Edits";
  auto mode = write_agent_config_edit("independent", p);
  ASSERT_TRUE(mode) << mode.error();
  EXPECT_EQ(*mode, "acceptEdits");
  const std::string written = read_file(agent_home_config_path());
  EXPECT_EQ(written, "workflows_enabled = false\n[ui]\npermission_mode = \"acceptEdits\"\n[workflows]\nenabled = false\n");
  auto v = build_agent_config_edit_view("independent");
  EXPECT_EQ(v.workflows_enabled, false);
  AgentConfigEditPatch bad;
  bad.permission_mode = "bypass_permissions";
  bad.yolo = true;
  EXPECT_FALSE(write_agent_config_edit("independent", bad));
  EXPECT_EQ(read_file(agent_home_config_path()), written);
  auto shared = write_agent_config_edit(" Shared ", AgentConfigEditPatch{});
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error(), kSharedModeEditRefusal);
  auto sv = build_agent_config_edit_view(" Shared ");
  EXPECT_EQ(sv.head.mode, "shared");
  EXPECT_FALSE(sv.head.writable);
}

TEST_F(HomeTest, RedactedMarkerOnDiskWarnsAndStillPatches) {
  write_file(agent_home_config_path(), "[x]\nk = [REDACTED]\n");
  test::wait_for_file_rest();  // no TOML: caught just after a change, it would be a writer's pause
  LogCapture logs;
  ASSERT_TRUE(patch_codebase_indexing_config("independent", true));
  EXPECT_TRUE(logs.contains("agent_codebase_indexing: on-disk config contains [REDACTED]; writing patch carefully"));
  EXPECT_EQ(read_file(agent_home_config_path()), "[x]\nk = [REDACTED]\n[features]\ncodebase_indexing = true\n");
}

TEST(PromptMentions, Table) {
  struct Case {
    const char* text;
    std::vector<std::string_view> paths;
    const char* want;
  };
  const Case cases[] = {
      {"fix it", {" /a/b.rs "}, "fix it\n\n@/a/b.rs"},
      {"fix it\n@/a/b.rs", {"/a/b.rs"}, "fix it\n@/a/b.rs"},
      {"fix\n@/a", {"/a", "/b"}, "fix\n@/a\n\n@/b"},
      {"x\r\ny\r\n  \n", {"/a", "/a", "  "}, "x\ny\n\n@/a"},
      {"  @  /a b  ", {"/a"}, "  @  /a b  \n\n@/a"},
      {"see @/a", {"./a", "/a"}, "see @/a\n\n@./a\n@/a"},
      {" \n", {"/a", "/b"}, "@/a\n@/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(append_file_mentions(c.text, c.paths), c.want) << c.text;
}

TEST(MemoryText, RedactionTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"Authorization: Bearer abcdefghijklmnopqrstuvwxyz", "Authorization: [REDACTED]"},
      {"password: x = y", "password: [REDACTED]"},
      {"the password is", "the password is"},
      {"keys sk-abcdefghijkl and sk-mnopqrstuvwx", "keys sk-[REDACTED] and sk-[REDACTED]"},
      {"short sk-abcdefghijk", "short sk-abcdefghijk"},
      {"AKIAABCDEFGHIJKL\u00e9", "AKIA[REDACTED]\u00e9"},
      {"xoxb-abcdefghijk\u00e9mnop", "xoxb-abcdefghijk\u00e9mnop"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redact_secret_text(in), want) << in;
  EXPECT_EQ(redact_secret_lines("a\r\nb\nc\n"), "a\nb\nc");
  EXPECT_EQ(redact_secret_lines(""), "");
  // The memory masking: lines first; a text they leave as it was goes once more as one line.
  const std::pair<std::string, std::string> memory[] = {
      {"token\nvalue: abc", "token\nvalue: [REDACTED]"},
      {"api_key=abc\nnext", "api_key= [REDACTED]\nnext"},
      {"\n\nplain", "plain"},
      {"a\r\nb\n", "a\nb"},
      {"plain", "plain"},
  };
  for (const auto& [in, want] : memory) EXPECT_EQ(redact_memory_text(in), want) << in;
}

TEST(MemoryText, EntryOrder) {
  std::vector<MemoryEntryOrderKey> v = {{"other", "z", false}, {"zzz", "a", false}, {"index", "b", false},
                                        {"global", "Bb", false}, {"global", "a", false}, {"global", "ab", false},
                                        {"session", "x", true}};
  std::stable_sort(v.begin(), v.end(), memory_entry_precedes);
  std::vector<std::string> got;
  for (const auto& e : v) got.push_back(std::string(e.kind) + ":" + std::string(e.relative_path));
  EXPECT_EQ(got, (std::vector<std::string>{"session:x", "global:a", "global:ab", "global:Bb", "index:b", "zzz:a",
                                           "other:z"}));
}

}  // namespace
}  // namespace morvet
