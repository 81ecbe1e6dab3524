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
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/atomic_replace.hpp"
#include "core/file_identity.hpp"
#include "core/file_io.hpp"
#include "core/folder_names.hpp"
#include "core/logging.hpp"
#include "core/own_notes.hpp"
#include "core/scoped_fd.hpp"
#include "core/text_util.hpp"
#include "stores/message_journal.hpp"
#include "stores/session_writes.hpp"
#include "stores/sessions_index.hpp"

namespace morvet {

namespace {
constexpr const char* kChatDeleteTarget = "morvet_gui_lib::stores::chat_delete";
constexpr std::string_view kNoteEnd = ".deleting";
// What one start finishes of the deletes a kill cut, and how long it spends removing their folders: a
// pile of notes must not hold the start; what is left waits for a later one.
constexpr size_t kMaxNotedDeletes = 1024;
constexpr std::chrono::seconds kNotedDeletesTime{30};

// The note of a chat's delete in the sessions folder: ".<id>.deleting". No chat's folder is a regular file,
// so a note never stands for a chat, and a folder of that name is no note.
std::string note_name(std::string_view id) { return fmt::format(".{}{}", id, kNoteEnd); }

// A folder as the note keeps it: another folder made later under the same name is another one, though it
// may get the same inode number back; its birth time tells them apart where the file system keeps one.
struct FolderIdentity {
  FileIdentity id;
  int64_t born_s = 0;
  uint32_t born_ns = 0;
  bool operator==(const FolderIdentity&) const = default;
};

// The folder at `name` below `dir_fd` (or open as `dir_fd` itself, with an empty name): none when it is
// no folder (a link is none).
std::optional<FolderIdentity> folder_identity(int dir_fd, const char* name) {
  struct statx st {};
  const int flags = *name == '\0' ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
  if (::statx(dir_fd, name, flags, STATX_TYPE | STATX_INO | STATX_BTIME, &st) != 0 || !S_ISDIR(st.stx_mode))
    return std::nullopt;
  FolderIdentity folder{identity_of(st)};
  if (st.stx_mask & STATX_BTIME) {
    folder.born_s = st.stx_btime.tv_sec;
    folder.born_ns = st.stx_btime.tv_nsec;
  }
  return folder;
}

// The chat's folder as it is now.
std::optional<FolderIdentity> chat_folder(int sessions_fd, const std::string& id) {
  return folder_identity(sessions_fd, id.c_str());
}

// Written and flushed before the record goes. A note that cannot be written leaves the delete unnoted: a
// delete must still free a full disk, and what a kill then leaves is no worse than before.
bool write_note(int sessions_fd, const std::string& id, FolderIdentity folder) {
  auto done =
      atomic_replace_bytes(sessions_fd, note_name(id),
                           fmt::format("{} {} {} {}\n", folder.id.dev, folder.id.ino, folder.born_s, folder.born_ns));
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
  const OwnNote note = read_own_note(sessions_fd, name, 64);
  if (!note.read() || note.text.empty()) return std::nullopt;
  FolderIdentity folder;
  char end = 0;
  if (std::sscanf(note.text.c_str(), "%" SCNu64 " %" SCNu64 " %" SCNd64 " %" SCNu32 "%c", &folder.id.dev,
                  &folder.id.ino, &folder.born_s, &folder.born_ns, &end) != 5 ||
      end != '\n')
    return std::nullopt;
  return folder;
}

// The index written without the records of `ids`; `found` tells whether one was there.
Status remove_records(const std::set<std::string>& ids, bool& found) {
  return update_sessions_index([&](std::vector<SessionMeta>& records) -> Result<bool> {
    found = std::erase_if(records, [&](const SessionMeta& m) { return ids.contains(m.id); }) > 0;
    return true;
  });
}

// Whether a subfolder the removal of the chat's folder opened (`fd`) is one made inside it: on the chat
// folder's device, this user's, and, where the file system keeps birth times, not born before the chat's
// folder. An older folder was moved in by another program (a user's folder exchanged in meanwhile) and is
// never emptied.
bool made_inside_chat_folder(int fd, const FolderIdentity& chat) {
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_UID | STATX_BTIME, &st) != 0 || !S_ISDIR(st.stx_mode))
    return false;
  if (identity_of(st).dev != chat.id.dev || st.stx_uid != ::geteuid()) return false;
  const bool born_known = (st.stx_mask & STATX_BTIME) && (chat.born_s != 0 || chat.born_ns != 0);
  return !born_known || st.stx_btime.tv_sec > chat.born_s ||
         (st.stx_btime.tv_sec == chat.born_s && st.stx_btime.tv_nsec >= chat.born_ns);
}

// Removes the chat's folder while it is the folder `expected` names: opened once without following a
// link, judged by that descriptor, emptied through it (a subfolder only where made inside it), so that a
// folder swapped in at the name or at a subfolder's meanwhile loses nothing; the emptied folder's name
// goes only while it still holds it. Whether it went.
bool remove_chat_folder(int sessions_fd, const std::string& id, const FolderIdentity& expected) {
  ScopedFd dir(::openat(sessions_fd, id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) return false;
  if (const auto opened = folder_identity(dir.fd, ""); !opened || *opened != expected) {
    log::warn(kChatDeleteTarget, "the folder of chat {} is not the one its delete noted; kept", id);
    return false;
  }
  if (const int err = empty_folder_at(dir.fd, [&](int fd) { return made_inside_chat_folder(fd, expected); });
      err != 0) {
    log::warn(kChatDeleteTarget, "the folder of chat {} could not be emptied: {}", id, errno_text(err));
    return false;
  }
  if (const auto now = chat_folder(sessions_fd, id); !now || *now != expected) {
    log::warn(kChatDeleteTarget, "another folder took the name of chat {}'s while it was emptied; kept", id);
    return false;
  }
  if (::unlinkat(sessions_fd, id.c_str(), AT_REMOVEDIR) != 0) {
    log::warn(kChatDeleteTarget, "the emptied folder of chat {} stays: {}", id, errno_text(errno));
    return false;
  }
  return true;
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
  if (auto written = remove_records({id}, found); !written) {
    if (noted) remove_note(sessions.fd, id);
    if (closed_now) reopen_session_writes(id);
    return written;
  }
  const bool removed = folder && remove_chat_folder(sessions.fd, id, *folder);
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
  struct Noted {
    std::string id;
    FolderIdentity folder;
    bool closed_now = false;
  };
  std::vector<Noted> noted;
  size_t over = 0;
  for (const std::string& name : folder_names(sessions.fd)) {
    if (name.size() <= 1 + kNoteEnd.size() || name.front() != '.' || !ends_with(name, kNoteEnd)) continue;
    const std::string id = name.substr(1, name.size() - 1 - kNoteEnd.size());
    if (!is_valid_session_id(id)) continue;
    if (noted.size() >= kMaxNotedDeletes) {
      ++over;
      continue;
    }
    const std::optional<FolderIdentity> folder = read_note(sessions.fd, name);
    if (!folder) {
      log::warn(kChatDeleteTarget, "{} in the sessions folder is no note of a delete; left as it is", name);
      continue;
    }
    noted.push_back({id, *folder});
  }
  if (over > 0) log::warn(kChatDeleteTarget, "{} more cut deletes wait for a later start", over);
  if (noted.empty()) return 0;
  // Their records go in one rewrite of the index, however many notes there are.
  std::set<std::string> ids;
  for (Noted& d : noted) {
    d.closed_now = close_session_writes(d.id, std::chrono::milliseconds(0));
    ids.insert(d.id);
  }
  bool found = false;
  if (auto written = remove_records(ids, found); !written) {
    // The chats stay as they are, listed and writable, and their deletes are finished at a later start.
    for (const Noted& d : noted)
      if (d.closed_now) reopen_session_writes(d.id);
    log::warn(kChatDeleteTarget, "{} cut deletes wait for the next start: {}", noted.size(), written.error());
    return 0;
  }
  // A folder left when the time is up keeps its note: the next start removes it (its record is gone).
  const auto deadline = std::chrono::steady_clock::now() + kNotedDeletesTime;
  size_t finished = 0;
  for (const Noted& d : noted) {
    if (std::chrono::steady_clock::now() < deadline) (void)remove_chat_folder(sessions.fd, d.id, d.folder);
    if (const auto left = chat_folder(sessions.fd, d.id); !left || *left != d.folder) remove_note(sessions.fd, d.id);
    confirm_session_deleted(d.id);
    log::info(kChatDeleteTarget, "finished the delete of chat {} that an earlier run began", d.id);
    ++finished;
  }
  return finished;
}

}  // namespace morvet
