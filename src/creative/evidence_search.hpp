// The X evidence search: one headless agent run on X, its answer read as posts, and the posts stored as
// evidence records.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "creative/evidence_store.hpp"

namespace morvet {

struct XEvidenceSearchResult {
  bool ok = false;
  std::optional<std::string> errorCode, message;
  std::string query;
  std::vector<EvidenceRecord> evidence;
  uint64_t newCount = 0, unverifiedCount = 0;
};
Json to_json(const XEvidenceSearchResult& r);

XEvidenceSearchResult evidence_search_failure(std::string query, std::string code,
                                              std::optional<std::string> message = std::nullopt);

// The first balanced {...} of the text (strings and escapes respected) parsed as JSON; later objects are
// never tried.
std::optional<Json> extract_json_object(std::string_view text);

// "ev-" and the first 12 hex digits of the SHA-256 of "status:…", "url:…" or "text:…".
std::string evidence_id_for(const std::optional<std::string>& status_id, const std::optional<std::string>& url,
                            const std::optional<std::string>& text);
// The numeric post id (8 digits or more) of an X or Twitter status link.
std::optional<std::string> status_id_of(std::string_view url);
// The records of an agent answer's items (deduplicated, at most `limit`), all fetched at `fetched_at_ms`.
std::vector<EvidenceRecord> evidence_records_from_items(const Json& items, const std::string& query,
                                                        const std::optional<std::string>& session_tag,
                                                        int64_t fetched_at_ms, uint32_t limit);

// The prompt and the answer's schema of the search run.
std::string evidence_search_prompt(std::string_view query, uint32_t limit);
extern const std::string kEvidenceSearchSchema;

// The whole search; every failure travels in the result.
XEvidenceSearchResult search_x_evidence(const std::string& query, std::optional<uint32_t> limit,
                                        const std::optional<std::string>& session_tag);

}  // namespace morvet
