// Finding a project's rule files and creating its AGENTS.md from the template.
#include "extensions/rule_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "core/fd_write.hpp"
#include "core/file_io.hpp"
#include "core/text_util.hpp"
#include "files/project_files.hpp"

namespace morvet {

namespace {

namespace fs = std::filesystem;

// Finds the agent rule files of a project folder and creates an AGENTS.md when there is none.
// Listing feeds fixed names, found top-level names and two folder walks into one RuleScan, whose
// seen set and entry limit hold across them all. It then sorts by kind and path and takes the
// preferred agents file from that order. Creation applies the same name tests and reports an
// existing file without writing to it. Kinds are plain strings, and one without a place of its own
// here sorts last.
int rule_kind_place(std::string_view kind) {
  return kind == "agents_md" ? 0 : kind == "claude_md" ? 1 : kind == "zivo_rules" ? 2 : 3;
}

uint64_t rule_mtime_ms(const struct stat& st) {
  // A time before 1970 is reported as 0, because the unsigned cast would wrap it to a huge value.
  if (st.st_mtim.tv_sec < 0) return 0;
  // 2 seconds and 500000000 nanoseconds give 2500.
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000u + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000u;
}

bool is_rules_path(std::string_view lower, std::string_view folder) {
  const std::string base = std::string(folder) + "/rules";
  // What follows "rules" must be nothing, a dot or a slash: ".zivo/rules.md" and
  // ".zivo/rules/a.txt" match, ".zivo/rules-old/a.md" does not. The caller passes the path already
  // lower-cased.
  return lower == base || starts_with(lower, base + ".") || starts_with(lower, base + "/");
}

std::string rule_kind_of(std::string_view rel, std::string_view name) {
  if (rel.find('/') != std::string_view::npos) {
    const std::string lower = ascii_lower(rel);
    // Tested before the agents name, so an AGENTS.md inside a rules folder counts as a rule and
    // not as a nested agents file.
    if (is_rules_path(lower, ".morvet") || is_rules_path(lower, ".zivo")) return "zivo_rules";
    if ((starts_with(lower, ".morvet/") || starts_with(lower, ".zivo/")) && is_agents_md_name(name)) return "nested_agents";
    return "";
  }
  if (is_agents_md_name(rel)) return "agents_md";
  if (is_claude_md_name(rel)) return "claude_md";
  return "";
}

// Collects entries from several sources. Paths in the seen set are relative to root and
// normalized, so a file offered twice is listed once.
struct RuleScan {
  fs::path root;
  std::vector<RuleFileEntry> entries;
  std::set<std::string> seen;

  void push(std::string_view relative) {
    if (entries.size() >= kRuleFilesMax) return;
    const std::string rel = normalize_relative_path(relative);
    // A path is remembered before it is checked, so one that was rejected is not examined again
    // either.
    if (rel.empty() || !seen.insert(rel).second) return;
    const size_t slash = rel.rfind('/');
    std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    if (!is_valid_utf8(name)) name.clear();
    const std::string kind = rule_kind_of(rel, name);
    if (kind.empty()) return;
    const fs::path abs = root / rel;
    struct stat st {};
    // stat follows links, so a top-level link to a regular file is listed, while the walk below
    // offers no links at all.
    if (::stat(abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    entries.push_back({rel, path_text(abs), kind, name, static_cast<uint64_t>(st.st_size), rule_mtime_ms(st)});
  }

  // Never follows a link, so a link cycle cannot make the walk run away.
  void walk(const std::string& rel_dir, int depth) {
    // The walk starts at depth 0, so kRuleDirMaxDepth is the number of folder levels read, the
    // starting folder included.
    if (depth >= kRuleDirMaxDepth || entries.size() >= kRuleFilesMax) return;
    std::error_code ec;
    fs::directory_iterator it(root / rel_dir, ec);
    if (ec) return;
    std::vector<fs::directory_entry> items;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      items.push_back(*it);
    }
    // The order in which a folder is read is unspecified. Sorting first makes the entry limit cut
    // off the same files on each run.
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
      return a.path().filename().string() < b.path().filename().string();
    });
    for (const auto& item : items) {
      if (entries.size() >= kRuleFilesMax) return;
      const std::string child = rel_dir + "/" + utf8_lossy(item.path().filename().string());
      std::error_code tec;
      const auto st = item.symlink_status(tec);
      // An entry whose status cannot be read is skipped, and the walk goes on with its siblings.
      if (tec) continue;
      if (fs::is_directory(st)) {
        walk(child, depth + 1);
      } else if (fs::is_regular_file(st)) {
        push(child);
      }
    }
  }
};

// A folder that cannot be opened gives an empty list, not an error. The names come in no
// particular order.
std::vector<std::string> rules_top_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(utf8_lossy(it->path().filename().string()));
  }
  return names;
}

Json rules_template_result(const fs::path& root, const std::string& rel, const fs::path& abs, bool created) {
  Json j = Json::object();
  j["projectPath"] = path_text(root);
  j["relativePath"] = rel;
  j["absolutePath"] = path_text(abs);
  j["created"] = created;
  j["alreadyExisted"] = !created;
  return j;
}

}  // namespace

const char* const kAgentsTemplate =
    "# Project rules\n\nInstructions for coding agents in this repository.\n\n## Layout\n\n"
    "- Describe important directories and entry points.\n\n## Commands\n\n- test:\n- build:\n- lint:\n\n"
    "## Conventions\n\n- Prefer small, reviewable changes.\n- Match existing style; avoid unrelated refactors.\n"
    "- Do not commit secrets, auth tokens, or local credentials.\n";

// The JSON library calls this for each element when the entries are assigned to the "rules"
// member, so the keys set here are those of the answer.
void to_json(Json& j, const RuleFileEntry& e) {
  j = Json::object();
  j["relativePath"] = e.relativePath;
  j["absolutePath"] = e.absolutePath;
  j["kind"] = e.kind;
  j["name"] = e.name;
  j["size"] = e.size;
  j["mtimeMs"] = e.mtimeMs;
}

bool is_agents_md_name(std::string_view name) {
  const std::string l = ascii_lower(trim_unicode(name));
  return l == "agents.md" || l == "agent.md";
}

bool is_claude_md_name(std::string_view name) { return ascii_lower(trim_unicode(name)) == "claude.md"; }

Result<fs::path> resolve_project_dir(std::string_view project_path) {
  const std::string t(trim_unicode(project_path));
  if (t.empty()) return fail("empty project path");
  if (!is_directory_path(t)) return fail(fmt::format("project path is not a directory: {}", t));
  return fs::path(t);
}

Result<Json> list_project_rules(std::string_view project_path) {
  auto root = resolve_project_dir(project_path);
  if (!root) return fail(root.error());
  RuleScan scan{*root, {}, {}};
  // These spellings are tried directly by path, so they are found even in a folder that can be
  // entered but not listed. The listing below adds other spellings such as "aGENTS.md".
  for (const char* n : {"AGENTS.md", "Agents.md", "agents.md", "AGENT.md", "Agent.md", "CLAUDE.md", "Claude.md", "claude.md"}) {
    scan.push(n);
  }
  for (const auto& n : rules_top_names(*root)) {
    if (is_agents_md_name(n) || is_claude_md_name(n)) scan.push(n);
  }
  if (is_directory_path(*root / ".morvet")) scan.walk(".morvet", 0);
  if (is_directory_path(*root / ".zivo")) scan.walk(".zivo", 0);
  // Top-level agents files come first, then claude files, rules and nested agents files. Paths
  // compare by byte, so "AGENTS.md" sorts before "agents.md".
  std::stable_sort(scan.entries.begin(), scan.entries.end(), [](const RuleFileEntry& a, const RuleFileEntry& b) {
    const int pa = rule_kind_place(a.kind), pb = rule_kind_place(b.kind);
    if (pa != pb) return pa < pb;
    return a.relativePath < b.relativePath;
  });
  Json out = Json::object();
  out["projectPath"] = path_text(*root);
  out["rules"] = scan.entries;
  std::string preferred = "AGENTS.md";
  bool has = false;
  // Relies on the sort above: the first agents entry is the preferred one. Without any, the answer
  // names "AGENTS.md", the file that ensure_agents_template would create, and hasAgentsMd is
  // false.
  for (const auto& e : scan.entries) {
    if (e.kind == "agents_md") {
      preferred = e.relativePath;
      has = true;
      break;
    }
  }
  out["hasAgentsMd"] = has;
  out["preferredAgentsPath"] = preferred;
  return out;
}

Result<Json> ensure_agents_template(std::string_view project_path) {
  auto root = resolve_project_dir(project_path);
  if (!root) return fail(root.error());
  for (const auto& n : rules_top_names(*root)) {
    if (!is_agents_md_name(n)) continue;
    std::error_code ec;
    // An existing file is reported under its own spelling, for example "agent.md", and no second
    // one is created beside it. A folder of that name does not count here.
    if (fs::is_regular_file(*root / n, ec)) return rules_template_result(*root, n, *root / n, false);
  }
  const fs::path target = *root / "AGENTS.md";
  struct stat st {};
  // stat fails on a link whose target is gone, while lstat still sees the link itself. Anything
  // that holds the name counts as existing, even if it is not a regular file.
  if (::stat(target.c_str(), &st) == 0 || ::lstat(target.c_str(), &st) == 0) {
    return rules_template_result(*root, "AGENTS.md", target, false);
  }
  // Exclusive creation: a file that appeared since the check is reported, never emptied.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    // Saved at once, since later calls may overwrite errno before the message is built.
    const int err = errno;
    if (err == EEXIST) return rules_template_result(*root, "AGENTS.md", target, false);
    return fail(fmt::format("create AGENTS.md: {}", errno_text(err)));
  }
  const std::string_view body(kAgentsTemplate);
  if (const int err = write_all_fd(fd, body); err != 0) {
    ::close(fd);
    return fail(fmt::format("write AGENTS.md: {}", errno_text(err)));
  }
  (void)::fsync(fd);
  ::close(fd);
  return rules_template_result(*root, "AGENTS.md", target, true);
}

}  // namespace morvet
