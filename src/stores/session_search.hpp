// Searching the stored messages of sessions for a text (the sidebar's search box).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "stores/search_lowering.hpp"

namespace morvet {

struct SessionSearchHit {
  std::string id;
  std::string title;
  std::optional<std::string> project_id;
  std::string snippet;
  uint32_t match_count = 0;
  std::string updated_at;
  bool archived = false;
};
void to_json(Json& j, const SessionSearchHit& h);

inline constexpr size_t kSessionSearchWalk = 200;
inline constexpr uint64_t kSessionSearchMaxJournal = 2097152;

// Case-insensitive search of user and assistant messages in the first 200 index entries; archived
// sessions are skipped. A blank query finds nothing; the limit is clamped to 1..50.
std::vector<SessionSearchHit> search_session_messages(const std::string& query, uint32_t limit);

// The excerpt around a match: up to 48 characters before, the match, and the rest up to 120 characters.
std::string session_search_snippet(const std::string& content, size_t match_byte, size_t match_len);

}  // namespace morvet
