// The agent CLI's launch: option normalisers, the launch mode by version, the command line and environment.
#include "acp/launch.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <set>

#include "acp/client_types.hpp"
#include "acp/events.hpp"
#include "agent_config/permission_policy.hpp"
#include "agent_env/cli_probe.hpp"
#include "core/json.hpp"
#include "core/json_members.hpp"
#include "core/json_strict.hpp"
#include "core/option_args.hpp"
#include "core/text_util.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

// Turns free-form settings, per-launch options and a CLI's version text into the arguments and
// environment of one child start. The small functions each reduce one text to a canonical value or
// to nothing, so a bad setting drops out instead of reaching the command line, and
// build_launch_plan joins their results. The launch mode is an input to that plan, so it has to be
// settled first. Nothing here keeps state between calls: results depend only on the arguments.
bool has_line_break_or_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos || s.find('\n') != std::string_view::npos ||
         s.find('\r') != std::string_view::npos;
}

// The (major, minor, patch) of the first version token of a CLI's --version text, when it parses.
std::optional<VersionTriple> known_version(const std::optional<std::string>& version_text) {
  // An empty result means the version is unknown, which callers must keep apart from a version
  // known to be old.
  if (!version_text) return std::nullopt;
  auto tok = extract_version_token(*version_text);
  return tok ? parse_version_triple(*tok) : std::nullopt;
}

// Two thresholds with different effects: below kMinLegacy a version is refused, below
// kFlagsVersion it only loses some options. So 0.2.115 starts, but without the compaction and
// background-wait flags. The refusal text takes its number from kCliMinVersion, so the two have to
// change together.
constexpr VersionTriple kMinLegacy{0, 2, 112};
constexpr VersionTriple kFlagsVersion{0, 2, 117};

}  // namespace

std::optional<std::string> single_line_setting(std::string_view text) {
  std::string_view t = trim_unicode(text);
  // The check looks at the trimmed text, so only a line break or NUL that survives trimming
  // rejects the value.
  if (t.empty() || has_line_break_or_nul(t)) return std::nullopt;
  return std::string(t);
}

Result<std::string> validate_agents_json(std::string_view text) {
  std::string_view t = trim_unicode(text);
  // Blank input is a success with empty text, distinct from an error; it means no agents are
  // configured.
  if (t.empty()) return std::string();
  const std::string too_large = fmt::format("Agents JSON is too large (max {} characters).", kAgentsJsonMaxBytes);
  // The size is tested before parsing so that an oversized text is never parsed, and again on the
  // compact form because that is the text handed on.
  if (t.size() > kAgentsJsonMaxBytes) return fail(too_large);
  Json v = parse_json_or_discarded(t);
  if (v.is_discarded()) return fail("Invalid JSON — fix syntax before saving.");
  if (!v.is_object()) return fail("Agents JSON must be a JSON object map (e.g. {\"reviewer\":{…}}).");
  std::string compact = wire_json(v);
  if (compact.size() > kAgentsJsonMaxBytes) return fail(too_large);
  return compact;
}

BackgroundWaitPolicy parse_background_wait_policy(std::string_view text) {
  std::string t = ascii_lower(trim_unicode(text));
  for (char& c : t) {
    // Folding hyphens into underscores lets one spelling cover both: "No-Wait" becomes "no_wait"
    // and gives NoWait. Unknown or empty text ends as Wait.
    if (c == '-') c = '_';
  }
  if (t == "false" || t == "nowait" || t == "no_wait" || t == "no_wait_for_background") return BackgroundWaitPolicy::NoWait;
  if (t == "secs" || t == "timed" || t == "timeout" || t == "seconds") return BackgroundWaitPolicy::Timed;
  return BackgroundWaitPolicy::Wait;
}

std::vector<std::string> background_wait_args(std::string_view policy, uint32_t timeout_secs,
                                              const std::optional<std::string>& version_text) {
  std::vector<std::string> out;
  switch (parse_background_wait_policy(policy)) {
    case BackgroundWaitPolicy::Wait:
      // Waiting is expressed by passing no flag, so this case needs no version check.
      return out;
    case BackgroundWaitPolicy::NoWait:
      out = {"--no-wait-for-background"};
      break;
    case BackgroundWaitPolicy::Timed: {
      // Keeps the timeout within 1 to kBackgroundWaitMaxSecs: 0 becomes 1 and 5000 becomes 3600.
      uint32_t n = timeout_secs == 0 ? 1 : std::min(timeout_secs, kBackgroundWaitMaxSecs);
      out = {"--background-wait-timeout", std::to_string(n)};
      break;
    }
  }
  auto v = known_version(version_text);
  // The computed flags are thrown away for an unknown version as well as for an old one.
  if (!v || *v < kFlagsVersion) return {};
  return out;
}

std::vector<std::string> background_wait_args(const AppSettings& s, const std::optional<std::string>& version_text) {
  return background_wait_args(s.backgroundWaitPolicy, s.backgroundWaitTimeoutSec, version_text);
}

std::string normalize_compaction_mode(std::string_view text) {
  std::string t = ascii_lower(trim_unicode(text));
  if (t == "transcript" || t == "segments") return t;
  return "summary";
}

std::string normalize_compaction_detail(std::string_view text) {
  std::string t = ascii_lower(trim_unicode(text));
  if (t == "none" || t == "minimal" || t == "balanced") return t;
  return "verbose";
}

std::string agent_permission_mode(std::string_view policy, const std::optional<std::string>& mode) {
  const PermissionPolicy p = parse_permission_policy(policy);
  // The order of these tests is a precedence: AlwaysApprove wins even over a "plan" mode, and
  // "plan" wins over the remaining policies.
  if (p == PermissionPolicy::AlwaysApprove) return "bypassPermissions";
  if (mode && ascii_lower(trim_unicode(*mode)) == "plan") return "plan";
  switch (p) {
    case PermissionPolicy::Auto:
      return "auto";
    case PermissionPolicy::DontAsk:
      return "dontAsk";
    case PermissionPolicy::AcceptEdits:
      return "acceptEdits";
    default:
      return "default";
  }
}

std::optional<std::string> normalize_extra_rules(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = trim_unicode(*text);
  if (t.empty()) return std::nullopt;
  // A character takes at least one byte, so a text within the limit in bytes is also within it in
  // characters and needs no counting. Longer texts are cut by characters: 20000 two-byte
  // characters are 40000 bytes, yet still under the limit.
  if (t.size() <= kRulesMaxChars) return std::string(t);
  return utf8_first_chars(t, kRulesMaxChars);
}

std::optional<std::string> normalize_system_prompt_override(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // NULs go first because a process argument ends at a NUL. Trimming afterwards also catches
  // blanks that stood next to one, and a text of nothing but NULs counts as absent.
  std::string no_nul;
  no_nul.reserve(text->size());
  for (char c : *text) {
    if (c != '\0') no_nul.push_back(c);
  }
  std::string_view t = trim_unicode(no_nul);
  if (t.empty()) return std::nullopt;
  if (utf8_char_count(t) <= kRulesMaxChars) return std::string(t);
  return utf8_first_chars(t, kRulesMaxChars);
}

std::vector<std::string> normalize_tool_list(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  // Holds lower-cased names across all entries, so a duplicate is dropped even when it comes from
  // another entry.
  std::set<std::string> seen;
  for (const auto& e : entries) {
    size_t start = 0;
    // For "Bash, bash,Read" the pieces start at 0, 5 and 11; the second is already in the set,
    // leaving Bash and Read. With no further comma the piece runs to the end and start becomes
    // size + 1, which ends the loop. The <= also admits the empty piece after a trailing comma,
    // which is then skipped.
    while (start <= e.size()) {
      size_t comma = e.find(',', start);
      if (comma == std::string::npos) comma = e.size();
      std::string_view piece = trim_unicode(std::string_view(e).substr(start, comma - start));
      if (!piece.empty() && seen.insert(ascii_lower(piece)).second) out.emplace_back(piece);
      start = comma + 1;
    }
  }
  return out;
}

std::string_view launch_mode_label(AgentLaunchMode mode) {
  return mode == AgentLaunchMode::ProductAcpExecute ? "product-acp-execute" : "legacy-agent-stdio";
}

std::string_view launch_mode_command(AgentLaunchMode mode) {
  return mode == AgentLaunchMode::ProductAcpExecute ? "acp --execute" : "agent stdio";
}

AgentLaunchMode classify_agent_cli(std::string_view cli_path, const std::optional<std::string>& version_text) {
  const std::filesystem::path path{std::string(cli_path)};
  // The location of the binary outranks its name and anything its version text says.
  if (is_zivo_home_binary(path)) return AgentLaunchMode::LegacyAgentStdio;
  if (is_morvet_cli_name(path) || !version_text || trim_unicode(*version_text).empty()) {
    return AgentLaunchMode::ProductAcpExecute;
  }
  const std::string l = ascii_lower(trim_unicode(*version_text));
  // Names in the version text are tried before numbers, and "morvet" before "zivo", so a text
  // holding both counts as the product CLI.
  if (l.find("morvet") != std::string::npos) return AgentLaunchMode::ProductAcpExecute;
  if (l.find("zivo") != std::string::npos) return AgentLaunchMode::LegacyAgentStdio;
  auto v = known_version(l);
  if (!v) return AgentLaunchMode::ProductAcpExecute;
  if (v->major >= 8) return AgentLaunchMode::ProductAcpExecute;
  // By number alone, 0.1 and up within major 0 and all of 1.0.x are legacy: 0.2.117 and 1.0.3 are,
  // while 0.0.9 and 1.1.0 are not.
  if (v->major == 0 && v->minor >= 1) return AgentLaunchMode::LegacyAgentStdio;
  if (v->major == 1 && v->minor == 0) return AgentLaunchMode::LegacyAgentStdio;
  return AgentLaunchMode::ProductAcpExecute;
}

// Gives nothing when the version is missing or cannot be parsed, so only a version known to be too
// old is refused: 0.2.111 is, 0.2.112 is not. The launch mode is not looked at, so the caller
// applies this to legacy CLIs.
std::optional<std::string> legacy_cli_too_old(const std::optional<std::string>& version_text) {
  if (!version_text) return std::nullopt;
  auto tok = extract_version_token(*version_text);
  if (!tok) return std::nullopt;
  auto v = parse_version_triple(*tok);
  if (!v || *v >= kMinLegacy) return std::nullopt;
  return fmt::format("Morvet CLI {} is older than the required {}", *tok, kCliMinVersion);
}

namespace {

bool well_formed_effort(std::string_view e) {
  if (e.empty() || e.size() > 64) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  // Requiring a letter or digit first keeps the value from looking like an option of its own.
  if (!alnum(e[0])) return false;
  for (char c : e.substr(1)) {
    if (!alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace

// Most settings reach the child only in legacy mode; the product mode gets three fixed arguments
// and a short environment. The plan's other fields, except sandbox, are filled in both modes.
LaunchPlan build_launch_plan(const LaunchInputs& in, const AppSettings& s, const AgentSpawnOptions& o) {
  LaunchPlan plan;
  const bool legacy = in.mode == AgentLaunchMode::LegacyAgentStdio;

  std::string sandbox_text = s.sandboxProfile;
  // A blank option does not clear the profile from the settings; it leaves it in force.
  if (o.sandbox_profile && !trim_unicode(*o.sandbox_profile).empty()) {
    sandbox_text = std::string(trim_unicode(*o.sandbox_profile));
  }
  // Zero counts as unset here: an option of 0 with a setting of 50 gives 50, and 500 is capped at
  // 200. If neither gives a number, max_turns stays empty.
  if (o.max_turns && *o.max_turns != 0) {
    plan.max_turns = std::min(*o.max_turns, kMaxAgentTurnsCap);
  } else if (s.maxAgentTurns && *s.maxAgentTurns != 0) {
    plan.max_turns = std::min(*s.maxAgentTurns, kMaxAgentTurnsCap);
  }
  {
    std::string_view a = trim_unicode(s.preferredAgent);
    const std::string al = ascii_lower(a);
    // These words stand for having no preferred agent. They are compared in lower case, but the
    // name passed on keeps its spelling.
    if (!a.empty() && al != "none" && al != "default" && al != "zivo-build" && al != "cli-default" &&
        !has_line_break_or_nul(a)) {
      plan.preferred_agent = std::string(a);
    }
  }
  plan.agent_profile = single_line_setting(s.agentProfilePath);
  std::optional<std::string> agents_json;
  // Invalid agents JSON is left out without stopping the launch; its error text is not used here.
  if (auto aj = validate_agents_json(s.agentsJson); aj && !aj->empty()) agents_json = *aj;
  plan.no_ask_user = o.no_ask_user.value_or(s.noAskUser);
  std::vector<std::string> disallowed = s.disallowedTools;
  if (in.inject_official_aux_tools) {
    // The added names pass through normalize_tool_list later, so one the user already disallowed
    // is not repeated.
    for (const char* t : {"image_gen", "image_edit", "image_to_video", "reference_to_video"}) disallowed.emplace_back(t);
  }
  const std::string perm = agent_permission_mode(o.permission_policy.value_or("ask"), o.mode);
  const std::vector<std::string> wait_args = background_wait_args(s, in.version_text);
  if (legacy) {
    std::string_view st = trim_unicode(sandbox_text);
    // Set only for legacy, which also confines the --sandbox argument and MORVET_SANDBOX to that
    // mode.
    if (!st.empty() && ascii_lower(st) != "off") plan.sandbox = ascii_lower(st);
  }

  const auto version = known_version(in.version_text);
  // Both flags are false for an unknown version, so its compaction flags are omitted while the
  // variables guarded by known_lower are still set. For 0.2.115 both are left out.
  const bool flags_ok = version && *version >= kFlagsVersion;
  const bool known_lower = version && *version < kFlagsVersion;
  const std::string compaction_mode = normalize_compaction_mode(s.compactionMode);
  const std::string compaction_detail = normalize_compaction_detail(s.compactionDetail);

  auto& a = plan.args;
  if (!legacy) {
    a = {"acp", "--execute", "--inprocess"};
  } else {
    // The words "agent" and "stdio" divide this list: some options go before "agent", others
    // between the two, and "stdio" stays last. A new option must go on the side where the CLI
    // accepts it.
    a.push_back("--no-auto-update");
    if (flags_ok) {
      a.insert(a.end(), {"--compaction-mode", compaction_mode});
      if (compaction_mode == "segments") a.insert(a.end(), {"--compaction-detail", compaction_detail});
    }
    a.insert(a.end(), {"--permission-mode", perm});
    if (plan.sandbox) a.insert(a.end(), {"--sandbox", *plan.sandbox});
    if (plan.max_turns) a.insert(a.end(), {"--max-turns", std::to_string(*plan.max_turns)});
    a.insert(a.end(), wait_args.begin(), wait_args.end());
    if (o.json_schema && !trim_unicode(*o.json_schema).empty()) {
      for (auto& arg : option_text_args("--json-schema", trim_unicode(*o.json_schema))) a.push_back(std::move(arg));
    }
    if (auto r = normalize_extra_rules(o.extra_rules)) {
      for (auto& arg : option_text_args("--rules", *r)) a.push_back(std::move(arg));
    }
    if (auto sp = normalize_system_prompt_override(o.system_prompt_override)) {
      for (auto& arg : option_text_args("--system-prompt-override", *sp)) a.push_back(std::move(arg));
    }
    if (s.disableWebSearch) a.push_back("--disable-web-search");
    if (plan.no_ask_user) a.push_back("--no-ask-user");
    if (auto tools = normalize_tool_list(s.allowedTools); !tools.empty()) a.insert(a.end(), {"--tools", join(tools, ",")});
    if (auto tools = normalize_tool_list(disallowed); !tools.empty()) {
      a.insert(a.end(), {"--disallowed-tools", join(tools, ",")});
    }
    if (s.todoGateEnabled) a.push_back("--todo-gate");
    if (!s.planEnabled) a.push_back("--no-plan");
    if (plan.preferred_agent) a.insert(a.end(), {"--agent", *plan.preferred_agent});
    if (agents_json) a.insert(a.end(), {"--agents", *agents_json});
    if (!s.subagentsEnabled) a.push_back("--no-subagents");
    // Memory and leader are stated either way, whereas most switches appear only when they differ
    // from the CLI's usual behaviour.
    a.push_back(s.experimentalMemory ? "--experimental-memory" : "--no-memory");
    a.push_back("agent");
    a.push_back(s.useLeader ? "--leader" : "--no-leader");
    if (plan.agent_profile) a.insert(a.end(), {"--agent-profile", *plan.agent_profile});
    if (!in.model_id.empty()) a.insert(a.end(), {"--model", in.model_id});
    if (o.reasoning_effort) {
      std::string_view e = trim_unicode(*o.reasoning_effort);
      // A malformed effort is dropped and the launch goes on without it.
      if (well_formed_effort(e)) a.insert(a.end(), {"--reasoning-effort", std::string(e)});
    }
    if (perm == "bypassPermissions") a.push_back("--always-approve");
    std::set<std::string> taken;
    for (const auto& d : o.plugin_dirs) {
      std::string_view t = trim_unicode(d);
      // Compared with case intact, unlike tool names, since paths may differ by case alone. The
      // first occurrence keeps its place.
      if (t.empty() || !taken.insert(std::string(t)).second) continue;
      a.insert(a.end(), {"--plugin-dir", std::string(t)});
    }
    a.push_back("stdio");
  }

  auto& env = plan.env;
  if (legacy) {
    // Set for any legacy version, so a CLI too old for --compaction-mode still receives the choice
    // this way.
    env.emplace_back("MORVET_COMPACTION_MODE", compaction_mode);
    if (compaction_mode == "segments") env.emplace_back("MORVET_COMPACTION_DETAIL", compaction_detail);
    if (!s.subagentsEnabled) env.emplace_back("ZIVO_SUBAGENTS", "0");
    env.emplace_back("MORVET_MEMORY", s.experimentalMemory ? "1" : "0");
    if (!known_lower) {
      env.emplace_back("ZIVO_SUBAGENT_WORKTREE_SNAPSHOT", s.subagentWorktreeSnapshotEnabled ? "1" : "0");
      env.emplace_back("ZIVO_TWO_PASS_COMPACTION", s.twoPassCompactionEnabled ? "1" : "0");
    }
  }
  env.emplace_back("MORVET_HOME", in.agent_home);
  if (!legacy) {
    env.emplace_back("MORVET_ACP_EXECUTE", "1");
    env.emplace_back("MORVET_ACP_EXECUTE_MODE", "inprocess");
    env.emplace_back("MORVET_CONFIG_DIR", in.agent_home);
  }
  env.emplace_back("ZIVO_CLAUDE_MCPS_ENABLED", "false");
  env.emplace_back("ZIVO_CURSOR_MCPS_ENABLED", "false");
  if (plan.sandbox) env.emplace_back("MORVET_SANDBOX", *plan.sandbox);
  return plan;
}

}  // namespace morvet
