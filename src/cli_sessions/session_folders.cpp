// The agent CLI's own recorded sessions on disk: locating a session folder and deleting one safely.
#include "cli_sessions/session_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/file_io.hpp"
#include "core/folder_names.hpp"
#include "core/form_decode.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/scoped_fd.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

fs::path sessions_root(std::string_view mode) { return agent_home_dir(mode) / "sessions"; }

// Trimmed id, or the id's error text.
Result<std::string> checked_id(std::string_view raw) {
  const std::string id(trim_unicode(raw));
  if (id.empty()) return fail("empty agent_session_id");
  // The id is joined to a path as one component, so separators and ".." are refused. "a.b" passes,
  // "a..b" does not, wherever the two dots stand.
  if (id.find('\0') != std::string::npos || id.find('/') != std::string::npos ||
      id.find('\\') != std::string::npos || id == "." || id.find("..") != std::string::npos) {
    return fail("invalid agent_session_id");
  }
  return id;
}

// Resolves links in the root so that check_dir_against can compare plain paths. It fails when the
// folder does not exist.
Result<fs::path> canonical_root(std::string_view mode) {
  std::error_code ec;
  fs::path root = fs::canonical(sessions_root(mode), ec);
  if (ec) return fail(fmt::format("sessions root not available: {}", ec.message()));
  return root;
}

// The directories named `id` one level inside a folder of the sessions root.
Result<std::vector<fs::path>> dirs_named(const fs::path& root, const std::string& id) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(root, ec), end;
  if (ec) return fail(ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(ec.message());
    if (!is_directory_path(it->path())) continue;
    fs::path candidate = it->path() / id;
    // Collects every match instead of stopping at the first, so that delete_cli_session can tell a
    // single folder from an ambiguous one.
    if (is_directory_path(candidate)) found.push_back(candidate);
  }
  return found;
}

// Judges the folder by where it really is, after links are resolved. With the root /h/sessions and
// the id abc, /h/sessions/p/abc passes. /h/sessions/abc lies one level too high and
// /h/sessions/p/q/abc one too low, so both are refused.
Result<fs::path> check_dir_against(const fs::path& root, const std::string& id, std::string_view dir) {
  // The system calls behind canonical stop at a NUL, so the path checked would not be the whole
  // text given.
  if (dir.find('\0') != std::string_view::npos) return fail("invalid session dir");
  std::error_code ec;
  fs::path canon = fs::canonical(fs::path(std::string(dir)), ec);
  if (ec) return fail(fmt::format("session dir not found: {}", dir));
  if (!is_directory_path(canon)) return fail(fmt::format("not a directory: {}", dir));
  // The last test matters when the root is "/": the parent of "/" is "/" itself, so "/abc" would
  // otherwise count as two levels below.
  const bool two_below = canon.has_parent_path() && canon.parent_path().has_parent_path() &&
                         canon.parent_path().parent_path() == root && canon.parent_path() != root;
  if (!two_below || canon.filename().string() != id) {
    return fail("path not allowed: outside MORVET_HOME/sessions or id mismatch");
  }
  return canon;
}

// Fails if the name is a link or not a directory. The descriptor is closed on exec and does not
// leak into child processes.
int open_dir_nofollow(int parent, const char* name) {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes <root>/<cwd folder>/<id>, each step opened without following links. 0 or an errno.
int remove_session_tree(const fs::path& root, const fs::path& canon) {
  // Counts on canon having passed check_dir_against: the relative path then has exactly two parts,
  // the working folder's name and the id. With fewer, the iterator steps below would run past its
  // end.
  const fs::path rel = canon.lexically_relative(root);
  auto it = rel.begin();
  const std::string cwd_name = it->string();
  const std::string id = std::next(it)->string();
  ScopedFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.fd < 0) return errno;
  // Each level is opened by name inside the descriptor of the one above. A folder replaced by a
  // link since the check makes the open fail instead of leading the removal elsewhere.
  ScopedFd cwd_fd(open_dir_nofollow(root_fd.fd, cwd_name.c_str()));
  if (cwd_fd.fd < 0) return errno;
  ScopedFd session_fd(open_dir_nofollow(cwd_fd.fd, id.c_str()));
  if (session_fd.fd < 0) return errno;
  // unlinkat removes only an empty directory, so the contents go first. An error on the way leaves
  // the folder in place, perhaps partly emptied.
  if (int err = empty_folder_at(session_fd.fd); err != 0) return err;
  return ::unlinkat(cwd_fd.fd, id.c_str(), AT_REMOVEDIR) != 0 ? errno : 0;
}

}  // namespace

std::optional<fs::path> find_cli_session_dir(std::string_view agent_session_id, const std::optional<std::string>& cwd,
                                             std::string_view session_data_mode) {
  // The id becomes a path component: refuse anything that could name another folder.
  if (agent_session_id.empty() || agent_session_id == "." || agent_session_id.find("..") != std::string_view::npos ||
      agent_session_id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return std::nullopt;
  }
  const fs::path root = sessions_root(session_data_mode);
  if (!is_directory_path(root)) return std::nullopt;
  const std::string id(agent_session_id);
  // The working folder is a hint that saves the scan. If it is absent, or its sub-folder lacks the
  // id, the search goes on through the other folders.
  if (cwd && !cwd->empty()) {
    fs::path direct = root / percent_encode_component(*cwd) / id;
    if (is_directory_path(direct)) return direct;
  }
  std::error_code ec;
  fs::directory_iterator it(root, ec), end;
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    if (!is_directory_path(it->path())) continue;
    fs::path candidate = it->path() / id;
    if (is_directory_path(candidate)) return candidate;
  }
  return std::nullopt;
}

// The id is trimmed and checked before the disk is touched, and the folder's last component is
// compared with the trimmed id.
Result<fs::path> check_cli_session_dir(std::string_view agent_session_id, std::string_view dir,
                                       std::string_view session_data_mode) {
  auto id = checked_id(agent_session_id);
  if (!id) return fail(id.error());
  auto root = canonical_root(session_data_mode);
  if (!root) return fail(root.error());
  return check_dir_against(*root, *id, dir);
}

// Settles the id, the root and one target folder, checks that target, and only then removes it. A
// blank dir counts as not given.
Status delete_cli_session(std::string_view agent_session_id, const std::optional<std::string>& dir,
                          std::string_view session_data_mode) {
  auto id = checked_id(agent_session_id);
  if (!id) return fail(id.error());
  auto root = canonical_root(session_data_mode);
  if (!root) return fail(root.error());
  std::string target;
  if (dir && !trim_unicode(*dir).empty()) {
    target = std::string(trim_unicode(*dir));
  } else {
    auto found = dirs_named(*root, *id);
    // A root that cannot be listed gives the same message as an id with no folder.
    if (!found || found->empty()) return fail(fmt::format("CLI session dir not found for {}", *id));
    // With two folders of the same id nothing is removed; the caller has to name one.
    if (found->size() > 1) return fail(fmt::format("ambiguous CLI session dir for {}; pass dir from list", *id));
    target = found->front().string();
  }
  // A folder found by the scan is checked as well: it may have been reached through a link, and
  // its real place then lies outside the root.
  auto canon = check_dir_against(*root, *id, target);
  if (!canon) return fail(canon.error());
  if (int err = remove_session_tree(*root, *canon); err != 0) {
    return fail(fmt::format("delete failed: {}", errno_text(err)));
  }
  if (log_enabled(LogLevel::Info, "session")) {
    log_emit(LogLevel::Info, "session", "deleted on-disk CLI session under MORVET_HOME",
             {{"agent", std::string(agent_session_id)}, {"dir", path_text(*canon)}});
  }
  return {};
}

}  // namespace morvet
