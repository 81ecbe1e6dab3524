// The stores' half of a chat's delete, its note beside the chat's folder, and the start's finishing of the
// deletes a kill cut.
#include "stores/chat_delete.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/atomic_replace.hpp"
#include "core/file_io.hpp"
#include "core/folder_names.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/scoped_fd.hpp"
#include "core/text_util.hpp"
#include "stores/message_journal.hpp"
#include "stores/session_writes.hpp"
#include "stores/sessions_index.hpp"

namespace morvet {

namespace {
constexpr const char* kChatDeleteTarget = "morvet_gui_lib::stores::chat_delete";
constexpr std::string_view kNoteEnd = ".deleting";

// The note of a chat's delete in the sessions folder: ".<id>.deleting". No chat's folder is a regular file,
// so a note never stands for a chat, and a folder of that name is no note.
std::string note_name(std::string_view id) { return fmt::format(".{}{}", id, kNoteEnd); }

// A folder as the note keeps it: another folder made later under the same name is another one, though it
// may get the same inode number back; its birth time tells them apart where the file system keeps one.
struct FolderIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t born_s = 0;
  uint32_t born_ns = 0;
  bool operator==(const FolderIdentity&) const = default;
};

ScopedFd open_sessions_folder() {
  return ScopedFd(::open((app_home_dir() / "sessions").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The chat's folder as it is now: none when the name holds no folder (a link is none).
std::optional<FolderIdentity> chat_folder(int sessions_fd, const std::string& id) {
  struct statx st {};
  if (::statx(sessions_fd, id.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &st) != 0 ||
      !S_ISDIR(st.stx_mode))
    return std::nullopt;
  FolderIdentity folder{makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino};
  if (st.stx_mask & STATX_BTIME) {
    folder.born_s = st.stx_btime.tv_sec;
    folder.born_ns = st.stx_btime.tv_nsec;
  }
  return folder;
}

// Written and flushed before the record goes. A note that cannot be written leaves the delete unnoted: a
// delete must still free a full disk, and what a kill then leaves is no worse than before.
bool write_note(int sessions_fd, const std::string& id, FolderIdentity folder) {
  auto done = atomic_replace_bytes(sessions_fd, note_name(id),
                                   fmt::format("{} {} {} {}\n", folder.dev, folder.ino, folder.born_s, folder.born_ns));
  if (done) return true;
  log::warn(kChatDeleteTarget, "the delete of chat {} goes on unnoted: {}", id, done.error().text());
  return false;
}

void remove_note(int sessions_fd, const std::string& id) {
  if (::unlinkat(sessions_fd, note_name(id).c_str(), 0) != 0 && errno != ENOENT)
    log::warn(kChatDeleteTarget, "the note of chat {}'s delete stays: {}", id, errno_text(errno));
}

// The folder a note names; none for a file that is no note of ours (not a regular file, not our form).
std::optional<FolderIdentity> read_note(int sessions_fd, const std::string& name) {
  ScopedFd fd(::openat(sessions_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 64) return std::nullopt;
  char text[65] = {};
  const ssize_t n = ::read(fd.fd, text, 64);
  if (n <= 0) return std::nullopt;
  FolderIdentity folder;
  char end = 0;
  if (std::sscanf(text, "%" SCNu64 " %" SCNu64 " %" SCNd64 " %" SCNu32 "%c", &folder.dev, &folder.ino, &folder.born_s,
                  &folder.born_ns, &end) != 5 ||
      end != '\n')
    return std::nullopt;
  return folder;
}

// The index written without the chat's records; `found` tells whether one was there.
Status remove_record(const std::string& id, bool& found) {
  return update_sessions_index([&](std::vector<SessionMeta>& records) -> Result<bool> {
    found = std::erase_if(records, [&](const SessionMeta& m) { return m.id == id; }) > 0;
    return true;
  });
}

bool remove_folder(const std::string& id) {
  auto dir = session_dir(id);
  if (!dir) return false;
  std::error_code ec;
  return std::filesystem::remove_all(*dir, ec) > 0;
}

}  // namespace

Status delete_chat_stores(std::string_view session_id, std::chrono::milliseconds writes_bound) {
  const std::string id(session_id);
  // Closed first: a write let through after the record or the folder went would bring them back.
  // A second delete of the chat finds its writes closed already and never opens them again.
  const bool closed_now = close_session_writes(id, writes_bound);
  const bool single_component = is_valid_session_id(id);
  ScopedFd sessions = single_component ? open_sessions_folder() : ScopedFd(-1);
  const std::optional<FolderIdentity> folder = sessions.fd >= 0 ? chat_folder(sessions.fd, id) : std::nullopt;
  const bool noted = folder && write_note(sessions.fd, id, *folder);
  bool found = false;
  if (auto written = remove_record(id, found); !written) {
    if (noted) remove_note(sessions.fd, id);
    if (closed_now) reopen_session_writes(id);
    return written;
  }
  const bool removed = single_component && remove_folder(id);
  // A folder the disk would not let go keeps its note, so the next start tries again.
  if (noted && !chat_folder(sessions.fd, id)) remove_note(sessions.fd, id);
  // An id that named no chat is not kept as a deleted one.
  if (found || removed) confirm_session_deleted(id);
  else if (closed_now) reopen_session_writes(id);
  return {};
}

size_t finish_noted_chat_deletes() {
  ScopedFd sessions = open_sessions_folder();
  if (sessions.fd < 0) return 0;
  size_t finished = 0;
  for (const std::string& name : folder_names(sessions.fd)) {
    if (name.size() <= 1 + kNoteEnd.size() || name.front() != '.' || !ends_with(name, kNoteEnd)) continue;
    const std::string id = name.substr(1, name.size() - 1 - kNoteEnd.size());
    if (!is_valid_session_id(id)) continue;
    const std::optional<FolderIdentity> noted = read_note(sessions.fd, name);
    if (!noted) {
      log::warn(kChatDeleteTarget, "{} in the sessions folder is no note of a delete; left as it is", name);
      continue;
    }
    const bool closed_now = close_session_writes(id, std::chrono::milliseconds(0));
    bool found = false;
    if (auto written = remove_record(id, found); !written) {
      // The chat stays as it is, listed and writable, and its delete is finished at a later start.
      if (closed_now) reopen_session_writes(id);
      log::warn(kChatDeleteTarget, "the cut delete of chat {} waits for the next start: {}", id, written.error());
      continue;
    }
    if (const auto now = chat_folder(sessions.fd, id); now && *now == *noted) {
      (void)remove_folder(id);
    } else if (now) {
      log::warn(kChatDeleteTarget, "the folder of chat {} is not the one its delete noted; kept", id);
    }
    if (const auto left = chat_folder(sessions.fd, id); !left || *left != *noted) remove_note(sessions.fd, id);
    confirm_session_deleted(id);
    log::info(kChatDeleteTarget, "finished the delete of chat {} that an earlier run began", id);
    ++finished;
  }
  return finished;
}

}  // namespace morvet
