// Listing skills: the folder scan of each skill root with its front-matter reader, the CLI inspection's
// skills, and the merge by case-folded name.
#include "mcp/skill_list.hpp"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <system_error>
#include <thread>

#include "agent_env/cli_probe.hpp"
#include "agent_env/cli_run.hpp"
#include "core/file_head.hpp"
#include "core/json_strict.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "mcp/prefs.hpp"
#include "mcp/skill_files.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

// Builds the skill list from two sources, the agent CLI's inspection report and the skill folders
// on disk. skills_list_json runs the inspection, scans the folders, merges both by lower-case name
// and adds the user's switches. A disk skill replaces a CLI skill of the same key, and among disk
// skills a project's replaces a user's. A failed inspection only adds an "error" member, so disk
// skills are still listed.
constexpr size_t kSkillParseBytes = 65536;

// "Deploy" and "deploy" are one skill to the merges; the entry that wins keeps its own spelling.
std::string skill_key(std::string_view name) { return ascii_lower(name); }

std::string unquote_front_value(std::string_view v) {
  // Strips one matching pair only. The length test keeps a lone quote from counting as both ends.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return std::string(v.substr(1, v.size() - 2));
  }
  return std::string(v);
}

struct SkillFile {
  fs::path path;
  std::string head;  // the first bytes, decoded; empty when they could not be read
};

// A folder's skill file (SKILL.md, else skill.md) and its first bytes, each name opened without blocking
// and judged on what it opened: a FIFO or a device exchanged in at the name is passed over, never waited
// on. A regular file that cannot be read is still the skill's file, with no front matter.
std::optional<SkillFile> skill_file_in(const fs::path& folder) {
  // Any length: only the head is held.
  const WholeFileHow how{.cap = std::numeric_limits<size_t>::max(), .quiet = true};
  for (const char* name : {"SKILL.md", "skill.md"}) {
    // Front matter past the first 65536 bytes is not seen.
    WholeFile read = read_file_head(folder / name, kSkillParseBytes, how);
    using Kind = WholeFile::Kind;
    if (read.kind == Kind::Missing || read.kind == Kind::NotRegular || read.kind == Kind::Link) continue;
    SkillFile file{folder / name, {}};
    if (read.read()) {
      // The head may stop in the middle of a multi-byte character, so the decoding has to tolerate
      // broken bytes. Leading byte order marks go because the first line must read "---".
      file.head = utf8_lossy(read.text);
      while (file.head.starts_with("\xEF\xBB\xBF")) file.head.erase(0, 3);
    }
    return file;
  }
  return std::nullopt;
}

// The pointer leads into `o` and is valid only while that value lives unchanged; null means the
// key is missing or not a string.
const std::string* string_at(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::optional<std::string> path_without_parent_refs(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  const std::string trimmed(trim_unicode(*path));
  if (trimmed.empty() || trimmed.find('\0') != std::string::npos) return std::nullopt;
  for (const auto& c : fs::path(trimmed)) {
    // Whole components are compared, so a folder named "a..b" is accepted.
    if (c == "..") return std::nullopt;
  }
  return trimmed;
}

// Fields whose key does not appear keep the value the caller set, and a repeated key takes its
// last usable value. Each line stands alone: a value is not continued on the next one.
void apply_skill_front_matter(std::string_view text, SkillEntry& entry) {
  // A lone "---" with nothing after it opens nothing.
  const size_t first_end = text.find('\n');
  if (first_end == std::string_view::npos || first_end + 1 == text.size()) return;
  const auto lines = text_lines(text);
  if (lines.empty() || trim_unicode(lines.front()) != "---") return;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = trim_unicode(lines[i]);
    if (line == "---") break;
    if (line.empty() || line.front() == '#') continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = ascii_lower(trim_unicode(line.substr(0, colon)));
    // Only the first colon separates, so "description: Use when: asked" gives "Use when: asked".
    const std::string value = unquote_front_value(trim_unicode(line.substr(colon + 1)));
    if (key == "name") {
      const std::string_view name = trim_unicode(value);
      // A blank name leaves the folder's name in place.
      if (!name.empty()) entry.name = std::string(name);
    } else if (key == "description") {
      entry.description = value;
    } else if (key == "userinvocable" || key == "user-invocable" || key == "user_invocable") {
      const std::string v = ascii_lower(trim_unicode(value));
      // Only these four words switch the flag off; another value, even an empty one, switches it
      // on.
      entry.user_invocable = !(v == "0" || v == "no" || v == "off" || v == "false");
    }
  }
}

// The caller shares `budget` between roots. Folders passed over cost nothing, and since directory
// order is unspecified, so is the choice of skills kept when the budget runs out.
std::vector<SkillEntry> scan_skill_dir(const fs::path& root, std::string_view scope, size_t& budget) {
  std::vector<SkillEntry> out;
  std::error_code ec;
  if (budget == 0 || !fs::is_directory(root, ec)) return out;
  fs::directory_iterator it(root, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec || budget == 0) break;
    std::error_code dec;
    // Follows links, so a link to a folder is scanned too; an entry that cannot be examined is
    // skipped and the scan goes on.
    if (!fs::is_directory(it->path(), dec)) continue;
    const std::string raw = it->path().filename().string();
    if (!is_valid_utf8(raw)) continue;
    const std::string_view folder = trim_unicode(raw);
    if (folder.empty() || folder.front() == '.') continue;
    const auto file = skill_file_in(it->path());
    if (!file) continue;
    // The folder name, trimmed, is the default that the front matter may replace; the path keeps
    // the name as it is on disk.
    SkillEntry e{std::string(folder), std::nullopt, std::string(scope), path_text(file->path), true};
    apply_skill_front_matter(file->head, e);
    out.push_back(std::move(e));
    --budget;
  }
  return out;
}

// Malformed parts are skipped rather than reported, so a report of an unexpected shape gives fewer
// entries or none.
std::vector<SkillEntry> skills_from_inspect(const Json& report) {
  std::vector<SkillEntry> out;
  if (!report.is_object()) return out;
  auto it = report.find("skills");
  if (it == report.end() || !it->is_array()) return out;
  for (const auto& el : *it) {
    if (!el.is_object()) continue;
    const std::string* name = string_at(el, "name");
    if (name == nullptr || trim_unicode(*name).empty()) continue;
    SkillEntry e;
    e.name = std::string(trim_unicode(*name));
    const auto* d = string_at(el, "description");
    // A missing description becomes "" here, whereas a disk skill leaves it absent.
    e.description = d != nullptr ? *d : std::string();
    e.source = "unknown";
    if (auto s = el.find("source"); s != el.end()) {
      if (s->is_string()) {
        e.source = s->get<std::string>();
      } else if (s->is_object()) {
        if (const auto* t = string_at(*s, "type")) e.source = *t;
        if (const auto* p = string_at(*s, "path")) e.path = *p;
      }
    }
    // The entry's own path comes last so that it wins over the one inside "source".
    if (const auto* p = string_at(el, "path")) e.path = *p;
    for (const char* key : {"userInvocable", "user_invocable", "user-invocable"}) {
      if (auto f = el.find(key); f != el.end()) {
        // The first spelling present decides, and a value that is not a boolean counts as true.
        e.user_invocable = f->is_boolean() ? f->get<bool>() : true;
        break;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<SkillEntry> collect_disk_skills(const std::optional<std::string>& project_path) {
  // One budget covers all roots. User roots are scanned first, so 480 skills there leave 20 for
  // the project.
  size_t budget = kSkillScanLimit;
  std::vector<SkillEntry> all;
  const auto user_roots = collect_skill_roots(std::nullopt);
  for (const auto& root : user_roots) {
    for (auto& e : scan_skill_dir(root, "user", budget)) all.push_back(std::move(e));
  }
  if (const auto project = path_without_parent_refs(project_path)) {
    for (const fs::path& root : {fs::path(*project) / ".zivo" / "skills", fs::path(*project) / ".morvet" / "skills"}) {
      for (auto& e : scan_skill_dir(root, "project", budget)) all.push_back(std::move(e));
    }
  }
  std::map<std::string, SkillEntry> by_key;
  for (auto& e : all) {
    const std::string key = skill_key(e.name);
    auto found = by_key.find(key);
    if (found == by_key.end()) {
      by_key.emplace(key, std::move(e));
    } else if (!(found->second.source == "project" && e.source != "project")) {
      // Between entries of the same source the later root wins: a skill in both ~/.zivo and
      // ~/.morvet is listed from ~/.morvet. Only a user entry meeting a project entry is dropped.
      found->second = std::move(e);
    }
  }
  std::vector<SkillEntry> out;
  for (auto& [key, e] : by_key) out.push_back(std::move(e));
  return out;
}

// Entries are replaced whole, not field by field: a disk skill without a description hides the one
// the CLI gave.
std::vector<SkillEntry> merge_skill_lists(const std::vector<SkillEntry>& cli, const std::vector<SkillEntry>& disk) {
  std::map<std::string, SkillEntry> by_key;
  for (const auto& e : cli) by_key.insert_or_assign(skill_key(e.name), e);
  for (const auto& e : disk) by_key.insert_or_assign(skill_key(e.name), e);
  std::vector<SkillEntry> out;
  for (auto& [key, e] : by_key) out.push_back(std::move(e));
  return out;
}

Json skills_list_json(const std::optional<std::string>& project_path) {
  auto [report, error] = run_cli_inspect(project_path);
  const auto disk = collect_disk_skills(project_path);
  // Without a report the CLI side is simply empty.
  const auto merged = merge_skill_lists(report ? skills_from_inspect(*report) : std::vector<SkillEntry>{}, disk);
  const ExtensionsPrefs prefs = load_extensions_prefs();
  Json out = Json::object();
  if (error) out["error"] = *error;
  out["skillRoots"] = Json::array();
  for (const auto& r : collect_skill_roots(project_path)) out["skillRoots"].push_back(path_text(r));
  out["skills"] = Json::array();
  for (const auto& e : merged) {
    // An absent description and an empty one look the same in the answer; a missing path stays
    // visible as null.
    Json s{{"description", e.description.value_or("")},
           {"enabled", extension_enabled(prefs.skills, e.name)},
           {"name", e.name},
           {"path", e.path ? Json(*e.path) : Json(nullptr)},
           {"source", e.source},
           {"userInvocable", e.user_invocable}};
    out["skills"].push_back(std::move(s));
  }
  return out;
}

}  // namespace morvet
