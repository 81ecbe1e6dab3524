// What the session manager's operations take and give besides snapshots: its timings, the send,
// interject and permission-answer requests, the tier an entry was found in, the warm processes, the live
// ids, a live setting's change and what a chat keeps unsaved.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "stores/message_row.hpp"

namespace morvet {

class AcpClient;

// Where an entry was found.
enum class SessionTier { Live, Background };

// The manager's fixed durations, shortened by tests.
struct SessionTimings {
  std::chrono::milliseconds mock_connect_delay{80};
  std::chrono::milliseconds prewarm_wait{2500};
  std::chrono::milliseconds prewarm_poll{120};
  std::chrono::milliseconds mock_step{25};
  std::chrono::seconds interject_timeout{45};
  std::chrono::seconds mcp_update_timeout{45};
  std::chrono::seconds evict_timeout{5};
  std::chrono::milliseconds idle_tick{30000};
  // How long recycling waits for running turns before letting them go.
  std::chrono::milliseconds turn_task_wait{3000};
  // The exit's, when its own deadline leaves more: a turn's closing save (its answer so far and the row that
  // ends it, two journal writes, each of which may wait the store's lock time) is written before the process
  // ends under it.
  std::chrono::milliseconds exit_turn_task_wait{10000};
};

struct SendRequest {
  std::optional<std::string> session_id;
  std::string text;
  std::optional<std::string> display_text;
  std::optional<std::vector<MessageAttachmentStored>> attachments;
};

struct InterjectRequest {
  std::string text;
  std::optional<std::string> display_text;
  std::optional<std::vector<MessageAttachmentStored>> attachments;
  std::optional<std::string> session_id;
};

struct PermissionAnswer {
  std::optional<std::string> session_id;
  uint64_t rpc_id = 0;
  std::string decision;
  std::optional<std::string> option_id;
  std::optional<std::string> scope_key;
  std::optional<Json> options;
  std::optional<std::string> tool_name;
};

// The sessions whose agent process runs, per tier.
struct WarmProcesses {
  std::vector<std::string> live, background, parked;
};

// The live slot's session id and that session's project id; both absent when nothing is live.
struct LiveSessionIds {
  std::optional<std::string> project_id;
  std::optional<std::string> session_id;
};

// What setting the live session's effort or mode found.
struct LiveSettingChange {
  bool changed = false;  // a live session was there and its value was another
  std::shared_ptr<AcpClient> client;
  std::optional<std::string> agent_session_id;
};

// What a chat still keeps unsaved after a pass: its rows, and whether a live setting too, with the
// store's text of the failure.
struct KeptUnsaved {
  std::string session_id;
  size_t rows = 0;
  bool settings = false;
  std::string error;
};

}  // namespace morvet
