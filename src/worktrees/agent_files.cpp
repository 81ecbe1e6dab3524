// The listing of the agent CLI's agent definitions and personas: project, user and bundled folders.
#include "worktrees/agent_files.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "agent_config/named_files.hpp"
#include "core/file_io.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// Gathers agent definitions and personas from the project, user and bundled folders into one JSON
// answer, sorted by scope and then by name. Both kinds go through scan_definition_dir, which
// filters by extension, but only agent files are opened, to take a description from their front
// matter. User agents can come from two folders, and there an entry in the first hides one of the
// same name in the second. Nothing is cached, so each call reads the folders again.
constexpr size_t kDescriptionScanBytes = 4096;

// Unknown scopes rank 9 and so sort after the three known ones.
int agent_scope_rank(std::string_view scope) {
  if (scope == "project") return 0;
  if (scope == "user") return 1;
  if (scope == "bundled") return 2;
  return 9;
}

// Only the name is lowered, so the suffix must be passed in lower case: "Notes.MD" matches ".md",
// but nothing matches ".MD".
bool lower_ends_with(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() && ascii_lower(name.substr(name.size() - suffix.size())) == suffix;
}

// (stem, path) of the qualifying files directly in `dir`.
std::vector<std::pair<std::string, fs::path>> scan_definition_dir(const fs::path& dir, bool with_toml) {
  // Returning nothing makes the listing skip the file. Only the last extension is removed, so
  // "code.review.md" is named "code.review".
  const auto stem_of = [&](std::string_view file) -> std::optional<std::string> {
    if (file.empty() || file.front() == '.') return std::nullopt;
    if (!lower_ends_with(file, ".md") && !lower_ends_with(file, ".markdown") &&
        !(with_toml && lower_ends_with(file, ".toml"))) {
      return std::nullopt;
    }
    return fs::path(file).stem().string();
  };
  std::vector<std::pair<std::string, fs::path>> out;
  for (auto& f : list_named_files(dir, stem_of)) out.emplace_back(std::move(f.name), std::move(f.path));
  return out;
}

// Turns each run of whitespace into one space and drops it at both ends: " a \t b " becomes "a b".
// A gap is only noted when seen and written before the next visible character, so trailing
// whitespace leaves no trace.
std::string collapse_words(std::string_view text) {
  std::string out;
  bool gap = false;
  for (size_t i = 0; i < text.size();) {
    // Steps by whole UTF-8 characters so that multi-byte spaces are recognised too. The minimum of
    // 1 keeps the loop moving whatever length is reported.
    const size_t len = std::max<size_t>(1, utf8_char_len(text, i));
    const std::string_view ch = text.substr(i, len);
    i += len;
    if (trim_unicode(ch).empty()) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out.push_back(' ');
    gap = false;
    out += ch;
  }
  return out;
}

template <class E>
void sort_scoped(std::vector<E>& v) {
  // The stable sort keeps entries with equal scope and folded name in the order they were added.
  std::stable_sort(v.begin(), v.end(),
                   [](const E& a, const E& b) { return compare_scoped_entries(a.scope, a.name, b.scope, b.name); });
}

}  // namespace

void to_json(Json& j, const AgentDefinitionEntry& e) {
  j = Json{{"name", e.name}, {"path", e.path}, {"scope", e.scope}};
  if (e.description) j["description"] = *e.description;
}

void to_json(Json& j, const PersonaEntry& e) { j = Json{{"name", e.name}, {"path", e.path}, {"scope", e.scope}}; }

std::optional<std::string> read_agent_description(const fs::path& file) {
  // A file that cannot be read under the size cap, or is not valid UTF-8 throughout, has no
  // description.
  auto whole = read_whole_file(file, kSettingsFileCap);
  if (!whole || !is_valid_utf8(*whole)) return std::nullopt;
  // The cut at 4096 bytes can split a multi-byte character, hence the lossy conversion. Front
  // matter whose closing line lies beyond the cut counts as unclosed and gives nothing.
  const std::string head = utf8_lossy(std::string_view(*whole).substr(0, kDescriptionScanBytes));
  if (!head.starts_with("---")) return std::nullopt;
  const std::string_view rest = std::string_view(head).substr(3);
  const size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view front = rest.substr(0, close);
  std::vector<std::string_view> lines;
  size_t pos = 0;
  // Example: front matter with the lines "name: x" and "description: Fast  search" yields an empty
  // first line, the rest of the opening "---" line, and then those two. The result is "Fast
  // search".
  while (pos <= front.size()) {
    size_t nl = front.find('\n', pos);
    if (nl == std::string_view::npos) nl = front.size();
    std::string_view l = front.substr(pos, nl - pos);
    if (l.ends_with('\r')) l.remove_suffix(1);
    lines.push_back(l);
    pos = nl + 1;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    // Leading blanks were removed, so an indented key matches as well. The first match settles the
    // result: if its value is empty, later ones are not tried.
    if (!l.starts_with("description:")) continue;
    const std::string_view value = trim_unicode(l.substr(12));
    if (value.empty()) return std::nullopt;
    // For a block value only the first non-blank line below is taken, and it must be indented. An
    // unindented line is already the next key, so the description counts as empty.
    if (value == "|" || value == ">" || value == "|-" || value == ">-") {
      for (size_t k = i + 1; k < lines.size(); ++k) {
        if (trim_unicode(lines[k]).empty()) continue;
        if (lines[k].front() == ' ' || lines[k].front() == '\t') return std::string(trim_unicode(lines[k]));
        return std::nullopt;
      }
      return std::nullopt;
    }
    std::string_view v = value;
    // Quotes are removed only as a matching pair, and the length test keeps a lone quote character
    // from counting as both ends. Escapes inside are left as written.
    if (v.size() >= 2 && ((v.front() == '\'' && v.back() == '\'') || (v.front() == '"' && v.back() == '"'))) {
      v = v.substr(1, v.size() - 2);
    }
    std::string out = collapse_words(v);
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::vector<AgentDefinitionEntry> list_agent_files(const fs::path& dir, std::string_view scope) {
  std::vector<AgentDefinitionEntry> out;
  for (auto& [stem, path] : scan_definition_dir(dir, false)) {
    if (lower_ends_with(path.filename().string(), ".toml")) continue;
    out.push_back({stem, path_text(path), std::string(scope), read_agent_description(path)});
  }
  return out;
}

std::vector<PersonaEntry> list_persona_files(const fs::path& dir, std::string_view scope) {
  std::vector<PersonaEntry> out;
  for (auto& [stem, path] : scan_definition_dir(dir, true)) out.push_back({stem, path_text(path), std::string(scope)});
  return out;
}

bool compare_scoped_entries(std::string_view scope_a, std::string_view name_a, std::string_view scope_b,
                            std::string_view name_b) {
  const int ra = agent_scope_rank(scope_a), rb = agent_scope_rank(scope_b);
  if (ra != rb) return ra < rb;
  // Equal names give false both ways, as the sort's strict ordering requires.
  return ascii_lower(name_a) < ascii_lower(name_b);
}

Json list_agents_and_personas(const std::optional<std::string>& project_path) {
  std::optional<fs::path> project;
  if (project_path) {
    const std::string t(trim_unicode(*project_path));
    if (!t.empty()) project = fs::path(t);
  }
  const fs::path zivo = user_home_dir() / ".zivo";
  const fs::path user_agents = zivo / "agents";
  const fs::path agent_home_agents = agent_home_dir(load_settings().sessionDataMode) / "agents";
  // When the session data mode puts the agent home at the user folder, both paths are the same
  // directory, and scanning it twice would be needless.
  const bool agent_home_is_user = path_components_eq(agent_home_agents, user_agents);
  const fs::path bundled_agents = zivo / "bundled" / "agents";
  const fs::path user_personas = zivo / "personas";
  const fs::path bundled_personas = zivo / "bundled" / "personas";

  std::vector<AgentDefinitionEntry> agents;
  if (project) agents = list_agent_files(*project / ".zivo" / "agents", "project");
  for (auto& e : list_agent_files(user_agents, "user")) agents.push_back(std::move(e));
  if (!agent_home_is_user) {
    // Names are compared with ASCII case folded, so "Reviewer.md" in the user folder hides
    // "reviewer.md" in the agent home. Project entries are left out of the comparison: a project
    // agent and a user agent of one name are both listed.
    std::vector<std::string> user_names;
    for (const auto& e : agents) {
      if (e.scope == "user") user_names.push_back(ascii_lower(e.name));
    }
    for (auto& e : list_agent_files(agent_home_agents, "user")) {
      if (std::find(user_names.begin(), user_names.end(), ascii_lower(e.name)) == user_names.end()) {
        agents.push_back(std::move(e));
      }
    }
  }
  for (auto& e : list_agent_files(bundled_agents, "bundled")) agents.push_back(std::move(e));

  std::vector<PersonaEntry> personas;
  if (project) personas = list_persona_files(*project / ".zivo" / "personas", "project");
  for (auto& e : list_persona_files(user_personas, "user")) personas.push_back(std::move(e));
  for (auto& e : list_persona_files(bundled_personas, "bundled")) personas.push_back(std::move(e));
  sort_scoped(agents);
  sort_scoped(personas);

  // Project folders are reported as null without a project; with one, the path is given whether or
  // not the folder exists.
  auto opt_dir = [&](const char* sub) {
    return project ? Json(path_text(*project / ".zivo" / sub)) : Json(nullptr);
  };
  return Json{{"agents", agents},
              {"personas", personas},
              {"userAgentsDir", path_text(agent_home_is_user ? user_agents : agent_home_agents)},
              {"projectAgentsDir", opt_dir("agents")},
              {"bundledAgentsDir", path_text(bundled_agents)},
              {"userPersonasDir", path_text(user_personas)},
              {"projectPersonasDir", opt_dir("personas")},
              {"bundledPersonasDir", path_text(bundled_personas)}};
}

}  // namespace morvet
