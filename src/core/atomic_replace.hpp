// The one atomic replace of a file in a folder held open: a temporary file of its own, written, flushed,
// renamed over the target, the folder flushed; a failure names the step that failed.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace morvet {

// The steps, in their order. The texts are the ones the stores and commands report:
// "write temp" (making or filling the temporary file), "sync temp", "rename into place", "sync folder".
enum class CommitStep { WriteTemp, SyncTemp, Rename, SyncFolder };
std::string_view commit_step_name(CommitStep step);

struct CommitFault {
  CommitStep step = CommitStep::WriteTemp;
  int err = 0;
  // "<step>: <system error text>".
  std::string text() const;
};

struct AtomicReplaceOptions {
  // The new file's bits exactly (set before a byte is written); without, 0666 less the umask.
  std::optional<mode_t> mode;
  // Without `mode`: the bits the temporary file is created with, which the umask narrows (0666).
  mode_t create_mode = 0666;
  // The new file's owner and group, where this process may give them (the owner's alone otherwise, or
  // neither): a file kept in another user's folder stays theirs.
  std::optional<std::pair<uid_t, gid_t>> owner;
  // The temporary file is ".<name>.<temp_tag>-<mark>-<pid>-<n>" (see core/dead_temporaries: the mark
  // tells this home's temporaries from any other writer's, and a note of each one lets the start after
  // a kill remove what the killed write left, wherever it lies); when it is taken, "-1", "-2", ... follow.
  // At this process's first write of the file, the marked ones dead writers left beside it go first, those
  // their notes prove theirs.
  std::string temp_tag = "tmp";
  // Flush the file before the rename and the folder after it. Without, a power cut soon after can
  // leave the name on an empty file. A flush the file system does not offer (EINVAL, ENOTSUP) is no
  // failure; any other failed flush is.
  bool sync = true;
  // Called before the rename with the replaced file's status when it has names besides the target (a
  // hard link made to it elsewhere) and besides `own_link`, a name the caller keeps of its own. The
  // other names keep the old bytes; for a private file the caller notes its identity so that no reader
  // serves them. An errno it returns fails the replace before anything changed.
  std::function<int(const struct statx& replaced)> other_names_kept;
  std::string own_link;
};

// Replaces `name` (one entry name, never followed as a link) in the folder open as `dir_fd` with what
// `fill` writes to the temporary file's descriptor (0, or the errno of its failure). The temporary
// file is made exclusively (a link planted under its name is refused) and never stays behind.
std::expected<void, CommitFault> atomic_replace(int dir_fd, const std::string& name,
                                                const std::function<int(int fd)>& fill,
                                                const AtomicReplaceOptions& options = {});

// The same with `bytes` as the content.
std::expected<void, CommitFault> atomic_replace_bytes(int dir_fd, const std::string& name, std::string_view bytes,
                                                      const AtomicReplaceOptions& options = {});

// True for an errno of a flush that failed (not one the file system does not offer).
bool flush_failed(int err);

}  // namespace morvet
