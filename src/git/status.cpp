// Git status: porcelain records, kind words and the status command.
#include "git/status.hpp"

#include <filesystem>

#include "core/text_util.hpp"
#include "files/local_path.hpp"
#include "git/runner.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// Runs git status for a project folder and turns its NUL-separated records into JSON.
// checked_git_project resolves and checks the folder, parse_status_records splits the output, and
// each record then passes through the kind, path-joining and file-name helpers into one file
// entry. Failed checks and a failing git status come back as a normal result with a reason, and
// available turns true only once the list is built.
const char* status_letter_word(char c) {
  switch (c) {
    case 'A': return "added";
    case 'C': return "copied";
    case 'D': return "deleted";
    case 'M': return "modified";
    case 'R': return "renamed";
    case 'T': return "typechange";
    default: return nullptr;
  }
}

std::string status_path_normalize(std::string_view raw) {
  std::string s(trim_unicode(raw));
  for (auto& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

}  // namespace

std::vector<StatusRecord> parse_status_records(std::string_view output,
                                               const std::function<std::string(std::string_view)>& normalize) {
  std::vector<StatusRecord> out;
  size_t pos = 0;
  auto next_field = [&](std::string_view& field) {
    if (pos >= output.size()) return false;
    size_t end = output.find('\0', pos);
    if (end == std::string_view::npos) end = output.size();
    field = output.substr(pos, end - pos);
    // Steps over the NUL. When the last field has none, pos lands one past the end, and the >=
    // test above stops the next call.
    pos = end + 1;
    return true;
  };
  std::string_view field;
  while (next_field(field)) {
    if (field.empty()) break;
    std::string text = utf8_lossy(field);
    if (text.size() < 3) continue;
    StatusRecord rec;
    rec.x = text[0];
    rec.y = text[1];
    // Porcelain v1 puts a space after the two letters: " M src/a.cpp" gives x ' ', y 'M' and, once
    // the blanks are removed, the path src/a.cpp.
    std::string_view raw = std::string_view(text).substr(2);
    while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) raw.remove_prefix(1);
    std::optional<std::string> original;
    // With -z a rename is written as the new path, then the old one in a field of its own: "R
    // new.txt", NUL, "old.txt". The second field must be consumed here, or the next round would
    // read old.txt as a record with the letters o and l.
    if ((rec.x == 'R' || rec.x == 'C' || rec.y == 'R' || rec.y == 'C') && pos < output.size()) {
      std::string_view orig;
      if (next_field(orig)) original = normalize(utf8_lossy(orig));
    }
    rec.path = normalize(raw);
    if (rec.path.empty()) continue;
    rec.original_path = std::move(original);
    out.push_back(std::move(rec));
  }
  return out;
}

std::string git_status_kind(char x, char y) {
  if (x == '?' && y == '?') return "untracked";
  if (x == '!' && y == '!') return "ignored";
  // Conflicts are tested before the letter words, or UD would read as deleted and AA as added.
  if (x == 'U' || y == 'U' || (x == 'A' && y == 'A') || (x == 'D' && y == 'D')) return "conflict";
  // The work-tree letter wins over the index letter: AM is modified, while "A " falls through to x
  // and is added.
  if (const char* w = status_letter_word(y)) return w;
  if (const char* w = status_letter_word(x)) return w;
  if (x == ' ' && y == ' ') return "unknown";
  return "modified";
}

std::string join_repo_path(std::string_view root, std::string_view relative) {
  std::string r(root);
  while (!r.empty() && (r.back() == '/' || r.back() == '\\')) r.pop_back();
  for (auto& c : r) {
    if (c == '\\') c = '/';
  }
  // Leading slashes go so that a single one joins the parts: "C:\work\" and "/src/a.cpp" give
  // C:/work/src/a.cpp.
  size_t i = relative.find_first_not_of('/');
  std::string rel(i == std::string_view::npos ? std::string_view{} : relative.substr(i));
  for (auto& c : rel) {
    if (c == '\\') c = '/';
  }
  if (r.empty()) return rel;
  if (rel.empty()) return r;
  return r + "/" + rel;
}

std::string path_file_name(std::string_view path) {
  std::string s(path);
  for (auto& c : s) {
    if (c == '\\') c = '/';
  }
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

Result<std::string> checked_git_project(std::string_view project_path) {
  std::string folder = resolve_local_path(project_path);
  if (folder.empty()) return fail("empty path");
  std::error_code ec;
  if (!fs::is_directory(fs::path(folder), ec)) return fail("project not a directory");
  // The scope check comes before the git checks, so git reads no repository config of a folder
  // outside the scope.
  if (auto known = ensure_known_project(folder); !known) return fail(known.error());
  if (auto tree = ensure_git_work_tree(folder); !tree) return fail(tree.error());
  return folder;
}

Result<Json> git_status(std::string_view project_path) {
  Json result = {{"available", false}, {"files", Json::array()}, {"branch", nullptr}, {"reason", nullptr}};
  auto folder = checked_git_project(project_path);
  if (!folder) {
    result["reason"] = folder.error();
    return result;
  }
  if (auto branch = git_current_branch(git_command_at(*folder))) result["branch"] = *branch;
  Command status = git_command_at(*folder);
  for (const char* a : {"status", "--porcelain=v1", "--untracked-files=normal", "-z"}) status.args.push_back(a);
  auto run = run_git(std::move(status));
  if (!run) return fail(run.error());
  if (!run->status.success()) {
    result["reason"] = git_error_reason(*run, "git status failed");
    return result;
  }
  Json& files = result["files"];
  for (auto& rec : parse_status_records(run->stdout_bytes, status_path_normalize)) {
    // The list stops at 2000 entries, and the result is still marked available.
    if (files.size() >= kMaxGitFiles) break;
    const std::string x(1, rec.x), y(1, rec.y);
    files.push_back(Json{{"path", rec.path},
                         {"absolutePath", join_repo_path(*folder, rec.path)},
                         {"status", x + y},
                         {"indexStatus", x},
                         {"worktreeStatus", y},
                         {"kind", git_status_kind(rec.x, rec.y)},
                         {"name", path_file_name(rec.path)},
                         {"originalPath", rec.original_path ? Json(*rec.original_path) : Json(nullptr)}});
  }
  result["available"] = true;
  return result;
}

}  // namespace morvet
