// The sessions index (sessions_index.json): one SessionMeta per chat session, its loader, writers and fork.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/store_lock.hpp"
#include "core/time_format.hpp"

namespace morvet {

namespace fs = std::filesystem;

// The project id callers pass to mean "no project"; never stored.
inline constexpr std::string_view kGeneralProjectId = "system:general";

struct SessionMeta {
  std::string id;
  std::optional<std::string> projectId;
  std::string title;
  std::optional<std::string> agentSessionId;
  UtcTime createdAt{};
  UtcTime updatedAt{};
  std::optional<std::string> modelId;
  bool archived = false;
  bool pinned = false;
  std::optional<std::string> effort;
  std::optional<std::string> mode;
  std::optional<std::string> permissionPolicy;
  std::optional<std::string> jsonSchema;
  bool scheduled = false;
  std::optional<std::string> worktreePath;
  std::optional<std::string> worktreeBranch;
  bool isWorktreeSession = false;
  std::vector<std::string> pluginDirs;
  std::optional<std::string> extraRules;
  std::optional<uint32_t> maxAgentTurns;
  std::optional<std::string> systemPromptOverride;
  bool forkAgentSession = false;
  std::optional<bool> noAskUser;
  bool operator==(const SessionMeta&) const = default;
};
// Keys in declaration order with the omission rules of the file; compact dump() gives the reply form.
void to_json(Json& j, const SessionMeta& m);
// Unknown keys ignored; a missing required key or a wrong type throws (nlohmann exceptions).
void from_json(const Json& j, SessionMeta& m);

// <app home>/sessions_index.json.
fs::path sessions_index_path();

// Pinned first, then the later updatedAt; a stable sort.
void sort_sessions_index(std::vector<SessionMeta>& records);

// The index, sorted; never fails (a corrupt file is quarantined and gives an empty list).
std::vector<SessionMeta> load_sessions_index();

// The index as the session list replies it: load_sessions_index's records, each in its JSON form.
Json load_sessions_listing();
// The listing's compact JSON text (what its dump() gives), kept beside the records: a long list is
// answered with a copy of the text rather than a copy of its document, serialised again.
std::string load_sessions_listing_text();

// Writes the whole index in the order given.
Status save_sessions_index(const std::vector<SessionMeta>& records);

// Locked read-modify-write of the index: `edit` sees the records sorted as the loader gives them
// and returns false to leave the file untouched.
Status update_sessions_index(const std::function<Result<bool>(std::vector<SessionMeta>&)>& edit,
                             const StoreWriteOptions& options = {});

// A new session (id, times, folder and empty journal), put first in the index. A project id that is
// blank or "system:general" (after trimming) means no project; the title defaults to "New chat".
Result<SessionMeta> create_session_record(const std::optional<std::string>& project_id,
                                          const std::optional<std::string>& title, bool scheduled);

// Replaces the first record with the same id in place, or puts the record first; refused for a chat deleted
// in this process.
Status upsert_session_meta(const SessionMeta& meta);

// A copy of a session (settings, optionally the journal up to a user turn) as a new session.
Result<SessionMeta> fork_session_record(std::string_view source_id, std::optional<uint32_t> through_user_prompt_index,
                                        const std::optional<std::string>& title, bool fork_agent_session);

}  // namespace morvet
