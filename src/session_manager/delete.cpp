// Deleting a session: its index record and its folder.
#include "session_manager/delete.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "stores/message_journal.hpp"
#include "stores/sessions_index.hpp"

namespace morvet {

Status delete_session_and_files(std::string_view session_id) {
  const std::string id(session_id);
  auto written = update_sessions_index([&](std::vector<SessionMeta>& records) -> Result<bool> {
    std::erase_if(records, [&](const SessionMeta& m) { return m.id == id; });
    return true;
  });
  if (!written) return written;
  if (is_valid_session_id(id)) {
    if (auto dir = session_dir(id)) {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
    }
  }
  return {};
}

}  // namespace morvet
