// Git child processes: the prepared commands, captured runs and the work-tree check.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "core/process.hpp"
#include "core/result.hpp"

namespace morvet {

// `git` from the workbench's PATH, HOME ensured, no arguments yet.
Command git_command();
// git_command() with "-C", the folder, "-c", "core.quotepath=false".
Command git_command_in(std::string_view folder);
// git_command() with "-C", the folder, and for a folder outside every trusted project also
// "-c", "core.fsmonitor=false", so an untrusted repository's config cannot start a program of its choosing.
Command git_command_at(std::string_view folder);

// The folder lies inside a project the user trusts (both canonicalised).
bool git_folder_is_trusted(std::string_view folder);

// A captured run without a time limit; a failure to start is the system's error text.
Result<ProcessOutput> run_git(Command cmd);
// Only the exit status; output to the null device. False when git can't be started.
bool git_succeeds(Command cmd);

// "git not available" or "not a git repository", else success.
Status ensure_git_work_tree(std::string_view folder);

// The folder must lie inside the path scope (a trusted project, the temporary folder, ...), so that "/"
// or another outside folder does not open the whole disk: "project root is not a trusted project".
Status ensure_known_project(const std::filesystem::path& folder);

// Decoded (lossy UTF-8) and trimmed standard output of a successful run, empty otherwise.
std::string git_trimmed_stdout(const Result<ProcessOutput>& run);
// The first 200 characters of the trimmed standard error, or `fallback` when that is empty.
std::string git_error_reason(const ProcessOutput& out, std::string_view fallback);

// The current branch of the folder, nothing when detached, unborn or failing.
std::optional<std::string> git_current_branch(Command base);

}  // namespace morvet
