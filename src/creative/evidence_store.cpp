// The X evidence store: schema, row mapping, the lookup by id, the counters and the filtered list.
#include "creative/evidence_store.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <system_error>

#include "core/json_strict.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

namespace fs = std::filesystem;

// Keeps collected posts in one SQLite table and reads them back as EvidenceRecord values. The
// lookup, the list and the counters each open their own connection through open_evidence_db, which
// ensures the folder and the schema first, so they share no connection. Rows selected as
// EVIDENCE_COLUMNS go through evidence_from_row, whose strict column readers throw RowError on a
// bad value; it turns that into a failed Result. Column order therefore ties EVIDENCE_COLUMNS,
// kColumnNames and the indexes in evidence_from_row together. The counters also scan the packs
// folder.
constexpr const char* kEvidenceSchema =
    "CREATE TABLE IF NOT EXISTS evidence (\n"
    "  evidence_id TEXT PRIMARY KEY,\n"
    "  status_id TEXT,\n"
    "  url TEXT,\n"
    "  author TEXT,\n"
    "  text TEXT,\n"
    "  created_at TEXT,\n"
    "  likes INTEGER,\n"
    "  query TEXT,\n"
    "  session_tag TEXT,\n"
    "  source TEXT NOT NULL,\n"
    "  verified INTEGER NOT NULL DEFAULT 0,\n"
    "  fetched_at INTEGER NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_evidence_session ON evidence(session_tag);\n"
    "CREATE INDEX IF NOT EXISTS idx_evidence_status ON evidence(status_id);";

// Position n names column n of EVIDENCE_COLUMNS, and the fault texts index this array directly. A
// column added or moved there must change here too, or a fault names the wrong column or reads
// past the end.
constexpr const char* kColumnNames[] = {"evidence_id", "status_id", "url",         "author", "text",     "created_at",
                                        "likes",       "query",     "session_tag", "source", "verified", "fetched_at"};

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// Not derived from std::exception, so a catch of that type misses it. evidence_from_row has a
// separate clause for it, and any new caller of the column readers needs one too.
struct RowError {
  std::string text;
};

[[noreturn]] void column_type_fault(int index, int type) {
  throw RowError{fmt::format("Invalid column type {} at index: {}, name: {}", storage_class_name(type), index,
                             kColumnNames[index])};
}

// The storage class is read before the value because SQLite may convert a value on access, after
// which its type is no longer defined. A blob in a text column is thus a fault, not a silent
// conversion.
std::optional<std::string> opt_text_column(const SQLite::Statement& row, int index) {
  const SQLite::Column c = row.getColumn(index);
  const int type = c.getType();
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_TEXT) column_type_fault(index, type);
  // Built from pointer and byte count, so text that contains a NUL byte is kept whole instead of
  // ending there.
  std::string text(static_cast<const char*>(c.getBlob()), static_cast<size_t>(c.getBytes()));
  if (!is_valid_utf8(text)) throw RowError{fmt::format("invalid UTF-8 in column {} ({})", index, kColumnNames[index])};
  return text;
}

std::string text_column(const SQLite::Statement& row, int index) {
  auto v = opt_text_column(row, index);
  if (!v) column_type_fault(index, SQLITE_NULL);
  return *v;
}

// NULL gives nullopt, while a REAL such as 3.5 is a fault instead of being cut to 3.
std::optional<int64_t> opt_int_column(const SQLite::Statement& row, int index) {
  const SQLite::Column c = row.getColumn(index);
  const int type = c.getType();
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_INTEGER) column_type_fault(index, type);
  return c.getInt64();
}

int64_t int_column(const SQLite::Statement& row, int index) {
  auto v = opt_int_column(row, index);
  if (!v) column_type_fault(index, SQLITE_NULL);
  return *v;
}

int64_t now_epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Quote-pack files touched in the last seven days; a folder that cannot be listed counts none.
int64_t recent_pack_count(int64_t now_ms) {
  // 7 * 24 * 3600 * 1000 = 604800000 milliseconds, a rolling week and not one aligned to calendar
  // days.
  const int64_t since_ms = now_ms - 604800000;
  int64_t count = 0;
  std::error_code ec;
  fs::directory_iterator it(evidence_packs_dir(), ec), end;
  // The error_code overloads keep a missing folder from throwing. An error partway ends the loop
  // and keeps the count reached so far.
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const size_t dot = name.rfind('.');
    // Only an exact, lower-case "md" after the last dot counts: "a.b.md" passes, while "a.MD",
    // "README" and the bare dotfile ".md" do not.
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "md") continue;
    struct stat st {};
    // lstat reads a symbolic link's own time, not its target's. An entry that vanished since it
    // was listed is skipped.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // Seconds and nanoseconds are joined into milliseconds: 12 s and 345678901 ns give 12345.
    const int64_t mtime_ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    if (mtime_ms >= since_ms) ++count;
  }
  return count;
}

// Returns the first column of the first row. Failures are thrown as SQLite::Exception, so the
// caller needs a try block, as evidence_stats has.
int64_t count_rows(SQLite::Database& db, const char* sql, std::optional<int64_t> bound) {
  SQLite::Statement q(db, sql);
  if (bound) q.bind(1, *bound);
  if (!q.executeStep()) throw SQLite::Exception("query returned no rows");
  const SQLite::Column c = q.getColumn(0);
  if (c.getType() != SQLITE_INTEGER) throw SQLite::Exception("count is not an integer");
  return c.getInt64();
}

}  // namespace

Json to_json(const EvidenceRecord& r) {
  Json j = Json::object();
  j["evidenceId"] = r.evidenceId;
  auto opt = [&](const char* key, const auto& v) {
    if (v) j[key] = *v;
  };
  opt("statusId", r.statusId);
  opt("url", r.url);
  opt("author", r.author);
  opt("text", r.text);
  opt("createdAt", r.createdAt);
  opt("likes", r.likes);
  opt("query", r.query);
  opt("sessionTag", r.sessionTag);
  j["source"] = r.source;
  j["verified"] = r.verified;
  j["fetchedAtMs"] = r.fetchedAtMs;
  return j;
}

Json write_evidence_json(const std::vector<EvidenceRecord>& records) {
  Json out = Json::array();
  for (const auto& r : records) out.push_back(to_json(r));
  return out;
}

Json to_json(const EvidenceStats& s) {
  return Json{{"total", s.total}, {"todayNew", s.todayNew}, {"weekPacks", s.weekPacks}};
}

fs::path evidence_dir() { return app_home_dir() / "x-evidence"; }
fs::path evidence_packs_dir() { return evidence_dir() / "packs"; }

Result<std::unique_ptr<SQLite::Database>> open_evidence_db() {
  const fs::path dir = evidence_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The error code is tested and not the return value, which is also false when the folder already
  // exists.
  if (ec) return fail("x-evidence dir: " + ec.message());
  std::unique_ptr<SQLite::Database> db;
  try {
    // NOMUTEX drops SQLite's own locking of the connection, so one connection must not be used by
    // two threads at once. The 5000 is the busy timeout in milliseconds: a statement waits that
    // long for another connection's lock before it fails.
    db = std::make_unique<SQLite::Database>((dir / "evidence.db").string(),
                                            SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI |
                                                SQLite::OPEN_NOMUTEX,
                                            5000);
  } catch (const std::exception& e) {
    return fail(fmt::format("x-evidence db: {}", e.what()));
  }
  try {
    // Runs on every open and changes nothing once the table and indexes exist. For the same
    // reason, a column added to the schema text does not reach a database that already has the
    // table.
    db->exec(kEvidenceSchema);
  } catch (const std::exception& e) {
    return fail(fmt::format("x-evidence schema: {}", e.what()));
  }
  return db;
}

Result<EvidenceRecord> evidence_from_row(const SQLite::Statement& row) {
  try {
    EvidenceRecord r;
    r.evidenceId = text_column(row, 0);
    r.statusId = opt_text_column(row, 1);
    r.url = opt_text_column(row, 2);
    r.author = opt_text_column(row, 3);
    r.text = opt_text_column(row, 4);
    r.createdAt = opt_text_column(row, 5);
    r.likes = opt_int_column(row, 6);
    r.query = opt_text_column(row, 7);
    r.sessionTag = opt_text_column(row, 8);
    r.source = text_column(row, 9);
    r.verified = int_column(row, 10) != 0;
    r.fetchedAtMs = int_column(row, 11);
    return r;
  } catch (const RowError& e) {
    return fail(e.text);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<std::vector<EvidenceRecord>> get_evidence_by_ids(const std::vector<std::string>& ids) {
  auto db = open_evidence_db();
  if (!db) return fail(db.error());
  std::vector<EvidenceRecord> out;
  try {
    SQLite::Statement q(**db, fmt::format("SELECT {} FROM evidence WHERE evidence_id = ?1", EVIDENCE_COLUMNS));
    for (const auto& raw : ids) {
      const std::string id(trim_unicode(raw));
      if (id.empty()) continue;
      // The one prepared statement serves all ids, and SQLite refuses a new binding on a statement
      // that has been stepped but not reset.
      q.reset();
      q.bind(1, id);
      if (!q.executeStep()) continue;
      auto r = evidence_from_row(q);
      // One unreadable row fails the whole call, whereas an id with no row is merely skipped.
      if (!r) return fail("x-evidence get: " + r.error());
      out.push_back(std::move(*r));
    }
  } catch (const std::exception& e) {
    return fail(fmt::format("x-evidence get: {}", e.what()));
  }
  return out;
}

int64_t local_day_start_ms(int64_t now_ms) {
  const std::time_t now = static_cast<std::time_t>(now_ms / 1000);
  std::tm today{};
  localtime_r(&now, &today);
  // Midnight read as standard time and as daylight time: one instant when both agree (or only one is a
  // real midnight), none in a gap, two in a repeated hour.
  std::optional<std::time_t> found;
  int instants = 0;
  // Both readings are tried because mktime left to decide for itself would pick one without
  // showing that midnight was ambiguous.
  for (int dst : {0, 1}) {
    std::tm t = today;
    t.tm_hour = t.tm_min = t.tm_sec = 0;
    t.tm_isdst = dst;
    const std::time_t at = std::mktime(&t);
    if (at == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    localtime_r(&at, &back);
    // mktime shifts a time that does not fit the requested flag, so the result is read back. With
    // a one-hour summer shift, a winter midnight read as daylight time comes back as 23:00 of the
    // day before and is dropped, leaving one instant.
    if (back.tm_hour != 0 || back.tm_min != 0 || back.tm_sec != 0 || back.tm_mday != today.tm_mday) continue;
    if (found && *found == at) continue;
    found = at;
    ++instants;
  }
  if (instants != 1) return now_ms - 86400000;
  return static_cast<int64_t>(*found) * 1000;
}

Result<EvidenceStats> evidence_stats() {
  auto db = open_evidence_db();
  if (!db) return fail(db.error());
  // One clock reading serves both the day count and the week count, so they describe the same
  // moment.
  const int64_t now_ms = now_epoch_ms();
  EvidenceStats s;
  try {
    s.total = count_rows(**db, "SELECT COUNT(*) FROM evidence", std::nullopt);
    s.todayNew = count_rows(**db, "SELECT COUNT(*) FROM evidence WHERE fetched_at >= ?1", local_day_start_ms(now_ms));
  } catch (const std::exception& e) {
    return fail(fmt::format("x-evidence stats: {}", e.what()));
  }
  s.weekPacks = recent_pack_count(now_ms);
  return s;
}

Result<EvidenceFilter> decode_evidence_filter(const Json& value) {
  EvidenceFilter f;
  // A null value means no filter at all, which list_evidence answers with its default limit.
  if (value.is_null()) return f;
  try {
    f.sessionTag = read_opt_string(field(value, "sessionTag"), "sessionTag");
    f.queryContains = read_opt_string(field(value, "queryContains"), "queryContains");
    f.author = read_opt_string(field(value, "author"), "author");
    f.limit = read_opt_u32(field(value, "limit"), "limit");
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return f;
}

Result<std::vector<EvidenceRecord>> list_evidence(const EvidenceFilter& filter) {
  auto db = open_evidence_db();
  if (!db) return fail(db.error());
  // The always-true 1=1 lets each condition below start with AND, whichever of them are present.
  std::string sql = fmt::format("SELECT {} FROM evidence WHERE 1=1", EVIDENCE_COLUMNS);
  // Values are bound by position, so each appended "?" must be paired with one push_back in the
  // same order.
  std::vector<std::string> params;
  auto nonblank = [](const std::optional<std::string>& v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    std::string t(trim_unicode(*v));
    if (t.empty()) return std::nullopt;
    return t;
  };
  if (auto tag = nonblank(filter.sessionTag)) {
    sql += " AND session_tag = ?";
    params.push_back(*tag);
  }
  if (auto q = nonblank(filter.queryContains)) {
    sql += " AND query LIKE ?";
    // The text may stand anywhere in the stored query: "market" becomes "%market%".
    params.push_back(fmt::format("%{}%", *q));
  }
  if (auto a = nonblank(filter.author)) {
    sql += " AND author = ?";
    // Leading @ signs are dropped, so "@@nova" looks up "nova". For a text of nothing but @,
    // find_first_not_of gives npos, and the min keeps substr from throwing.
    params.push_back(a->substr(std::min(a->find_first_not_of('@'), a->size())));
  }
  // An absent limit means 100, and others are clamped to 1..500: 0 becomes 1 and 900 becomes 500.
  // Being a number, it is written straight into the SQL.
  uint32_t limit = filter.limit.value_or(100);
  if (limit == 0) limit = 1;
  if (limit > 500) limit = 500;
  sql += fmt::format(" ORDER BY fetched_at DESC LIMIT {}", limit);
  std::vector<EvidenceRecord> out;
  try {
    SQLite::Statement q(**db, sql);
    for (size_t i = 0; i < params.size(); ++i) q.bind(static_cast<int>(i + 1), params[i]);
    while (q.executeStep()) {
      auto r = evidence_from_row(q);
      if (!r) return fail("x-evidence list: " + r.error());
      out.push_back(std::move(*r));
    }
  } catch (const std::exception& e) {
    return fail(fmt::format("x-evidence list: {}", e.what()));
  }
  return out;
}

}  // namespace morvet
