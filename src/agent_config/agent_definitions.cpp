// Agent definition (Markdown sub-agent) names, the starter file and which files of an agents folder count.
#include "agent_config/agent_definitions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "core/text_util.hpp"

namespace morvet {

namespace {

bool is_agent_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool is_blank_char(std::string_view ch) { return trim_unicode(ch).empty(); }

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && ascii_lower(s.substr(s.size() - suffix.size())) == suffix;
}

}  // namespace

Result<std::string> sanitize_agent_name(std::string_view raw) {
  const std::string_view t = trim_unicode(raw);
  if (t.empty()) return fail("agent name is required");
  std::string name;
  for (size_t i = 0; i < t.size();) {
    const size_t len = std::max<size_t>(1, utf8_char_len(t, i));
    const std::string_view ch = t.substr(i, len);
    i += len;
    if (is_blank_char(ch)) {
      if (!name.empty() && name.back() != '-') name.push_back('-');
    } else {
      name += ch;
    }
  }
  while (!name.empty() && name.back() == '-') name.pop_back();
  if (name.empty()) return fail("agent name is required");
  if (name == "." || name == "..") return fail("invalid agent name");
  if (name.size() > kMaxAgentNameBytes) return fail("agent name too long (max 64)");
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return fail("agent name must not contain path separators");
  }
  const bool first_ok = is_agent_name_char(name.front()) && name.front() != '-' && name.front() != '.' &&
                        name.front() != '_';
  if (!first_ok || !std::all_of(name.begin(), name.end(), is_agent_name_char)) {
    return fail("agent name may only contain letters, digits, '.', '_' and '-'");
  }
  if (ascii_lower(name) == "readme") return fail("reserved agent name");
  return name;
}

Result<std::string> render_agent_scaffold(std::string_view raw, std::optional<std::string_view> description) {
  auto name = sanitize_agent_name(raw);
  if (!name) return fail(name.error());
  std::string desc;
  if (description) {
    const std::string_view d = trim_unicode(*description);
    bool in_blank = false;
    for (size_t i = 0; i < d.size();) {
      const size_t len = std::max<size_t>(1, utf8_char_len(d, i));
      const std::string_view ch = d.substr(i, len);
      i += len;
      if (is_blank_char(ch)) {
        if (!in_blank) desc.push_back(' ');
        in_blank = true;
      } else {
        desc += ch;
        in_blank = false;
      }
    }
  }
  if (desc.empty()) {
    desc = fmt::format(
        "Custom agent definition for `{}`. Edit when to use it and preferred tools \u2014 do not put secrets here.",
        *name);
  }
  return fmt::format(
      "---\nname: {0}\ndescription: >\n  {1}\nprompt_mode: full\nagents_md: true\n---\n\n"
      "You are the **{0}** agent.\n\n## Role\n\n"
      "Describe this agent's specialist role and when the parent session should delegate to it.\n\n"
      "## Strengths\n\n- Focused task execution within the declared scope\n"
      "- Prefer existing project conventions and patterns\n- Small, reviewable changes\n\n"
      "## Guidelines\n\n- Prefer read/search tools before editing.\n"
      "- Match existing style; avoid unrelated refactors.\n"
      "- Do not commit secrets, auth tokens, or local credentials.\n"
      "- Stay within the workspace unless the user asks otherwise.\n\n"
      "## Tools hints\n\n- Use list/search/read tools to orient before writes.\n"
      "- Prefer targeted edits over broad rewrites.\n"
      "- Report absolute paths and concise findings when returning to the parent.\n\n"
      "Workspace boundary:\n- Default scope is the active project workspace.\n"
      "- Do not expand search outside the workspace unless asked.\n",
      *name, desc);
}

std::string agents_dir_error(std::string_view reason) { return fmt::format("could not create agents dir: {}", reason); }
std::string agent_file_error(std::string_view reason) { return fmt::format("could not write agent file: {}", reason); }

std::optional<std::string> agent_name_from_md_file(std::string_view file) {
  std::string_view base = file;
  const std::string last = std::filesystem::path(std::string(file)).filename().string();
  if (!last.empty() && is_valid_utf8(last)) base = std::string_view(file).substr(file.size() - last.size());
  base = trim_unicode(base);
  if (base.empty() || base.front() == '.') return std::nullopt;
  if (base.size() >= 9 && ends_with_ci(base, ".markdown")) base.remove_suffix(9);
  else if (base.size() >= 3 && ends_with_ci(base, ".md")) base.remove_suffix(3);
  else return std::nullopt;
  base = trim_unicode(base);
  if (base.empty() || ascii_lower(base) == "readme") return std::nullopt;
  return std::string(base);
}

}  // namespace morvet
