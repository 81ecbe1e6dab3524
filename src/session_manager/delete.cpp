// Deleting a session: its index record and its folder, with every later write for it refused.
#include "session_manager/delete.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "stores/message_journal.hpp"
#include "stores/session_writes.hpp"
#include "stores/sessions_index.hpp"

namespace morvet {

namespace {
// A write for the chat that runs as it is deleted has waited for its store for at most the store's wait.
constexpr std::chrono::milliseconds kWritesUnderWay{10000};
}  // namespace

Status delete_session_and_files(std::string_view session_id) {
  const std::string id(session_id);
  // Closed first: a write let through after the record or the folder went would bring them back.
  // A second delete of the chat finds its writes closed already and never opens them again.
  const bool closed_now = close_session_writes(id, kWritesUnderWay);
  bool found = false;
  auto written = update_sessions_index([&](std::vector<SessionMeta>& records) -> Result<bool> {
    found = std::erase_if(records, [&](const SessionMeta& m) { return m.id == id; }) > 0;
    return true;
  });
  if (!written) {
    if (closed_now) reopen_session_writes(id);
    return written;
  }
  bool removed = false;
  if (is_valid_session_id(id)) {
    if (auto dir = session_dir(id)) {
      std::error_code ec;
      removed = std::filesystem::remove_all(*dir, ec) > 0;
    }
  }
  // An id that named no chat is not kept as a deleted one.
  if (found || removed) confirm_session_deleted(id);
  else if (closed_now) reopen_session_writes(id);
  return {};
}

}  // namespace morvet
