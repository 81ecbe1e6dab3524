// Git child processes and the repository checks shared by the git commands.
#include "git/runner.hpp"

#include "core/text_util.hpp"
#include "stores/path_scope.hpp"
#include "stores/projects.hpp"

namespace morvet {

namespace fs = std::filesystem;

// Builds git command lines, runs them with captured or discarded output, and turns the outcome
// into text or an error. The command builders put git's global options first, so callers append
// the subcommand and its arguments before handing the command to run_git or git_succeeds. Trust is
// checked again for each folder command by comparing canonical paths with the stored projects, and
// a folder that can't be resolved counts as untrusted.
bool git_folder_is_trusted(std::string_view folder) {
  std::error_code ec;
  fs::path canon = fs::canonical(fs::path(std::string(folder)), ec);
  if (ec) return false;
  for (const auto& p : load_projects()) {
    if (!p.trusted) continue;
    fs::path root = fs::canonical(fs::path(p.path), ec);
    // A stored project whose folder no longer resolves is passed over; it doesn't end the search.
    if (!ec && path_under_root(canon, root)) return true;
  }
  return false;
}

Command git_command() {
  Command cmd("git");
  ensure_child_home_env(cmd);
  return cmd;
}

Command git_command_in(std::string_view folder) {
  Command cmd = git_command();
  cmd.args = {"-C", std::string(folder), "-c", "core.quotepath=false"};
  if (!git_folder_is_trusted(folder)) {
    cmd.args.push_back("-c");
    cmd.args.push_back("core.fsmonitor=false");
  }
  return cmd;
}

Command git_command_at(std::string_view folder) {
  Command cmd = git_command();
  cmd.args = {"-C", std::string(folder)};
  if (!git_folder_is_trusted(folder)) {
    cmd.args.push_back("-c");
    cmd.args.push_back("core.fsmonitor=false");
  }
  return cmd;
}

Result<ProcessOutput> run_git(Command cmd) {
  cmd.stdin_mode = Stdio::Null;
  cmd.stdout_mode = Stdio::Pipe;
  cmd.stderr_mode = Stdio::Pipe;
  return run_process(cmd, std::nullopt);
}

bool git_succeeds(Command cmd) {
  cmd.stdin_mode = Stdio::Null;
  cmd.stdout_mode = Stdio::Null;
  cmd.stderr_mode = Stdio::Null;
  auto child = spawn(cmd);
  if (!child) return false;
  auto status = child->wait();
  return status && status->success();
}

Status ensure_git_work_tree(std::string_view folder) {
  // Running git without a folder first tells a missing git apart from a folder that is no
  // repository, as both would fail the second run alike.
  Command version = git_command();
  version.args = {"--version"};
  if (!git_succeeds(std::move(version))) return fail("git not available");
  Command inside = git_command_at(folder);
  inside.args.push_back("rev-parse");
  inside.args.push_back("--is-inside-work-tree");
  // Inside a .git folder git answers "false" with exit status 0, so the text is compared and not
  // just the status.
  if (git_trimmed_stdout(run_git(std::move(inside))) != "true") return fail("not a git repository");
  return {};
}

Status ensure_known_project(const fs::path& folder) {
  std::error_code ec;
  fs::path canon = fs::canonical(folder, ec);
  if (ec || !path_in_scope(canon)) return fail("project root is not a trusted project");
  return {};
}

std::string git_trimmed_stdout(const Result<ProcessOutput>& run) {
  if (!run || !run->status.success()) return {};
  return std::string(trim_unicode(utf8_lossy(run->stdout_bytes)));
}

std::string git_error_reason(const ProcessOutput& out, std::string_view fallback) {
  std::string err(trim_unicode(utf8_lossy(out.stderr_bytes)));
  if (err.empty()) return std::string(fallback);
  return utf8_first_chars(err, 200);
}

std::optional<std::string> git_current_branch(Command base) {
  base.args.push_back("rev-parse");
  base.args.push_back("--abbrev-ref");
  base.args.push_back("HEAD");
  std::string branch = git_trimmed_stdout(run_git(std::move(base)));
  // A detached HEAD is answered with the word HEAD itself; an unborn branch makes the run fail,
  // which arrives here as empty text.
  if (branch.empty() || branch == "HEAD") return std::nullopt;
  return branch;
}

}  // namespace morvet
