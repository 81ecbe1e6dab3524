// What an agent process is started with for a session: sandbox profile, session rules, spawn signature.
#include "session_manager/spawn_options.hpp"

#include "acp/launch.hpp"
#include "core/json.hpp"
#include "core/text_util.hpp"
#include "session_manager/optional_text.hpp"
#include "session_manager/resolved_prefs.hpp"

namespace morvet {

// Ignores surrounding whitespace and ASCII case and returns the lower-case spelling, so " Strict "
// gives "strict". Blank or unknown text gives none, which lets resolve_sandbox_profile go on to
// its next source.
std::optional<std::string> parse_sandbox_profile(std::string_view text) {
  auto t = trim_unicode(text);
  if (t.empty()) return std::nullopt;
  std::string l = ascii_lower(t);
  for (const char* p : {"off", "strict", "devbox", "workspace", "read-only"}) {
    if (l == p) return l;
  }
  return std::nullopt;
}

// The project's profile wins over the settings' one, and "workspace" is the last resort. Each is
// parsed before it counts, so a project value such as "foo" does not block the settings: with
// "Off" there, the result is "off".
std::string resolve_sandbox_profile(const std::optional<std::string>& settings_profile,
                                    const std::optional<std::string>& project_profile) {
  if (project_profile) {
    if (auto p = parse_sandbox_profile(*project_profile)) return *p;
  }
  if (settings_profile) {
    if (auto p = parse_sandbox_profile(*settings_profile)) return *p;
  }
  return "workspace";
}

// Hands the stored text back unparsed, as resolve_sandbox_profile does the parsing. No project and
// a project without a profile both give none.
std::optional<std::string> project_sandbox_profile(const std::optional<std::string>& project_id) {
  auto p = find_project(project_id);
  if (!p) return std::nullopt;
  return p->sandboxProfile;
}

namespace {
// Part of the rules of every session, with or without extra rules. The doubled backslashes are C++
// escapes: the agent reads one backslash in each place.
constexpr std::string_view kPathCitationRules =
    "Path citations (Morvet GUI UI):\n"
    "- Local media the user should preview (images/videos on disk): put the real absolute filesystem path in "
    "backticks. Use real spaces — never shell escapes like `\\ ` or `\\(1\\)`.\n"
    "- You may also cite a short session-relative form after the absolute path (e.g. `images/1.jpg`).\n"
    "- Project code and docs: prefer project-relative paths (`apps/web/foo.ts`). Do not expand every file to a long "
    "absolute path.\n"
    "- Web/CMS/OSS assets: use full `https://…` URLs. Never present site-root paths like `/images/…` as local files.\n"
    "- Do not invent paths that do not exist on disk.";

// Joined only when `official_aux` is set, and as it stands, without the trim the other parts get,
// so it must not begin or end with blank lines.
constexpr std::string_view kOfficialAuxRules =
    "Official auxiliary toolbox (MCP server `official-aux`):\n"
    "The main model of this chat runs on a custom provider. For search, vision, image and video work use the "
    "`official-aux` MCP server as your primary toolbox; it carries the official authentication.\n"
    "Tools:\n"
    "- `official-aux__x_keyword_search`, `official-aux__x_semantic_search`, `official-aux__x_user_search`, "
    "`official-aux__x_thread_fetch`: X (Twitter) search and threads.\n"
    "- `official-aux__web_search`: web search.\n"
    "- `official-aux__vision_describe`: describe an image on disk or at a URL.\n"
    "- `official-aux__image_gen`, `official-aux__image_edit`: generate or edit images.\n"
    "- `official-aux__image_to_video`, `official-aux__reference_to_video`: make videos from images or references.\n"
    "Rules:\n"
    "- Do NOT call the bare image or video tools on this process: they lack official authentication and a pre-tool "
    "hook denies them.\n"
    "- Do NOT re-read or re-describe images you just generated; cite their paths instead.\n"
    "- X searches: start with `official-aux__x_keyword_search` or `official-aux__x_semantic_search`, then fetch "
    "threads with `official-aux__x_thread_fetch` only for posts you cite.\n"
    "- Images: call `official-aux__image_gen` (or `official-aux__image_edit` for a given image) once per request and "
    "report the saved paths.\n"
    "- Videos: make or pick the source image first, then call `official-aux__image_to_video` (or "
    "`official-aux__reference_to_video` for reference material) and report the saved path.";
}  // namespace

std::string compose_session_rules(const std::optional<std::string>& extra_rules) {
  return compose_session_rules_with(extra_rules, false);
}

// The order is fixed: the session's extra rules, the citation rules, then the auxiliary block.
// Blank extra rules add no part, so the text never opens with a separator, and it is never empty
// because the citation rules are always there.
std::string compose_session_rules_with(const std::optional<std::string>& extra_rules, bool official_aux) {
  std::vector<std::string> parts;
  if (!blank(extra_rules)) parts.emplace_back(trim_unicode(*extra_rules));
  parts.emplace_back(trim_unicode(kPathCitationRules));
  if (official_aux) parts.emplace_back(kOfficialAuxRules);
  std::string out;
  // The blank line goes before each part but the first, so three parts get two separators.
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "\n\n" : "") + parts[i];
  return out;
}

// Two signatures are equal only when the values match position by position, so the order of the
// pushes is part of the format. Dumping as JSON quotes the strings, which keeps neighbouring
// values from running together.
std::string spawn_signature(const std::string& cwd, const SessionMeta& meta) {
  Json j = Json::array();
  j.push_back(cwd);
  j.push_back(meta.pluginDirs);
  // An absent value and an empty one give the same signature, here and in the two lines below.
  j.push_back(trimmed_or_none(meta.jsonSchema).value_or(""));
  j.push_back(trimmed_or_none(meta.extraRules).value_or(""));
  j.push_back(normalize_system_prompt_override(meta.systemPromptOverride).value_or(""));
  // Null keeps "no limit" apart from every number, 0 included.
  j.push_back(meta.maxAgentTurns ? Json(*meta.maxAgentTurns) : Json(nullptr));
  // Unset counts as false, so leaving the option out and switching it off do not split processes.
  j.push_back(meta.noAskUser.value_or(false));
  return j.dump();
}

}  // namespace morvet
