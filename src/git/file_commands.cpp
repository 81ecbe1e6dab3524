// File diff, file at HEAD, discard, delete and the patched-file write.
#include "git/file_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/atomic_replace.hpp"
#include "core/file_io.hpp"
#include "core/open_inside.hpp"
#include "core/scoped_fd.hpp"
#include "core/text_util.hpp"
#include "git/project_file.hpp"
#include "git/runner.hpp"
#include "stores/path_scope.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// Serves single-file requests and reports the outcome as a JSON object whose "reason" explains a
// refusal. Each command resolves the given path against the project before it touches anything,
// then fills in the object step by step. Diff, show and restore run git on the project-relative
// path. Removing and writing instead open the parent folder once and act on the entry name through
// that descriptor, so the check and the change hit the same folder even if the path is renamed in
// between.
constexpr size_t kMaxShownChars = 400000;
// Only this many leading bytes are searched for a NUL; one further in leaves the file treated as
// text.
constexpr size_t kShowBinarySniff = 8192;

Command file_git(const std::string& folder, std::initializer_list<std::string> args) {
  Command cmd = git_command_at(folder);
  for (const auto& a : args) cmd.args.push_back(a);
  return cmd;
}

// body_key is the field that will hold the text, "diff" or "content". The object starts as
// unavailable, so an early return only has to add a reason; rel is empty when the path could not
// be resolved.
Json view_result(const char* body_key, const std::optional<std::string>& rel) {
  return Json{{"available", false}, {body_key, nullptr}, {"relativePath", rel ? Json(*rel) : Json(nullptr)},
              {"reason", nullptr}};
}

Json action_result() {
  return Json{{"ok", false},     {"absolutePath", nullptr}, {"relativePath", nullptr}, {"needsUntrackedConfirm", false},
              {"reason", nullptr}, {"action", "none"}};
}

void set_paths(Json& r, const ProjectFilePath& f) {
  r["absolutePath"] = path_text(f.absolute);
  r["relativePath"] = f.relative;
}

// Works on the object handed in, so paths and needsUntrackedConfirm set earlier stay in the
// answer.
Json refused(Json r, std::string reason) {
  r["ok"] = false;
  r["action"] = "none";
  r["reason"] = std::move(reason);
  return r;
}

Json done(Json r, const char* action) {
  r["ok"] = true;
  r["action"] = action;
  r["reason"] = nullptr;
  return r;
}

// The folder that holds `f`, entered below its project root by descriptor: links on the way are followed
// only while they stay inside the project (folders are made as needed when `make_dirs`), so a folder
// swapped for a link to the outside after the path was checked is refused.
std::expected<ScopedFd, int> open_parent_below(const ProjectFilePath& f, bool make_dirs) {
  auto root = open_folder(f.root);
  if (!root) return std::unexpected(root.error());
  InsideOpen how;
  how.flags = O_RDONLY | O_DIRECTORY;
  how.links = InsideLinks::Inside;
  how.make_dirs = make_dirs;
  how.root = f.root;
  auto opened = open_inside(root->fd, fs::path(f.relative).parent_path(), how);
  if (!opened) return std::unexpected(opened.error());
  // Ownership of the descriptor passes to the caller; it stays usable whatever happens to the one
  // for the root.
  return std::move(opened->fd);
}

// The two errors reported as a path leaving the project. Callers must test for them before they
// word any other error.
bool escapes(int err) { return err == ELOOP || err == EXDEV; }

// The last path component alone, meant to be used with the descriptor from open_parent_below.
std::string entry_name(const ProjectFilePath& f) { return path_text(fs::path(f.relative).filename()); }

// The entry itself, never what a link names: a link is removed as a link, a folder refused.
Json remove_entry(Json r, const ProjectFilePath& f, const char* dir_reason, const char* error_prefix) {
  auto folder = open_parent_below(f, false);
  if (!folder && escapes(folder.error())) return refused(std::move(r), "path outside project root");
  const std::string name = entry_name(f);
  struct stat st {};
  // The folder test comes first, so fstatat never sees a missing descriptor. Not following links
  // means a link whose target is gone is still found and can be removed.
  if (!folder || ::fstatat(folder->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Nothing was there, so nothing was deleted; saying "deleted" would report a failure as success.
    return refused(std::move(r), "file not found");
  }
  if (S_ISDIR(st.st_mode)) return refused(std::move(r), dir_reason);
  // Sockets, pipes and devices are refused.
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return refused(std::move(r), "not a regular file");
  // Flag 0 asks for a plain unlink and not for a folder removal.
  if (::unlinkat(folder->fd, name.c_str(), 0) != 0)
    return refused(std::move(r), std::string(error_prefix) + errno_text(errno));
  return done(std::move(r), "deleted");
}

}  // namespace

// Tries the diff against HEAD first. An empty answer can mean unchanged or untracked, so the index
// is asked which it is, and an untracked file is shown as added in full. If the first diff fails,
// the comparison with /dev/null is tried directly.
Result<Json> git_file_diff(std::string_view project_path, std::string_view path) {
  auto rel = project_relative_path(project_path, path);
  if (!rel) {
    Json r = view_result("diff", std::nullopt);
    r["reason"] = rel.error();
    return r;
  }
  Json r = view_result("diff", rel->git_path);
  if (auto tree = ensure_git_work_tree(rel->project); !tree) {
    r["reason"] = tree.error();
    return r;
  }
  // Fills the captured r and returns a copy. Bytes are decoded before the text is cut to its
  // limit.
  auto answer = [&](const std::string& bytes) {
    r["available"] = true;
    r["diff"] = utf8_first_chars(utf8_lossy(bytes), kMaxShownChars);
    return r;
  };
  // Looks at the output and not the exit status, because git diff --no-index exits with 1 when the
  // two sides differ.
  auto printed = [](const Result<ProcessOutput>& run) {
    return run && !trim_unicode(utf8_lossy(run->stdout_bytes)).empty();
  };
  auto first = run_git(file_git(rel->project, {"diff", "--no-color", "--no-ext-diff", "HEAD", "--", rel->git_path}));
  if (!first) return fail(first.error());
  if (first->status.success()) {
    if (!trim_unicode(utf8_lossy(first->stdout_bytes)).empty()) return answer(first->stdout_bytes);
    // With --error-unmatch, ls-files fails for a path the index doesn't hold, so success here
    // means a tracked file without changes.
    if (git_succeeds(file_git(rel->project, {"ls-files", "--error-unmatch", "--", rel->git_path}))) {
      r["reason"] = "no diff";
      return r;
    }
    const fs::path absolute = fs::path(rel->project) / rel->git_path;
    std::error_code ec;
    // With the error code overload a missing file gives false instead of an exception, and the
    // answer becomes "no diff".
    if (fs::is_regular_file(absolute, ec)) {
      auto added = run_git(file_git(rel->project, {"diff", "--no-color", "--no-ext-diff", "--no-index", "--",
                                                   "/dev/null", path_text(absolute)}));
      if (printed(added)) return answer(added->stdout_bytes);
    }
    r["reason"] = "no diff";
    return r;
  }
  // Reached, for instance, in a repository without commits, where HEAD names nothing yet.
  auto fallback = run_git(
      file_git(rel->project, {"diff", "--no-color", "--no-ext-diff", "--no-index", "--", "/dev/null", rel->git_path}));
  if (printed(fallback)) return answer(fallback->stdout_bytes);
  // The reason comes from the HEAD diff, not from the fallback.
  r["reason"] = git_error_reason(*first, "git diff failed");
  return r;
}

Result<Json> git_show_file(std::string_view project_path, std::string_view path) {
  auto rel = project_relative_path(project_path, path);
  if (!rel) {
    Json r = view_result("content", std::nullopt);
    r["reason"] = rel.error();
    return r;
  }
  Json r = view_result("content", rel->git_path);
  if (auto tree = ensure_git_work_tree(rel->project); !tree) {
    r["reason"] = tree.error();
    return r;
  }
  // Revision and path form one argument, as in HEAD:src/a.c.
  auto show = run_git(file_git(rel->project, {"show", "HEAD:" + rel->git_path}));
  if (!show) return fail(show.error());
  if (!show->status.success()) {
    r["reason"] = git_error_reason(*show, "not in HEAD");
    return r;
  }
  // substr shortens the range for small output, so an empty committed file passes and comes back
  // as available with empty text.
  if (std::string_view(show->stdout_bytes).substr(0, kShowBinarySniff).find('\0') != std::string_view::npos) {
    r["reason"] = "binary file";
    return r;
  }
  r["available"] = true;
  r["content"] = utf8_first_chars(utf8_lossy(show->stdout_bytes), kMaxShownChars);
  return r;
}

// A tracked file is put back from HEAD; an untracked one has nothing to go back to, so discarding
// it means deleting it, and that needs confirm_untracked.
Result<Json> git_checkout_file(std::string_view project_path, std::string_view path, bool confirm_untracked) {
  Json r = action_result();
  auto file = resolve_project_file(project_path, path);
  if (!file) return refused(std::move(r), file.error());
  set_paths(r, *file);
  const std::string root = path_text(file->root);
  if (auto tree = ensure_git_work_tree(root); !tree) return refused(std::move(r), tree.error());
  const bool tracked = git_succeeds(file_git(root, {"ls-files", "--error-unmatch", "--", file->relative}));
  if (tracked) {
    auto checkout = run_git(file_git(root, {"checkout", "HEAD", "--", file->relative}));
    if (!checkout) return fail(checkout.error());
    if (checkout->status.success()) return done(std::move(r), "restored");
    // Checkout fails for a file that is staged but not in HEAD. Restore also drops paths its
    // source lacks, so it can still succeed there.
    auto restore =
        run_git(file_git(root, {"restore", "--source=HEAD", "--staged", "--worktree", "--", file->relative}));
    // A restore that can't be started counts as a failed one, and the answer then carries
    // checkout's message.
    if (restore && restore->status.success()) return done(std::move(r), "restored");
    return refused(std::move(r), git_error_reason(*checkout, "git checkout failed"));
  }
  if (!confirm_untracked) {
    // The flag lets the caller tell this refusal from others and ask again with confirmation.
    r["needsUntrackedConfirm"] = true;
    return refused(std::move(r), "untracked file requires confirm");
  }
  return remove_entry(std::move(r), *file, "refusing to delete untracked directory", "delete untracked: ");
}

// Doesn't ask git, so tracked and untracked files are treated alike. Confirmation is checked
// before the path is resolved, which leaves both path fields null in that refusal.
Json delete_project_file(std::string_view project_path, std::string_view path, bool confirm) {
  Json r = action_result();
  if (!confirm) {
    r["needsUntrackedConfirm"] = true;
    return refused(std::move(r), "delete requires confirm");
  }
  auto file = resolve_project_file(project_path, path);
  if (!file) return refused(std::move(r), file.error());
  set_paths(r, *file);
  return remove_entry(std::move(r), *file, "refusing to delete directory", "delete: ");
}

// content is the complete new text of the file, not a diff to be applied.
Json apply_file_patch(std::string_view project_path, std::string_view path, std::string_view content) {
  Json r{{"ok", false}, {"absolutePath", nullptr}, {"relativePath", nullptr}, {"reason", nullptr}};
  auto file = resolve_project_file(project_path, path);
  if (!file) {
    r["reason"] = file.error();
    return r;
  }
  r["absolutePath"] = path_text(file->absolute);
  r["relativePath"] = file->relative;
  // Checked before the parent folders are made, so a refused write leaves no new folders behind.
  // Exactly kMaxPatchBytes is still accepted.
  if (content.size() > kMaxPatchBytes) {
    r["reason"] = "content too large (max 2097152 bytes)";
    return r;
  }
  auto folder = open_parent_below(*file, true);
  if (!folder) {
    r["reason"] = escapes(folder.error()) ? std::string("path outside project root")
                                          : "create parent: " + errno_text(folder.error());
    return r;
  }
  // An existing file keeps its permission bits; a link or a new file gets the defaults.
  const std::string name = entry_name(*file);
  std::optional<mode_t> keep_mode;
  struct stat st {};
  if (::fstatat(folder->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100755
    // becomes 0755.
    if (S_ISREG(st.st_mode)) keep_mode = st.st_mode & 07777;
    // A file is never renamed over a folder.
    if (S_ISDIR(st.st_mode)) {
      r["reason"] = "rename into place: " + errno_text(EISDIR);
      return r;
    }
  }
  AtomicReplaceOptions how;
  how.mode = keep_mode;
  // This done is the replace result and hides the helper of the same name inside the if.
  if (auto done = atomic_replace_bytes(folder->fd, name, content, how); !done) {
    r["reason"] = std::string(commit_step_name(done.error().step)) + ": " + errno_text(done.error().err);
    return r;
  }
  // The folder written into becomes a root only while it is still the project's folder of that name: one
  // moved away since (or a name swapped for a link out of the project) teaches the scope nothing.
  ScopeLesson lesson;
  lesson.entry = ScopeEntry::Folder;
  lesson.within = {file->root};
  // Runs only after the write succeeded, and its outcome doesn't change the answer.
  learn_scope(folder->fd, file->root / fs::path(file->relative).parent_path(), lesson);
  r["ok"] = true;
  return r;
}

}  // namespace morvet
