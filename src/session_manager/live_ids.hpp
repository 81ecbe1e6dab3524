// The live slot's session and project ids, read together.
#pragma once
#include <optional>
#include <string>

namespace morvet {

class SessionCore;

// The live slot's session id and that session's project id; both absent when nothing is live.
struct LiveSessionIds {
  std::optional<std::string> project_id;
  std::optional<std::string> session_id;
};
LiveSessionIds snapshot_session_ids(SessionCore& m);

}  // namespace morvet
