// Searching the stored messages of sessions for a text (the sidebar's search box).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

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

// Text lower-cased for the search, and for each of its bytes the byte of the original character it came
// from; `origin` is empty when lower-casing kept every offset.
struct LoweredText {
  std::string text;
  std::vector<size_t> origin;
};
LoweredText lower_for_search(std::string_view text);
// The byte range of the original text that the lowered range [pos, pos + len) covers, whole characters.
std::pair<size_t, size_t> original_range(const LoweredText& lowered, std::string_view text, size_t pos, size_t len);

// The excerpt around a match: up to 48 characters before, the match, and the rest up to 120 characters.
std::string session_search_snippet(const std::string& content, size_t match_byte, size_t match_len);

}  // namespace morvet
