// Workflow (".rhai" script) names, the starter script and the listing of the workflow folders.
#include "agent_config/workflow_names.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agent_config/agent_home_config.hpp"
#include "agent_config/named_files.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool has_path_tricks(std::string_view s) {
  return s.find("..") != std::string_view::npos || s.find('/') != std::string_view::npos ||
         s.find('\\') != std::string_view::npos;
}

bool ends_with_rhai(std::string_view s) { return s.size() >= 5 && ascii_lower(s.substr(s.size() - 5)) == ".rhai"; }

// The workflow a ".rhai" file names: not a dot file, not the readme.
std::optional<std::string> workflow_name_from_file(std::string_view file) {
  std::string_view base = file;
  if (auto slash = base.find_last_of("/\\"); slash != std::string_view::npos) base = base.substr(slash + 1);
  base = trim_unicode(base);
  if (base.empty() || base.front() == '.' || !ends_with_rhai(base)) return std::nullopt;
  const std::string_view name = trim_unicode(base.substr(0, base.size() - 5));
  if (name.empty() || ascii_lower(name) == "readme") return std::nullopt;
  return std::string(name);
}

int scope_rank(std::string_view scope) {
  if (scope == "project") return 0;
  if (scope == "user") return 1;
  if (scope == "agent_home") return 2;
  return 3;
}

}  // namespace

void to_json(Json& j, const WorkflowEntry& e) { j = Json{{"name", e.name}, {"path", e.path}, {"scope", e.scope}}; }

bool is_valid_workflow_slug(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  if (t.empty() || t.size() > kMaxWorkflowSlugBytes || has_path_tricks(t) || !is_ascii_alnum(t.front())) return false;
  return std::all_of(t.begin(), t.end(), [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
}

Result<std::string> sanitize_workflow_name(std::string_view raw) {
  std::string_view t = trim_unicode(raw);
  if (t.empty() || has_path_tricks(t)) return fail("invalid workflow name");
  if (ends_with_rhai(t)) {
    t = trim_unicode(t.substr(0, t.size() - 5));
    if (t.empty()) return fail("invalid workflow name");
  }
  std::string slug;
  size_t i = 0;
  while (i < t.size()) {
    const size_t len = std::max<size_t>(1, utf8_char_len(t, i));
    const std::string_view ch = t.substr(i, len);
    i += len;
    if (len == 1 && is_ascii_alnum(ch[0])) {
      slug.push_back(ch[0]);
    } else if (ch == "_") {
      if (slug.empty() || slug.back() != '_') slug.push_back('_');
    } else if (ch == "-" || ch == "." || trim_unicode(ch).empty()) {
      if (!slug.empty() && slug.back() != '-' && slug.back() != '_') slug.push_back('-');
    }
  }
  while (!slug.empty() && (slug.back() == '-' || slug.back() == '_')) slug.pop_back();
  if (slug.empty() || slug.size() > kMaxWorkflowSlugBytes) return fail("invalid workflow name");
  if (ascii_lower(slug) == "readme") return fail("reserved workflow name");
  if (!is_valid_workflow_slug(slug)) return fail("invalid workflow name");
  return slug;
}

Result<std::string> render_workflow_scaffold(std::string_view raw) {
  auto slug = sanitize_workflow_name(raw);
  if (!slug) return fail(slug.error());
  return fmt::format(
      "// Workflow scaffold: {0}\n"
      "// Full authoring: create-workflow skill (/create-workflow) or edit this .rhai.\n"
      "// This App lists, creates templates, and smoke/runs \u2014 no visual graph editor.\n"
      "// Optional args: pass an object via the workflow tool `args` map when launching.\n"
      "\n"
      "let meta = #{{\n"
      "    name: \"{0}\",\n"
      "    description: \"Template scaffold \u2014 replace with real orchestration steps\",\n"
      "}};\n"
      "\n"
      "// Guard optional args (unit `()` when absent).\n"
      "let _note = if args == () {{ \"no args\" }} else {{ \"args present\" }};\n"
      "log(\"template \" + meta.name + \" ready (\" + _note + \") \u2014 edit or use /create-workflow\");\n"
      "complete(#{{ summary: \"template scaffold\", name: meta.name }});\n",
      *slug);
}

std::string workflows_dir_error(std::string_view reason) {
  return fmt::format("could not create workflows dir: {}", reason);
}
std::string workflow_file_error(std::string_view reason) {
  return fmt::format("could not write workflow file: {}", reason);
}

std::vector<WorkflowEntry> list_workflow_files(const fs::path& dir, std::string_view scope) {
  std::vector<WorkflowEntry> out;
  for (auto& f : list_named_files(dir, workflow_name_from_file)) {
    out.push_back({std::move(f.name), path_text(f.path), std::string(scope)});
  }
  return out;
}

bool mark_name_seen(std::unordered_set<std::string>& seen, std::string_view name) {
  return seen.insert(ascii_lower(name)).second;
}

bool workflow_entry_precedes(const WorkflowEntry& a, const WorkflowEntry& b) {
  const int ra = scope_rank(a.scope), rb = scope_rank(b.scope);
  if (ra != rb) return ra < rb;
  return ascii_lower(a.name) < ascii_lower(b.name);
}

std::vector<WorkflowEntry> list_all_workflows(std::string_view project_path,
                                              const std::optional<fs::path>& agent_workflows_dir) {
  std::vector<WorkflowEntry> all;
  const std::string_view project = trim_unicode(project_path);
  if (!project.empty()) all = list_workflow_files(fs::path(project) / ".zivo" / "workflows", "project");
  const fs::path user_dir = user_home_dir() / ".zivo" / "workflows";
  for (auto& e : list_workflow_files(user_dir, "user")) all.push_back(std::move(e));
  const fs::path agent_dir = agent_workflows_dir ? *agent_workflows_dir : app_agent_home_dir() / "workflows";
  if (!is_same_path(agent_dir, user_dir)) {
    for (auto& e : list_workflow_files(agent_dir, "agent_home")) {
      const bool known = std::any_of(all.begin(), all.end(),
                                     [&](const WorkflowEntry& x) { return ascii_lower(x.name) == ascii_lower(e.name); });
      if (!known) all.push_back(std::move(e));
    }
  }
  std::stable_sort(all.begin(), all.end(), workflow_entry_precedes);
  std::unordered_set<std::string> seen;
  std::vector<WorkflowEntry> out;
  for (auto& e : all) {
    if (mark_name_seen(seen, e.name)) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace morvet
