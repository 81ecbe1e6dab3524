// The one atomic replace of a file in a folder held open: a temporary file of its own, written, flushed,
// renamed over the target, the folder flushed; a failure names the step that failed.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/file_identity.hpp"

namespace morvet {

// The steps, in their order. The texts are the ones the stores and commands report:
// "write temp" (making or filling the temporary file), "sync temp", "rename into place", "sync folder"; of a
// change in place (commit_in_place) "write" and "sync" of the file itself.
enum class CommitStep { WriteTemp, SyncTemp, Rename, SyncFolder, WriteInPlace, SyncInPlace };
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
  // The temporary file's descriptor is open for reading too (a fill that reads back what it wrote).
  bool readable = false;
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

// A change of a file in place: the file `name` names is still the one `file` identifies, of `old_size`
// bytes, and from `offset` on it becomes what the fill writes, `size` bytes in all.
struct InPlaceChange {
  FileIdentity file;
  uint64_t old_size = 0;
  uint64_t offset = 0, size = 0;
};

// "<name>.redo": the record of the last change made in place to `name`.
std::string in_place_record_name(const std::string& name);

// What a change in place writes: `produce` hands the new end's parts, in order, to the sink it gets (a part
// need only live until the sink returns) and returns the sink's first failure, 0 when all went out. It may be
// called twice, and hands the same bytes each time.
using InPlaceSink = std::function<int(std::span<const std::string_view>)>;
using InPlaceProduce = std::function<int(const InPlaceSink&)>;

// Changes `name` in place as a commit: a record of the change is first committed as "<name>.redo" (by
// atomic_replace, always flushed with its name, and after the change of the record it replaces), then the
// file is changed, so that a write cut short by a kill or a power cut is finished, or taken back, from the
// record at the next look (finish_in_place_change) instead of leaving the file torn. The record holds the new
// end whole; or, for a change that appends a megabyte or more, the bytes it writes over as they were and as
// they become, and the hash of what it appends: a cut that did not keep all that is appended is taken back. With
// `options.sync` the file is flushed after the change and the record dropped. False, nothing written, where
// the file is not the one `change` names, has other names (a hard link the user made keeps its bytes), the
// change starts at the file's start, writes no new end or would make it larger than a store's cap, the file
// system cannot reserve the new end, or something other than a record this process wrote stands at the
// record's name (a refused one left there may be the user's); a fault once the file may have changed.
std::expected<bool, CommitFault> commit_in_place(int dir_fd, const std::string& name, const InPlaceChange& change,
                                                 const InPlaceProduce& produce,
                                                 const AtomicReplaceOptions& options = {});

// Removes the record of a change in place beside `name` (the file is about to be replaced whole, or is
// gone), the file flushed first so that the copy the record stood for outlives it.
void drop_in_place_record(int dir_fd, const std::string& name);

// Finishes (or, a long change not all appended, takes back) the change in place the record beside `name`
// holds when the record is whole and of the file in place (its device, inode and the bytes before the
// change); true when the file was written. The record is opened without blocking and judged on its
// descriptor, and against the file, before its new end is read: one that is not a regular file, is larger
// than a change of a store can be, is not whole, or is of another file or version of it, is set aside as
// "<name>.redo.rejected-<stamp>" (logged) and the file left as it stands; where it cannot be moved it is left
// at its name, logged once, and not judged again, dropped nor written over while it stands as it was. Only
// under the lock of every writer of `name`.
bool finish_in_place_change(int dir_fd, const std::string& name);

// True for an errno of a flush that failed (not one the file system does not offer).
bool flush_failed(int err);

}  // namespace morvet
