// Git worktrees for agents: add, remove, prune and compare, and the checks they share.
#include "worktrees/git_worktrees.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "files/local_path.hpp"
#include "git/runner.hpp"
#include "git/worktrees.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

constexpr size_t kCompareMaxEntries = 2000;
constexpr size_t kCompareMaxRawChars = 200000;
constexpr size_t kGcMaxOutputChars = 4000;

std::string slashes_forward(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::string strip_trailing_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool wt_is_dir(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(fs::status(fs::path(p), ec)) && !ec;
}

// The folder tests of the add: both resolved, equal under the platform's case rule.
bool same_resolved_text(std::string_view a, std::string_view b) {
  const std::string ra = resolve_local_path(a), rb = resolve_local_path(b);
  if (ra.size() != rb.size()) return false;
  return kWorktreePathsFoldCase ? ascii_lower(ra) == ascii_lower(rb) : ra == rb;
}

Command wt_git(std::string_view folder, std::initializer_list<std::string_view> args) {
  Command cmd = git_command_at(folder);
  for (auto a : args) cmd.args.emplace_back(a);
  return cmd;
}

// The listing of the add and the remove: a failed run is a message (its stderr, 200 characters).
Result<std::vector<WorktreeEntry>> list_worktrees_strict(const std::string& project) {
  auto run = run_git(wt_git(project, {"worktree", "list", "--porcelain"}));
  if (!run) return fail(run.error());
  if (!run->status.success()) return fail(git_error_reason(*run, "git worktree list failed"));
  return parse_worktree_porcelain(utf8_lossy(run->stdout_bytes));
}

bool ref_text_ok(std::string_view t) {
  return !t.empty() && t.front() != '-' && t.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos &&
         t.size() <= 256;
}

Json name_status_json(const NameStatusEntry& e) {
  return Json{{"status", e.status}, {"path", e.path}, {"oldPath", json_or_null(e.old_path)}};
}

Json unavailable_compare(std::string_view reason, const std::string& base, const std::string& other,
                         const std::optional<std::string>& base_ref = std::nullopt,
                         const std::optional<std::string>& other_ref = std::nullopt) {
  return Json{{"available", false}, {"entries", Json::array()}, {"raw", nullptr},
              {"reason", reason},   {"base", base},               {"other", other},
              {"baseRef", json_or_null(base_ref)}, {"otherRef", json_or_null(other_ref)},
              {"truncated", false}, {"total", 0}};
}

}  // namespace

Result<std::string> check_git_project(std::string_view project_path) {
  const std::string folder = resolve_local_path(project_path);
  if (folder.empty()) return fail("empty path");
  if (!wt_is_dir(folder)) return fail("project not a directory");
  if (auto s = ensure_git_work_tree(folder); !s) return fail(s.error());
  return folder;
}

std::string git_failure_text(const ProcessOutput& out, size_t limit, std::string_view fallback) {
  std::string text(trim_unicode(utf8_lossy(out.stderr_bytes)));
  if (text.empty()) text = std::string(trim_unicode(utf8_lossy(out.stdout_bytes)));
  if (text.empty()) return std::string(fallback);
  return utf8_first_chars(text, limit);
}

std::string worktree_path_key(std::string_view path) {
  std::string key = strip_trailing_slashes(slashes_forward(resolve_local_path(path)));
  return kWorktreePathsFoldCase ? ascii_lower(key) : key;
}

bool same_worktree_path(std::string_view a, std::string_view b) {
  const std::string ka = worktree_path_key(a);
  return !ka.empty() && ka == worktree_path_key(b);
}

Result<std::string> validate_worktree_name(std::string_view raw) {
  const std::string name(trim_unicode(raw));
  if (name.empty()) return fail("worktree name is required");
  if (name == "." || name == "..") return fail("invalid worktree name");
  if (name.size() > 64) return fail("worktree name too long (max 64)");
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return fail("worktree name must not contain path separators");
  }
  const bool chars_ok = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
  if (!chars_ok) return fail("worktree name may only contain letters, digits, '.', '_' and '-'");
  if (name.front() == '-') return fail("worktree name must not start with '-'");
  return name;
}

Result<std::optional<std::string>> validate_start_point(const std::optional<std::string>& raw) {
  const std::string sp(trim_unicode(raw.value_or("")));
  if (sp.empty()) return std::optional<std::string>();
  if (sp.size() > 256) return fail("branch / ref too long");
  if (sp.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) return fail("invalid branch / ref");
  if (sp.front() == '-') return fail("branch / ref must not start with '-'");
  return std::optional<std::string>(sp);
}

std::string settle_worktree_layout(const std::optional<std::string>& layout) {
  return ascii_lower(trim_unicode(layout.value_or(""))) == "sibling" ? "sibling" : "cli";
}

Result<std::string> compute_worktree_path(std::string_view layout, std::string_view main_path, std::string_view name) {
  const std::string main_resolved = resolve_local_path(main_path);
  if (main_resolved.empty()) return fail("empty main worktree path");
  const fs::path main_p(main_resolved);
  const fs::path last = main_p.filename();
  const std::string repo = last.string();
  if (repo.empty() || repo == "." || repo == ".." || main_p == main_p.root_path() || !is_valid_utf8(repo)) {
    return fail("cannot derive repo folder name");
  }
  fs::path joined;
  if (layout == "sibling") {
    if (!main_p.has_parent_path() || main_p.parent_path() == main_p) return fail("main worktree has no parent directory");
    joined = main_p.parent_path() / (repo + "-" + std::string(name));
  } else {
    joined = user_home_dir() / ".zivo" / "worktrees" / repo / std::string(name);
  }
  const std::string folder = resolve_local_path(slashes_forward(path_text(joined)));
  if (folder.empty() || folder == main_resolved) return fail("resolved worktree path is invalid");
  return folder;
}

Result<Json> git_worktree_add(std::string_view project_path, std::string_view raw_name,
                              const std::optional<std::string>& raw_start, const std::optional<std::string>& raw_layout) {
  auto project = check_git_project(project_path);
  if (!project) return fail(project.error());
  auto name = validate_worktree_name(raw_name);
  if (!name) return fail(name.error());
  auto start = validate_start_point(raw_start);
  if (!start) return fail(start.error());
  const std::string layout = settle_worktree_layout(raw_layout);
  auto entries = list_worktrees_strict(*project);
  if (!entries) return fail(entries.error());
  if (entries->empty()) return fail("could not resolve main worktree path");
  auto folder = compute_worktree_path(layout, entries->front().path, *name);
  if (!folder) return fail(folder.error());
  std::error_code ec;
  (void)fs::status(fs::path(*folder), ec);
  if (!ec && fs::exists(fs::status(fs::path(*folder), ec))) return fail(fmt::format("path already exists: {}", *folder));
  for (const auto& e : *entries) {
    if (same_resolved_text(e.path, *folder)) return fail(fmt::format("worktree already registered: {}", *folder));
  }
  const fs::path parent = fs::path(*folder).parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return fail(fmt::format("could not create worktree parent {}: {}", path_text(parent), ec.message()));
  }
  Command add = wt_git(*project, {"worktree", "add", "-b", *name, *folder});
  if (*start) add.args.push_back(**start);
  auto run = run_git(std::move(add));
  if (!run) return fail(run.error());
  if (!run->status.success()) return fail(git_failure_text(*run, 400, "git worktree add failed"));

  std::string branch = *name;
  auto again = run_git(wt_git(*project, {"worktree", "list", "--porcelain"}));
  if (again && again->status.success()) {
    for (const auto& e : parse_worktree_porcelain(utf8_lossy(again->stdout_bytes))) {
      if (!same_resolved_text(e.path, *folder)) continue;
      if (e.branch) branch = *e.branch;
      break;
    }
  }
  return Json{{"path", *folder}, {"name", *name}, {"startPoint", json_or_null(*start)}, {"branch", branch}};
}

Result<Json> git_worktree_remove(std::string_view project_path, std::string_view worktree_path, bool force) {
  auto project = check_git_project(project_path);
  if (!project) return fail(project.error());
  const std::string target = resolve_local_path(worktree_path);
  if (target.empty()) return fail("empty worktree path");
  if (target.front() == '-') return fail("invalid worktree path");
  auto entries = list_worktrees_strict(*project);
  if (!entries) return fail(entries.error());
  if (entries->empty()) return fail("no worktrees found");
  auto main = std::find_if(entries->begin(), entries->end(), [](const WorktreeEntry& e) { return e.is_main; });
  if (main != entries->end() && same_worktree_path(main->path, target)) {
    return fail("refusing to remove the main worktree");
  }
  auto hit = std::find_if(entries->begin(), entries->end(),
                          [&](const WorktreeEntry& e) { return same_worktree_path(e.path, target); });
  if (hit == entries->end()) return fail("worktree not registered for this repository");
  Command rm = wt_git(*project, {"worktree", "remove"});
  if (force) rm.args.emplace_back("--force");
  rm.args.push_back(hit->path);
  auto run = run_git(std::move(rm));
  if (!run) return fail(run.error());
  if (!run->status.success()) return fail(git_failure_text(*run, 400, "git worktree remove failed"));
  return Json{{"path", hit->path}, {"forced", force}};
}

Result<std::optional<std::string>> validate_max_age(const std::optional<std::string>& raw) {
  const std::string age(trim_unicode(raw.value_or("")));
  if (age.empty()) return std::optional<std::string>();
  if (age.size() > 64) return fail("max-age too long");
  if (age.front() == '-') return fail("max-age must not start with '-'");
  if (age.find_first_of(std::string_view("\0\n\r ", 4)) != std::string::npos) return fail("invalid max-age");
  const bool ok = std::all_of(age.begin(), age.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
  });
  if (!ok) return fail("max-age may only contain letters, digits, '.' and '_'");
  return std::optional<std::string>(age);
}

Result<std::vector<std::string>> build_prune_args(std::string_view project, bool dry_run, bool force,
                                                  const std::optional<std::string>& max_age) {
  if (project.starts_with('-')) return fail("invalid project path");
  auto age = validate_max_age(max_age);
  if (!age) return fail(age.error());
  std::vector<std::string> args{"-C", std::string(project), "worktree", "prune", "-v"};
  if (dry_run) args.emplace_back("--dry-run");
  std::optional<std::string> expiry = *age;
  if (!expiry && force) expiry = "now";
  if (expiry) {
    args.emplace_back("--expire");
    args.push_back(*expiry);
  }
  return args;
}

size_t count_pruned_lines(std::string_view report) {
  size_t n = 0;
  size_t pos = 0;
  while (pos <= report.size()) {
    size_t end = report.find('\n', pos);
    if (end == std::string_view::npos) end = report.size();
    const std::string line = ascii_lower(trim_unicode(report.substr(pos, end - pos)));
    pos = end + 1;
    if (line.empty()) continue;
    if (line.find("remov") != std::string::npos || line.find("prun") != std::string::npos || line.starts_with("would ")) ++n;
  }
  return n;
}

Result<Json> git_worktree_gc(std::string_view project_path, bool dry_run, bool force,
                             const std::optional<std::string>& max_age) {
  auto project = check_git_project(project_path);
  if (!project) return fail(project.error());
  if (auto a = validate_max_age(max_age); !a) return fail(a.error());
  auto listing = run_git(wt_git(*project, {"worktree", "list", "--porcelain"}));
  if (!listing) return fail(listing.error());
  Json prunable = Json::array();
  if (listing->status.success()) {
    for (const auto& e : parse_worktree_porcelain(utf8_lossy(listing->stdout_bytes))) {
      if (e.prunable) prunable.push_back(e.path);
    }
  }
  auto args = build_prune_args(*project, dry_run, force, max_age);
  if (!args) return fail(args.error());
  Command prune = git_command();
  prune.args = *args;
  auto run = run_git(std::move(prune));
  if (!run) return fail(run.error());
  if (!run->status.success()) return fail(git_failure_text(*run, 400, "git worktree prune failed"));
  std::string report(trim_unicode(utf8_lossy(run->stdout_bytes)));
  const std::string err(trim_unicode(utf8_lossy(run->stderr_bytes)));
  if (!err.empty()) {
    if (!report.empty()) report += '\n';
    report += err;
  }
  size_t count = count_pruned_lines(report);
  if (count == 0) count = prunable.size();
  std::optional<std::string> expiry;
  for (size_t i = 0; i + 1 < args->size(); ++i) {
    if ((*args)[i] == "--expire") expiry = (*args)[i + 1];
  }
  return Json{{"dryRun", dry_run},
              {"forced", force},
              {"maxAge", json_or_null(expiry)},
              {"output", utf8_first_chars(report, kGcMaxOutputChars)},
              {"prunable", prunable},
              {"prunedCount", count}};
}

std::vector<NameStatusEntry> parse_name_status(std::string_view raw) {
  std::vector<NameStatusEntry> out;
  for (std::string_view line : text_lines(raw)) {
    if (trim_unicode(line).empty()) continue;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    std::vector<std::string_view> fields;
    size_t pos = 0;
    for (;;) {
      const size_t tab = line.find('\t', pos);
      fields.push_back(line.substr(pos, tab == std::string_view::npos ? std::string_view::npos : tab - pos));
      if (tab == std::string_view::npos) break;
      pos = tab + 1;
    }
    if (fields.size() < 2) continue;
    NameStatusEntry e;
    e.status = std::string(trim_unicode(fields[0]));
    if (e.status.empty()) continue;
    if (fields.size() == 2) {
      e.path = slashes_forward(std::string(trim_unicode(fields[1])));
      if (e.path.empty()) continue;
    } else {
      const std::string old_text = slashes_forward(std::string(trim_unicode(fields[1])));
      const std::string new_text = slashes_forward(std::string(trim_unicode(fields[2])));
      if (old_text.empty() && new_text.empty()) continue;
      e.path = new_text.empty() ? old_text : new_text;
      if (!old_text.empty()) e.old_path = old_text;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<std::string> git_common_dir(std::string_view worktree) {
  auto run = run_git(wt_git(worktree, {"rev-parse", "--git-common-dir"}));
  const std::string out = git_trimmed_stdout(run);
  if (out.empty()) return std::nullopt;
  fs::path p = out.starts_with('/') ? fs::path(out) : fs::path(std::string(worktree)) / out;
  std::error_code ec;
  fs::path canon = fs::canonical(p, ec);
  if (!ec) p = canon;
  return resolve_local_path(path_text(p));
}

std::optional<std::string> git_verify_ref(std::string_view worktree, std::string_view ref) {
  Command cmd = wt_git(worktree, {"rev-parse", "--verify"});
  cmd.args.emplace_back(ref);
  const std::string out = git_trimmed_stdout(run_git(std::move(cmd)));
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> resolve_compare_ref(std::string_view worktree, const std::optional<std::string>& branch) {
  const std::string b(trim_unicode(branch.value_or("")));
  if (ref_text_ok(b) && b.find("..") == std::string::npos && git_verify_ref(worktree, b)) return b;
  return git_verify_ref(worktree, "HEAD");
}

Result<Json> git_worktree_compare(std::string_view base_path, std::string_view other_path,
                                  const std::optional<std::string>& base_branch,
                                  const std::optional<std::string>& other_branch) {
  const std::string base = resolve_local_path(base_path);
  const std::string other = resolve_local_path(other_path);
  if (base.empty() || other.empty()) return unavailable_compare("missing_path", base, other);
  if (same_worktree_path(base, other)) return unavailable_compare("same_path", base, other);
  if (base.front() == '-' || other.front() == '-') return unavailable_compare("invalid path", base, other);
  if (!wt_is_dir(base) || !wt_is_dir(other)) return unavailable_compare("missing_path", base, other);
  for (const std::string* side : {&base, &other}) {
    if (auto s = ensure_git_work_tree(*side); !s) return unavailable_compare(s.error(), base, other);
  }
  const auto base_common = git_common_dir(base);
  const auto other_common = git_common_dir(other);
  if (!base_common || !other_common) return unavailable_compare("not a git repository", base, other);
  if (!same_worktree_path(*base_common, *other_common)) return unavailable_compare("not same repository", base, other);
  const auto base_ref = resolve_compare_ref(base, base_branch);
  const auto other_ref = resolve_compare_ref(other, other_branch);
  if (!base_ref || !other_ref) return unavailable_compare("could not resolve refs", base, other);
  Command diff = wt_git(base, {"diff", "--name-status"});
  diff.args.push_back(fmt::format("{}...{}", *base_ref, *other_ref));
  auto run = run_git(std::move(diff));
  if (!run) return fail(run.error());
  if (!run->status.success()) {
    return unavailable_compare(git_failure_text(*run, 400, "git diff failed"), base, other, base_ref, other_ref);
  }
  const std::string raw = utf8_lossy(run->stdout_bytes);
  const auto parsed = parse_name_status(raw);
  Json entries = Json::array();
  for (size_t i = 0; i < parsed.size() && i < kCompareMaxEntries; ++i) entries.push_back(name_status_json(parsed[i]));
  return Json{{"available", true},
              {"entries", entries},
              {"raw", utf8_first_chars(raw, kCompareMaxRawChars)},
              {"reason", nullptr},
              {"base", base},
              {"other", other},
              {"baseRef", *base_ref},
              {"otherRef", *other_ref},
              {"truncated", parsed.size() > kCompareMaxEntries},
              {"total", parsed.size()}};
}

}  // namespace morvet
