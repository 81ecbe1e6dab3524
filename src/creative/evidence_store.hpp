// The X evidence store: one SQLite table of collected posts under the application home, its records and
// their JSON form, and the reads of the evidence commands.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace morvet {

inline constexpr const char* EVIDENCE_COLUMNS =
    "evidence_id, status_id, url, author, text, created_at, likes, query, session_tag, source, verified, fetched_at";

struct EvidenceRecord {
  std::string evidenceId;
  std::optional<std::string> statusId, url, author, text, createdAt;
  std::optional<int64_t> likes;
  std::optional<std::string> query, sessionTag;
  std::string source;
  bool verified = false;
  int64_t fetchedAtMs = 0;
};
// Absent fields are left out, never written as null.
Json to_json(const EvidenceRecord& r);
Json write_evidence_json(const std::vector<EvidenceRecord>& records);

// <app home>/x-evidence and its "packs" folder (neither is created here).
std::filesystem::path evidence_dir();
std::filesystem::path evidence_packs_dir();

// The store's connection with its schema ensured (folder and file created when missing); errors
// "x-evidence dir: …", "x-evidence db: …", "x-evidence schema: …".
Result<std::unique_ptr<SQLite::Database>> open_evidence_db();
// One row selected as EVIDENCE_COLUMNS; a NULL or mistyped column is the error.
Result<EvidenceRecord> evidence_from_row(const SQLite::Statement& row);
// The records of the ids in their order (trimmed, blanks and misses skipped, repeats kept).
Result<std::vector<EvidenceRecord>> get_evidence_by_ids(const std::vector<std::string>& ids);

struct EvidenceStats {
  int64_t total = 0, todayNew = 0, weekPacks = 0;
};
Json to_json(const EvidenceStats& s);
Result<EvidenceStats> evidence_stats();
// Epoch milliseconds of the local midnight that began the day of `now_ms`; 24 hours before `now_ms` when
// that midnight is missing or repeated (a daylight-saving change).
int64_t local_day_start_ms(int64_t now_ms);

struct EvidenceFilter {
  std::optional<std::string> sessionTag, queryContains, author;
  std::optional<uint32_t> limit;
};
// The filter's fields read strictly (a `limit` of 5.0 or -1 is refused); unknown keys are ignored.
Result<EvidenceFilter> decode_evidence_filter(const Json& value);
// The newest rows by fetch time that match the filter.
Result<std::vector<EvidenceRecord>> list_evidence(const EvidenceFilter& filter);

}  // namespace morvet
