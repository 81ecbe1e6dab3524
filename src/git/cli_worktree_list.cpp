// The agent CLI's worktree list: its JSON and table readers, display names and the list command.
#include "git/cli_worktree_list.hpp"

#include <filesystem>

#include "core/json_strict.hpp"
#include "core/text_util.hpp"
#include "git/cli_worktrees.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// Turns what the CLI prints for its worktree list into one JSON answer. `cli_worktrees_list` asks
// for JSON first and, when that gives no usable list, usually runs the command again without the
// flag and reads the plain table. Both readers fill `CliWorktreeEntry` values, pass each through
// `complete_entry` for the derived fields, and stop once 200 entries are kept. Nothing is stored
// between calls: the runner and the home folder come in as arguments.
constexpr size_t kMaxCliWorktrees = 200;

// The error-code overload turns a missing or unreadable path into false instead of an exception.
// `status` follows symbolic links, so a link to a folder counts as one.
bool is_dir_path(const std::string& p) {
  if (p.empty()) return false;
  std::error_code ec;
  return fs::is_directory(fs::status(fs::path(p), ec));
}

// Call it after `id` and `path` are set. The id falls back to the path first, because the display
// name uses the id as its label.
void complete_entry(CliWorktreeEntry& e) {
  if (e.id.empty()) e.id = e.path;
  e.name = worktree_display_name(e.id, e.path);
  e.path_ok = is_dir_path(e.path);
}

// Key order is priority. A value that is absent, not a string or blank passes the turn to the next
// key: {"id": 7, "worktree_id": "w1"} gives "w1".
std::optional<std::string> first_text_of(const Json& item, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = item.find(k);
    if (it == item.end() || !it->is_string()) continue;
    std::string v(trim_unicode(it->get_ref<const std::string&>()));
    if (!v.empty()) return v;
  }
  return std::nullopt;
}

// A token with a slash passes without a look at its other characters; one without may hold only
// ASCII letters, digits, '-', '.' and '_'. So "feature/é" passes and "fix#2" doesn't.
bool branch_token_ok(std::string_view t) {
  if (t == "HEAD" || t.find('/') != std::string_view::npos) return true;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return !t.empty();
}

// The returned views point into `s`, whose text must outlive them. Runs of blanks give no empty
// tokens.
std::vector<std::string_view> split_blanks(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

Json list_answer(bool available, Json worktrees, std::optional<std::string> reason, bool cli_found, const char* source) {
  Json r = {{"available", available}, {"worktrees", std::move(worktrees)}};
  if (reason) r["reason"] = *reason;
  r["cliFound"] = cli_found;
  r["source"] = source;
  return r;
}

Json entries_json(const std::vector<CliWorktreeEntry>& list) {
  Json a = Json::array();
  for (const auto& e : list) a.push_back(cli_worktree_entry_json(e));
  return a;
}

}  // namespace

// Optional fields that are unset are left out, not written as null; `id`, `name`, `path` and
// `pathOk` are in each entry.
Json cli_worktree_entry_json(const CliWorktreeEntry& e) {
  Json j = {{"id", e.id}, {"name", e.name}, {"path", e.path}};
  if (e.branch) j["branch"] = *e.branch;
  if (e.status) j["status"] = *e.status;
  if (e.kind) j["kind"] = *e.kind;
  if (e.repo_name) j["repoName"] = *e.repo_name;
  if (e.source_repo) j["sourceRepo"] = *e.source_repo;
  j["pathOk"] = e.path_ok;
  if (e.head) j["head"] = *e.head;
  return j;
}

// Takes "ago", or digits directly followed by a unit: "3d" and "15mins" match, while a bare "d" or
// "12" doesn't.
bool is_time_token(std::string_view token) {
  const std::string t = ascii_lower(token);
  if (t == "ago") return true;
  size_t i = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  if (i == 0) return false;
  const std::string_view unit = std::string_view(t).substr(i);
  for (std::string_view u : {"d", "h", "m", "s", "w", "y", "mo", "hr", "min", "hrs", "mins"}) {
    if (unit == u) return true;
  }
  return false;
}

// Prefers the last part of the path, so "C:\work\app\" gives "app". A path that is empty, "/", or
// ends in ".", ".." or invalid UTF-8 falls back to the label, and a blank label to "worktree".
std::string worktree_display_name(std::string_view label, std::string_view path) {
  std::string p(trim_unicode(path));
  for (auto& c : p) {
    if (c == '\\') c = '/';
  }
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (!p.empty() && p != "/") {
    const size_t slash = p.rfind('/');
    const std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
    const std::string_view name = trim_unicode(last);
    if (is_valid_utf8(last) && !name.empty() && name != "." && name != "..") return std::string(name);
  }
  const std::string_view l = trim_unicode(label);
  if (l.empty()) return "worktree";
  if (l.size() <= 48) return std::string(l);
  return utf8_first_chars(l, 40) + "…";
}

// Text ahead of the first bracket is skipped, so a notice line before the JSON does no harm. An
// empty list is a real answer (JSON was read, no usable entry), distinct from the empty optional.
Result<std::optional<std::vector<CliWorktreeEntry>>> parse_cli_worktree_json(std::string_view text, std::string_view home) {
  const size_t start = text.find_first_of("{[");
  if (start == std::string_view::npos) return std::optional<std::vector<CliWorktreeEntry>>();
  auto parsed = parse_json(text.substr(start));
  if (!parsed) return fail("invalid cli worktree list JSON: " + parsed.error());
  // These pointers refer into `parsed`, which must stay alive and unchanged until the loop below
  // ends.
  std::vector<const Json*> items;
  if (parsed->is_array()) {
    for (const auto& e : *parsed) items.push_back(&e);
  } else if (parsed->is_object()) {
    const Json* list = nullptr;
    for (const char* k : {"worktrees", "items", "entries"}) {
      if (auto it = parsed->find(k); it != parsed->end()) {
        list = &*it;
        break;
      }
    }
    if (list && list->is_array()) {
      for (const auto& e : *list) items.push_back(&e);
    } else {
      // An object without a list counts as a single entry. If it has neither id nor path, as in
      // {"error": "x"}, the loop below drops it and the list comes out empty.
      items.push_back(&*parsed);
    }
  }
  std::vector<CliWorktreeEntry> out;
  for (const Json* item : items) {
    if (out.size() >= kMaxCliWorktrees) break;
    if (!item->is_object()) continue;
    CliWorktreeEntry e;
    e.id = first_text_of(*item, {"id", "worktree_id", "worktreeId"}).value_or("");
    if (auto p = first_text_of(*item, {"path", "worktree_path", "worktreePath", "dir"})) e.path = normalize_cli_path(*p, home);
    // One of the two is enough: a missing id is filled from the path, and an entry without a path
    // gets `path_ok` false.
    if (e.id.empty() && e.path.empty()) continue;
    e.branch = first_text_of(*item, {"git_ref", "gitRef", "branch", "ref", "worktree_ref", "worktreeRef"});
    e.status = first_text_of(*item, {"status", "state"});
    e.kind = first_text_of(*item, {"kind", "type", "worktree_type", "worktreeType"});
    e.repo_name = first_text_of(*item, {"repo_name", "repoName", "repo"});
    if (auto s = first_text_of(*item, {"source_repo", "sourceRepo", "source"})) e.source_repo = normalize_cli_path(*s, home);
    if (auto h = first_text_of(*item, {"head_commit", "headCommit", "head", "commit"})) {
      e.head = h->size() >= 13 ? utf8_first_chars(*h, 12) : *h;
    }
    complete_entry(e);
    out.push_back(std::move(e));
  }
  return std::optional<std::vector<CliWorktreeEntry>>(std::move(out));
}

// Reads each row from its right end: path, then age, then branch, with id and kind taken from the
// left. "wt1 linked feature/x 3d ago ~/code/app" gives path ~/code/app, drops "ago" and "3d", and
// leaves id wt1, kind linked and branch feature/x.
std::vector<CliWorktreeEntry> parse_cli_worktree_table(std::string_view text, std::string_view home) {
  std::vector<CliWorktreeEntry> out;
  for (std::string_view raw : text_lines(text)) {
    if (out.size() >= kMaxCliWorktrees) break;
    const std::string_view line = trim_unicode(raw);
    const std::string lower = ascii_lower(line);
    if (lower == "id" || lower.starts_with("id ") ||
        (lower.find(" type ") != std::string::npos && lower.find(" path") != std::string::npos))
      continue;
    // Skips count lines such as "3 worktrees", which start with a digit and hold no entry.
    if (lower.find("worktree") != std::string::npos &&
        (lower.find(" subagent") != std::string::npos || lower.ends_with("worktrees") ||
         lower.find(" worktrees ") != std::string::npos) &&
        !line.empty() && line[0] >= '0' && line[0] <= '9')
      continue;
    std::optional<size_t> path_start;
    // Tries each blank from the right until the rest of the line looks like a path. This keeps
    // paths with spaces whole: in "wt1 /home/me/my app" the piece "app" fails and "/home/me/my
    // app" matches.
    for (size_t i = line.size(); i-- > 0;) {
      if (line[i] != ' ' && line[i] != '\t') continue;
      if (is_path_like(trim_unicode(line.substr(i + 1)))) {
        path_start = i + 1;
        break;
      }
    }
    if (!path_start) {
      if (!is_path_like(line)) continue;
      path_start = 0;
    }
    CliWorktreeEntry e;
    e.path = normalize_cli_path(line.substr(*path_start), home);
    if (e.path.empty()) continue;
    auto tokens = split_blanks(line.substr(0, *path_start));
    if (tokens.empty()) continue;
    while (!tokens.empty() && is_time_token(tokens.back())) tokens.pop_back();
    // When the tokens were all ages, the id stays empty and `complete_entry` uses the path for it.
    if (!tokens.empty()) {
      e.id = std::string(tokens[0]);
      if (tokens.size() >= 2) e.kind = std::string(tokens[1]);
      // Ellipses and repeats of the id or kind are passed over. The first other token from the
      // right is the sole candidate: if it fails the check, the entry has no branch.
      for (size_t i = tokens.size(); i-- > 0;) {
        const std::string_view t = tokens[i];
        if (t == "…" || t == "..." || t.ends_with("…") || t == e.id || (e.kind && t == *e.kind)) continue;
        if (branch_token_ok(t)) e.branch = std::string(t);
        break;
      }
    }
    complete_entry(e);
    out.push_back(std::move(e));
  }
  return out;
}

Json cli_worktrees_list(bool all, const std::optional<std::string>& repo, const CliCaptured& run, std::string_view home) {
  std::string filter = repo ? std::string(trim_unicode(*repo)) : std::string();
  // A leading '-' could pass for an option, and a NUL can't be carried inside a process argument.
  // A blank filter was trimmed to empty and means no filter.
  if (!filter.empty() && (filter.front() == '-' || filter.find('\0') != std::string::npos || filter.size() >= 257)) {
    return list_answer(false, Json::array(), "invalid repo filter", true, "none");
  }
  auto args_for = [&](bool json) {
    std::vector<std::string> a = {"worktree", "list"};
    if (json) a.emplace_back("--json");
    if (all) a.emplace_back("--all");
    if (!filter.empty()) {
      a.emplace_back("--repo");
      a.push_back(filter);
    }
    return a;
  };
  // The runner gave no output at all. `cliFound` turns false only when the message says "not
  // found"; other failures leave it true.
  auto run_failure = [&](const std::string& failure) {
    const bool not_found = ascii_lower(failure).find("not found") != std::string::npos;
    return list_answer(false, Json::array(), utf8_first_chars(failure, 240), !not_found, "none");
  };
  auto failed_run = [&](const CliRunOutput& out) {
    return list_answer(false, Json::array(),
                       out.stderr.empty() ? std::string("morvet worktree list failed") : utf8_first_chars(out.stderr, 240),
                       true, "none");
  };
  auto first = run(args_for(true), kWorktreeListLimitSecs);
  if (!first) return run_failure(first.error());
  const bool flag_rejected = is_cli_flag_unsupported(first->stdout, first->stderr);
  if (!first->stdout.empty()) {
    auto parsed = parse_cli_worktree_json(first->stdout, home);
    // The exit status isn't consulted here: a readable list is the answer even from a failed run,
    // and an empty one doesn't trigger the second run.
    if (parsed && *parsed) return list_answer(true, entries_json(**parsed), std::nullopt, true, "json");
    // A parse error is reported only for output that begins as JSON. Plain text such as "usage:
    // list [--all]" also holds a bracket and fails to parse, but goes on to the table run.
    if (!parsed && first->success && !flag_rejected &&
        (first->stdout.starts_with('[') || first->stdout.starts_with('{'))) {
      return list_answer(false, Json::array(), utf8_first_chars(parsed.error(), 240), true, "none");
    }
  }
  // A failed first run ends here only if it printed something and didn't reject the flag; a silent
  // failure still gets the second run.
  if (!(flag_rejected || first->stdout.empty() || first->success)) return failed_run(*first);
  auto second = run(args_for(false), kWorktreeListLimitSecs);
  if (!second) return run_failure(second.error());
  if (!second->success && second->stdout.empty()) return failed_run(*second);
  return list_answer(true, entries_json(parse_cli_worktree_table(second->stdout, home)), std::nullopt, true, "text");
}

}  // namespace morvet
