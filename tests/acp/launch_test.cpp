// Launch option normalisers, the launch mode by CLI version, and the legacy and product command lines.
#include <gtest/gtest.h>

#include "acp/client.hpp"
#include "acp/launch.hpp"
#include "stores/settings.hpp"

namespace morvet {
namespace {

// The expectations are independent and non-fatal, so one run reports every rule that changed. A
// changed literal here means changed behaviour for settings that users may already have stored.
TEST(Normalisers, Table) {
  // Outer whitespace goes before the single-line check, so a trailing newline is harmless, while
  // the newline inside "/p/a\nb" rejects the whole value instead of cutting it.
  EXPECT_EQ(single_line_setting("/p/profile\n  "), "/p/profile");
  EXPECT_EQ(single_line_setting("/p/a\nb"), std::nullopt);
  // The accepted text is written again without spaces and with keys sorted at both levels: b, a
  // becomes a, b and the inner y, x becomes x, y. Two spellings of the same map thus give one
  // string.
  EXPECT_EQ(validate_agents_json("  { \"b\" : 1 , \"a\" : {\"y\": 2, \"x\": 1} }  ").value(), R"({"a":{"x":1,"y":2},"b":1})");
  EXPECT_EQ(validate_agents_json("[1]").error(), "Agents JSON must be a JSON object map (e.g. {\"reviewer\":{…}}).");
  EXPECT_EQ(validate_agents_json("{\"a\":").error(), "Invalid JSON — fix syntax before saving.");
  // Blank text is a success holding an empty string, so callers must tell it apart from the syntax
  // error above.
  EXPECT_EQ(validate_agents_json("   ").value(), "");
  // The 66000 spaces inside the braces survive trimming, which leaves 66002 characters against a
  // limit of 65536. The text would parse as an empty object and shrink to two characters, so the
  // limit has to apply before the compact form is written.
  EXPECT_EQ(validate_agents_json(std::string(70000, ' ') + "{" + std::string(66000, ' ') + "}").error(),
            "Agents JSON is too large (max 65536 characters).");
  // Names match without regard to case, and an unknown word such as "never" falls back to waiting
  // instead of failing.
  EXPECT_EQ(parse_background_wait_policy("No-Wait-For-Background"), BackgroundWaitPolicy::NoWait);
  EXPECT_EQ(parse_background_wait_policy("Timeout"), BackgroundWaitPolicy::Timed);
  EXPECT_EQ(parse_background_wait_policy("never"), BackgroundWaitPolicy::Wait);
  using V = std::vector<std::string>;
  // Out-of-range seconds are clamped, not refused: 0 becomes 1 and 99999 becomes 3600. The flag
  // needs CLI 0.2.117, so 0.2.116 and an unknown version both give no arguments.
  EXPECT_EQ(background_wait_args("timed", 0, "0.2.117"), (V{"--background-wait-timeout", "1"}));
  EXPECT_EQ(background_wait_args("timed", 99999, "zivo 0.2.117"), (V{"--background-wait-timeout", "3600"}));
  EXPECT_EQ(background_wait_args("timed", 5, "0.2.116"), V{});
  EXPECT_EQ(background_wait_args("timed", 5, std::nullopt), V{});
  EXPECT_EQ(normalize_compaction_mode("Segments "), "segments");
  EXPECT_EQ(normalize_compaction_mode("words"), "summary");
  EXPECT_EQ(normalize_compaction_detail("NONE"), "none");
  // The approval policy wins over the mode: always_approve hides "plan", whereas "ask" lets " Plan
  // " through after trimming and lowercasing.
  EXPECT_EQ(agent_permission_mode("always_approve", "plan"), "bypassPermissions");
  EXPECT_EQ(agent_permission_mode("accept-edits", "agent"), "acceptEdits");
  EXPECT_EQ(agent_permission_mode("whatever", std::nullopt), "default");
  EXPECT_EQ(agent_permission_mode("ask", " Plan "), "plan");
  // Entries are split at commas, trimmed and stripped of empties. Duplicates are found without
  // regard to case and the first spelling stays, so "write" disappears behind "Write".
  EXPECT_EQ(normalize_tool_list({"read, Write", "write,,bash"}), (V{"read", "Write", "bash"}));
  EXPECT_EQ(normalize_extra_rules(std::string("  r  ")), "r");
  // Overlong rules are cut to 32768 characters, unlike the agents JSON, which is refused.
  EXPECT_EQ(normalize_extra_rules(std::string(40000, 'x'))->size(), 32768u);
  // The explicit length keeps the NUL bytes in the string; built from the literal alone it would
  // end at the first one. NULs are removed before the blank test, so what remains here is one
  // space, which counts as no override.
  EXPECT_EQ(normalize_system_prompt_override(std::string("\0 \0", 3)), std::nullopt);
  EXPECT_EQ(normalize_system_prompt_override(std::string("a\0b", 3)), "ab");
}

TEST(LaunchMode, ByPathAndVersion) {
  using M = AgentLaunchMode;
  // The /x/cli rows leave the decision to the version text. A missing or blank version means
  // product, and so do 0.0.9, 2.1.0 and 8.0.0, while 0.3.1 and 1.0.4 mean legacy, so the choice is
  // not a single "newer than" threshold. In the first two rows the path matters: the same missing
  // version gives legacy under .zivo/bin.
  struct Case {
    const char* path;
    std::optional<std::string> version;
    M mode;
  } cases[] = {
      {"/h/.zivo/bin/agent", std::nullopt, M::LegacyAgentStdio},
      {"/usr/bin/morvet", "zivo 0.2.120", M::ProductAcpExecute},
      {"/x/cli", std::nullopt, M::ProductAcpExecute},
      {"/x/cli", "  ", M::ProductAcpExecute},
      {"/x/cli", "zivo 1.4.0", M::LegacyAgentStdio},
      {"/x/cli", "morvet zivo 0.2.0", M::ProductAcpExecute},
      {"/x/cli", "0.0.9", M::ProductAcpExecute},
      {"/x/cli", "0.3.1", M::LegacyAgentStdio},
      {"/x/cli", "1.0.4", M::LegacyAgentStdio},
      {"/x/cli", "8.0.0", M::ProductAcpExecute},
      {"/x/cli", "2.1.0", M::ProductAcpExecute},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_agent_cli(c.path, c.version), c.mode) << c.path << " " << c.version.value_or("-");
  // A value here is the message to show and nullopt means no objection. The minimum itself passes,
  // and text without a number is not treated as too old.
  EXPECT_EQ(legacy_cli_too_old("zivo 0.2.111"), "Morvet CLI 0.2.111 is older than the required 0.2.112");
  EXPECT_EQ(legacy_cli_too_old("zivo 0.2.112"), std::nullopt);
  EXPECT_EQ(legacy_cli_too_old("zivo"), std::nullopt);
}

TEST(LaunchPlan, LegacyDefaultsAndProduct) {
  AppSettings s = default_app_settings();
  AgentSpawnOptions o;
  o.model_id = "m1";
  LaunchInputs in{AgentLaunchMode::LegacyAgentStdio, "zivo 0.2.120", "/home/agent", "m1", false};
  auto plan = build_launch_plan(in, s, o);
  using V = std::vector<std::string>;
  // The whole vector is compared because position matters: the general flags stand before the word
  // "agent", its own flags after it, and "stdio" comes last.
  EXPECT_EQ(plan.args, (V{"--no-auto-update", "--compaction-mode", "summary", "--permission-mode", "default", "--sandbox",
                          "workspace", "--no-memory", "agent", "--no-leader", "--model", "m1", "stdio"}));
  // Going through a map makes the check independent of the order of the pairs, yet an extra or
  // missing variable still fails it.
  std::map<std::string, std::string> env(plan.env.begin(), plan.env.end());
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"MORVET_COMPACTION_MODE", "summary"},
                                                      {"MORVET_MEMORY", "0"},
                                                      {"ZIVO_SUBAGENT_WORKTREE_SNAPSHOT", "0"},
                                                      {"ZIVO_TWO_PASS_COMPACTION", "0"},
                                                      {"MORVET_HOME", "/home/agent"},
                                                      {"ZIVO_CLAUDE_MCPS_ENABLED", "false"},
                                                      {"ZIVO_CURSOR_MCPS_ENABLED", "false"},
                                                      {"MORVET_SANDBOX", "workspace"}}));
  EXPECT_EQ(plan.sandbox, "workspace");

  // The same inputs, settings and options are reused with only the mode and the turn limit
  // changed. The product command line stays at three words, so neither the model nor the limit of
  // 500 shows up in it.
  in.mode = AgentLaunchMode::ProductAcpExecute;
  s.maxAgentTurns = 500;
  auto product = build_launch_plan(in, s, o);
  EXPECT_EQ(product.args, (V{"acp", "--execute", "--inprocess"}));
  EXPECT_FALSE(product.sandbox);
  std::map<std::string, std::string> penv(product.env.begin(), product.env.end());
  EXPECT_EQ(penv.at("MORVET_ACP_EXECUTE"), "1");
  EXPECT_EQ(penv.at("MORVET_ACP_EXECUTE_MODE"), "inprocess");
  EXPECT_EQ(penv.at("MORVET_CONFIG_DIR"), "/home/agent");
  EXPECT_FALSE(penv.count("MORVET_SANDBOX"));
}

TEST(LaunchPlan, LegacyVariations) {
  AppSettings s = default_app_settings();
  AgentSpawnOptions o;
  LaunchInputs in{AgentLaunchMode::LegacyAgentStdio, "0.2.116", "/h", "", false};
  auto has = [](const std::vector<std::string>& a, const std::string& x) { return std::find(a.begin(), a.end(), x) != a.end(); };
  // Gives an empty string both when the flag is absent and when nothing follows it, so comparing
  // with a non-empty value also proves that the flag is there.
  auto after = [](const std::vector<std::string>& a, const std::string& x) {
    auto it = std::find(a.begin(), a.end(), x);
    return it == a.end() || it + 1 == a.end() ? std::string() : *(it + 1);
  };
  // The policy asks for no waiting, but at 0.2.116 the flag is left out, as are the compaction
  // flag and two variables. The same policy takes effect below once the version is 0.2.120.
  s.backgroundWaitPolicy = "nowait";
  auto old = build_launch_plan(in, s, o);
  EXPECT_FALSE(has(old.args, "--compaction-mode"));
  EXPECT_FALSE(has(old.args, "--no-wait-for-background"));
  for (auto& [k, v] : old.env) EXPECT_TRUE(k != "ZIVO_SUBAGENT_WORKTREE_SNAPSHOT" && k != "ZIVO_TWO_PASS_COMPACTION");

  // From here on the settings and options accumulate: each later plan also sees what the earlier
  // steps set, unless it is overwritten.
  in.version_text = "0.2.120";
  s.sandboxProfile = "OFF";
  s.maxAgentTurns = 500;
  s.preferredAgent = " Reviewer ";
  o.permission_policy = "always_approve";
  // After trimming, " /a " and "/a" are the same directory and the empty entry is dropped, so a
  // single --plugin-dir is expected.
  o.plugin_dirs = {" /a ", "/a", ""};
  // With 0 here and 500 in the settings, the plan asks for 200 turns, so neither number goes
  // through as it stands.
  o.max_turns = 0;
  auto p = build_launch_plan(in, s, o);
  EXPECT_FALSE(has(p.args, "--sandbox"));
  EXPECT_FALSE(p.sandbox);
  EXPECT_EQ(after(p.args, "--max-turns"), "200");
  EXPECT_EQ(after(p.args, "--agent"), "Reviewer");
  EXPECT_EQ(after(p.args, "--permission-mode"), "bypassPermissions");
  EXPECT_TRUE(has(p.args, "--always-approve"));
  EXPECT_TRUE(has(p.args, "--no-wait-for-background"));
  EXPECT_EQ(std::count(p.args.begin(), p.args.end(), "--plugin-dir"), 1);
  EXPECT_EQ(after(p.args, "--plugin-dir"), "/a");

  // "DEFAULT" in any case means no named agent, so the flag disappears instead of carrying the
  // word.
  s.preferredAgent = "DEFAULT";
  // The option beats the "OFF" still present in the settings, and is trimmed and lowercased to
  // "strict".
  o.sandbox_profile = "  Strict ";
  // The policy has to be reset first, since always_approve from the previous step would hide the
  // plan mode.
  o.permission_policy = "ask";
  o.mode = "Plan";
  auto q = build_launch_plan(in, s, o);
  EXPECT_FALSE(has(q.args, "--agent"));
  EXPECT_EQ(q.sandbox, "strict");
  EXPECT_EQ(after(q.args, "--permission-mode"), "plan");
}

}  // namespace
}  // namespace morvet
