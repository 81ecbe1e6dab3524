// Git's own worktree list and revealing a path in the file manager.
#include "git/worktrees.hpp"

#include <filesystem>

#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "files/local_path.hpp"
#include "git/runner.hpp"
#include "platform/opener.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// Lists a repository's worktrees and shows a path in the file manager. git_worktrees_list resolves
// the folder, checks it with ensure_git_work_tree, runs git, and passes the decoded output through
// parse_worktree_porcelain and worktree_entry_json into the result. It starts from an answer
// marked unavailable and fills in a reason at a failed step, so the keys stay the same whether or
// not the listing worked.
std::string_view rest_after(std::string_view line, std::string_view prefix) { return trim_unicode(line.substr(prefix.size())); }

}  // namespace

std::vector<WorktreeEntry> parse_worktree_porcelain(std::string_view raw) {
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // CRLF becomes LF first, since blocks are found by two newlines in a row; a lone \r is kept.
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text += raw[i];
  }
  std::vector<WorktreeEntry> out;
  if (trim_unicode(text).empty()) return out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find("\n\n", pos);
    // With no blank line left, end is the text size and pos then becomes size + 2, which ends the
    // loop.
    if (end == std::string::npos) end = text.size();
    const std::string_view block = trim_unicode(std::string_view(text).substr(pos, end - pos));
    pos = end + 2;
    if (block.empty()) continue;
    WorktreeEntry e;
    for (std::string_view line : text_lines(block)) {
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
      if (line.empty()) continue;
      if (line.starts_with("worktree ")) {
        // "worktree C:\repo\" becomes C:/repo, while a path of just "/" keeps its slash.
        std::string p(rest_after(line, "worktree "));
        for (auto& c : p) {
          if (c == '\\') c = '/';
        }
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        e.path = std::move(p);
      } else if (line.starts_with("HEAD ")) {
        const auto h = rest_after(line, "HEAD ");
        e.head = h.empty() ? std::nullopt : std::optional<std::string>(h);
      } else if (line.starts_with("branch ")) {
        std::string_view b = rest_after(line, "branch ");
        // Eleven is the length of "refs/heads/": refs/heads/feature/x gives feature/x, and any
        // other ref keeps its full name.
        if (b.starts_with("refs/heads/")) b.remove_prefix(11);
        e.branch = rest_after(line, "branch ").empty() ? std::nullopt : std::optional<std::string>(b);
      } else if (line == "detached") {
        e.detached = true;
      } else if (line.starts_with("locked")) {
        // Git may put a reason after the word, so only the beginning of the line is compared.
        e.locked = true;
      } else if (line.starts_with("prunable")) {
        e.prunable = true;
      }
    }
    // A block without a worktree line is dropped here, so it can't take the main place given to
    // the first entry kept.
    if (e.path.empty()) continue;
    // Done after all lines are read, so the order of "branch" and "detached" within a block
    // doesn't matter.
    if (e.detached) e.branch.reset();
    out.push_back(std::move(e));
  }
  if (!out.empty()) out.front().is_main = true;
  return out;
}

Json worktree_entry_json(const WorktreeEntry& e) {
  return Json{{"path", e.path},          {"head", json_or_null(e.head)},   {"branch", json_or_null(e.branch)},
              {"detached", e.detached},  {"isMain", e.is_main},            {"locked", e.locked},
              {"prunable", e.prunable}};
}

Result<Json> git_worktrees_list(std::string_view project_path) {
  std::string zivo_home = utf8_lossy((user_home_dir() / ".zivo").string());
  for (auto& c : zivo_home) {
    if (c == '\\') c = '/';
  }
  // cliZivoHome is filled before the checks, so answers with a reason carry it too.
  Json r = {{"available", false}, {"worktrees", Json::array()}, {"reason", nullptr},
            {"cliZivoHome", resolve_local_path(zivo_home)}};
  const std::string folder = resolve_local_path(project_path);
  if (folder.empty()) {
    r["reason"] = "empty path";
    return r;
  }
  std::error_code ec;
  if (!fs::is_directory(fs::status(fs::path(folder), ec))) {
    r["reason"] = "project not a directory";
    return r;
  }
  if (auto tree = ensure_git_work_tree(folder); !tree) {
    r["reason"] = tree.error();
    return r;
  }
  Command cmd = git_command_at(folder);
  for (const char* a : {"worktree", "list", "--porcelain"}) cmd.args.push_back(a);
  auto run = run_git(std::move(cmd));
  if (!run) return fail(run.error());
  if (!run->status.success()) {
    r["reason"] = git_error_reason(*run, "git worktree list failed");
    return r;
  }
  for (const auto& e : parse_worktree_porcelain(utf8_lossy(run->stdout_bytes))) r["worktrees"].push_back(worktree_entry_json(e));
  r["available"] = true;
  return r;
}

Status reveal_path(std::string_view path) {
  const std::string resolved = resolve_local_path(path);
  if (resolved.empty()) return fail("empty path");
  return reveal_in_finder(resolved);
}

}  // namespace morvet
