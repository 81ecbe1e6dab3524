// The agent CLI's session store read as records: listing, summaries, folder-name decoding and the
// shared readers of chat_history.jsonl content.
#include "cli_sessions/store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "cli_sessions/session_folders.hpp"
#include "core/form_decode.hpp"
#include "core/json_strict.hpp"
#include "core/paths.hpp"
#include "permissions/project_permissions.hpp"
#include "stores/sessions_index.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"
#include "core/file_io.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// Thrown while reading summary.json; any fault makes the whole file read as absent.
struct SummaryFault {};

// A missing key and a null both read as nothing. Another type throws, which discards the whole
// summary and not just this field.
std::optional<std::string> summary_text(const Json* v) {
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw SummaryFault{};
  return v->get<std::string>();
}

// Takes whole numbers from 0 to 4294967295. A negative number, a fraction, 2.0 or a larger value
// is a fault.
std::optional<uint32_t> summary_count(const Json* v) {
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_number_unsigned()) throw SummaryFault{};
  const uint64_t n = v->get<uint64_t>();
  if (n > 0xFFFFFFFFull) throw SummaryFault{};
  return static_cast<uint32_t>(n);
}

// An object's members by key, or an array's elements by position in the order of `keys`. Too many
// elements, or a value that is neither, is a fault.
std::vector<const Json*> members(const Json& v, std::initializer_list<const char*> keys) {
  // Missing values stay nullptr, which summary_text and summary_count read as absent. The pointers
  // lead into v, so v must outlive the result.
  std::vector<const Json*> out(keys.size(), nullptr);
  if (v.is_object()) {
    size_t i = 0;
    for (const char* k : keys) {
      auto it = v.find(k);
      if (it != v.end()) out[i] = &*it;
      ++i;
    }
    return out;
  }
  if (v.is_array()) {
    if (v.size() > keys.size()) throw SummaryFault{};
    // A shorter array leaves the later keys absent: [{"cwd": "/w"}, "Fix"] sets info and
    // session_summary and nothing else.
    for (size_t i = 0; i < v.size(); ++i) out[i] = &v[i];
    return out;
  }
  throw SummaryFault{};
}

struct SummaryFile {
  std::optional<std::string> info_cwd;
  std::optional<std::string> session_summary;
  std::optional<std::string> generated_title;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> last_active_at;
  std::optional<uint32_t> num_messages;
  std::optional<uint32_t> num_chat_messages;
};

// A file that is unreadable, is not strict JSON or has a field of the wrong type gives an empty
// SummaryFile, and read_session_summary then fills in its fallbacks.
SummaryFile parse_summary_file(const fs::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return {};
  auto parsed = parse_json_strict(*text);
  if (!parsed) return {};
  try {
    // The order here fixes the meaning of m[0] to m[7] below, and for a summary written as an
    // array also the position of each value. A key added in the middle would shift both.
    auto m = members(*parsed, {"info", "session_summary", "generated_title", "created_at", "updated_at",
                               "last_active_at", "num_messages", "num_chat_messages"});
    SummaryFile s;
    if (m[0] && !m[0]->is_null()) {
      // The id is read only for its type: a number there voids the file, while a string is
      // dropped, since a session is known by its folder's name.
      auto info = members(*m[0], {"id", "cwd"});
      (void)summary_text(info[0]);
      s.info_cwd = summary_text(info[1]);
    }
    s.session_summary = summary_text(m[1]);
    s.generated_title = summary_text(m[2]);
    s.created_at = summary_text(m[3]);
    s.updated_at = summary_text(m[4]);
    s.last_active_at = summary_text(m[5]);
    s.num_messages = summary_count(m[6]);
    s.num_chat_messages = summary_count(m[7]);
    return s;
  } catch (const SummaryFault&) {
    return {};
  }
}

// An undated session is as old as its history file (the listing time only when that has no time), so
// a missing or half-written summary does not float the session to the top of every listing.
std::string history_time(const fs::path& history) {
  struct stat st {};
  if (::stat(history.c_str(), &st) != 0) return format_rfc3339_utc_offset(utc_now());
  const auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return format_rfc3339_utc_offset(UtcTime(std::chrono::duration_cast<UtcTime::duration>(since_epoch)));
}

// Newest first by the parsed time; texts that do not parse come after, in descending text order.
bool updated_later(const std::string& a, const std::string& b) {
  auto ta = parse_rfc3339(a);
  auto tb = parse_rfc3339(b);
  // A time that parses beats one that does not, whatever the texts are.
  if (ta.has_value() != tb.has_value()) return ta.has_value();
  if (ta && *ta != *tb) return *ta > *tb;
  // Equal instants are later in neither direction, as a sort needs. "10:00Z" and "12:00+02:00" on
  // the same day tie, and the stable sort keeps them in folder order.
  if (ta) return false;
  return a > b;
}

// Counts characters, not bytes: a lead byte is taken together with its continuation bytes
// (10xxxxxx). For "éab" and 2 it keeps 3 bytes, "éa", so a character is not split.
std::string first_chars(std::string_view s, size_t count) {
  size_t i = 0;
  for (size_t n = 0; i < s.size() && n < count; ++n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(s.substr(0, i));
}

// Either file is enough, so a session whose summary is not yet written is still listed. The name
// becomes the session id in JSON, so it must be valid UTF-8; names starting with a dot are
// skipped.
bool admitted(const fs::path& session_dir) {
  if (!is_directory_path(session_dir)) return false;
  const std::string name = session_dir.filename().string();
  if (!is_valid_utf8(name) || starts_with(name, ".")) return false;
  return is_regular_file_path(session_dir / "summary.json") || is_regular_file_path(session_dir / "chat_history.jsonl");
}

// Sets both link fields together: appSessionId is filled exactly when alreadyLinked is true.
void link_entry(CliSessionEntry& e, const LinkedSessionMap& linked) {
  auto it = linked.find(e.agentSessionId);
  e.alreadyLinked = it != linked.end();
  if (it != linked.end()) e.appSessionId = it->second;
}

}  // namespace

void to_json(Json& j, const CliSessionEntry& e) {
  j = Json::object();
  j["agentSessionId"] = e.agentSessionId;
  j["title"] = e.title;
  // An unknown working folder is written as null, while appSessionId and firstPrompt are left out
  // when absent.
  j["cwd"] = e.cwd ? Json(*e.cwd) : Json(nullptr);
  j["updatedAt"] = e.updatedAt;
  j["dir"] = e.dir;
  j["numMessages"] = e.numMessages;
  j["alreadyLinked"] = e.alreadyLinked;
  if (e.appSessionId) j["appSessionId"] = *e.appSessionId;
  j["sourceHome"] = e.sourceHome;
  if (e.firstPrompt) j["firstPrompt"] = *e.firstPrompt;
}

LinkedSessionMap build_linked_session_map() {
  LinkedSessionMap map;
  for (const SessionMeta& m : load_sessions_index()) {
    // Maps the agent's id to the app session's id. If two sessions of the index hold the same
    // agent session, the later one wins.
    if (m.agentSessionId && !m.agentSessionId->empty()) map[*m.agentSessionId] = m.id;
  }
  return map;
}

CliSessionSummary read_session_summary(const fs::path& summary_path, std::string_view fallback_cwd,
                                       std::string_view agent_session_id) {
  const SummaryFile f = parse_summary_file(summary_path);
  CliSessionSummary out;
  // Presence decides, not content: session_summary is used only when generated_title is absent or
  // null. A blank title then becomes "CLI " and the first 8 characters of the id.
  const std::optional<std::string>& taken = f.generated_title ? f.generated_title : f.session_summary;
  if (!taken || trim_unicode(*taken).empty()) out.title = "CLI " + first_chars(agent_session_id, 8);
  else out.title = *taken;
  // The first time present is taken as it stands, even an empty one; merge_with_listing fills an
  // empty time from the CLI's answer. The history file's time is the last resort.
  if (f.last_active_at) out.updatedAt = *f.last_active_at;
  else if (f.updated_at) out.updatedAt = *f.updated_at;
  else if (f.created_at) out.updatedAt = *f.created_at;
  else out.updatedAt = history_time(summary_path.parent_path() / "chat_history.jsonl");
  // The summary's own folder goes before the caller's, which is in turn decoded from the folder
  // name or is the path searched for.
  if (f.info_cwd && !f.info_cwd->empty()) out.cwd = f.info_cwd;
  else if (!fallback_cwd.empty()) out.cwd = std::string(fallback_cwd);
  // A chat count of 0 is a value and wins over num_messages, which counts only when the other is
  // absent.
  out.numMessages = f.num_chat_messages ? *f.num_chat_messages : f.num_messages.value_or(0);
  return out;
}

// Turns a folder name back into a path: "%2Fhome%2Fu" becomes "/home/u". A "%" without two hex
// digits after it stays as it is, so "100%" is unchanged. A name that is not valid UTF-8 gives an
// empty path.
std::string decode_cwd_dir_name(std::string_view name) {
  if (!is_valid_utf8(name)) return "";
  std::string bytes;
  bytes.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%' && i + 2 < name.size() && hex_digit_value(name[i + 1]) >= 0 && hex_digit_value(name[i + 2]) >= 0) {
      // For "%2F" this is 2 * 16 + 15 = 47, the slash. The two digits are skipped here and the "%"
      // by the loop's own step.
      bytes.push_back(static_cast<char>(hex_digit_value(name[i + 1]) * 16 + hex_digit_value(name[i + 2])));
      i += 2;
    } else {
      bytes.push_back(name[i]);
    }
  }
  // The escapes can spell bytes that are not UTF-8, such as "%FF"; these are replaced so that the
  // path can go into JSON.
  return utf8_lossy(bytes);
}

bool cwd_matches(std::string_view a, std::string_view b) {
  const std::string ka = path_compare_key(a);
  // An empty key matches nothing, not even another empty key, so two unknown folders do not count
  // as the same one.
  return !ka.empty() && ka == path_compare_key(b);
}

// Reads the shapes message content comes in: a string, an object with "text", or an array of both.
// Array parts are joined by newlines and parts without text are skipped: ["a", {"type": "image"},
// {"text": "b"}] gives "a\nb". Other content gives an empty string.
std::string content_to_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) {
    std::string out;
    bool first = true;
    for (const Json& el : content) {
      const std::string* part = nullptr;
      if (el.is_string()) {
        part = &el.get_ref<const std::string&>();
      } else if (el.is_object()) {
        auto t = el.find("text");
        if (t != el.end() && t->is_string()) part = &t->get_ref<const std::string&>();
      }
      if (!part) continue;
      // A flag and not out.empty(), because an empty first part still counts: ["", "b"] gives
      // "\nb".
      if (!first) out.push_back('\n');
      out += *part;
      first = false;
    }
    return out;
  }
  if (content.is_object()) {
    auto t = content.find("text");
    if (t != content.end() && t->is_string()) return t->get<std::string>();
  }
  return "";
}

// Takes the text between the first opening tag and the first closing tag after it. A missing tag
// or a blank inside answers nothing, which lets first_user_prompt fall back to the whole text.
std::optional<std::string> strip_user_query(std::string_view text) {
  constexpr std::string_view open = "<user_query>";
  constexpr std::string_view close = "</user_query>";
  const size_t start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const std::string_view after = text.substr(start + open.size());
  const size_t end = after.find(close);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view inner = trim_unicode(after.substr(0, end));
  if (inner.empty()) return std::nullopt;
  return std::string(inner);
}

// One line is one record. A line that does not parse, such as a last line still being written, or
// that is not an object is skipped without losing the rest.
std::vector<Json> json_object_lines(std::string_view text) {
  std::vector<Json> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = trim_unicode(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty()) continue;
    Json v = parse_json_or_discarded(line);
    if (v.is_discarded() || !v.is_object()) continue;
    out.push_back(std::move(v));
  }
  return out;
}

// Invalid UTF-8 anywhere fails the whole file, and the read is bounded by kJournalFileCap.
Result<std::string> read_utf8_file(const fs::path& path) {
  auto bytes = read_whole_file(path, kJournalFileCap);
  if (!bytes) return fail(bytes.error());
  if (!is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
  return std::move(*bytes);
}

std::vector<CliSessionEntry> collect_cwd_dir_sessions(const fs::path& cwd_dir, std::string_view fallback_cwd,
                                                      std::string_view source_home, const LinkedSessionMap& linked) {
  std::vector<CliSessionEntry> out;
  std::error_code ec;
  fs::directory_iterator it(cwd_dir, ec), end;
  // A folder that cannot be opened adds no sessions, so it does not fail the listing of the
  // others.
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path session = cwd_dir / it->path().filename();
    if (!admitted(session)) continue;
    CliSessionEntry e;
    e.agentSessionId = session.filename().string();
    // A missing summary.json is no obstacle: the title then comes from the id, the folder from
    // fallback_cwd and the time from the history file.
    CliSessionSummary s = read_session_summary(session / "summary.json", fallback_cwd, e.agentSessionId);
    e.title = std::move(s.title);
    e.updatedAt = std::move(s.updatedAt);
    e.cwd = std::move(s.cwd);
    e.numMessages = s.numMessages;
    e.dir = path_text(session);
    e.sourceHome = std::string(source_home);
    link_entry(e, linked);
    out.push_back(std::move(e));
  }
  return out;
}

// No sessions folder is an empty listing, while one that cannot be opened is an error. The link
// map is built once and shared by the folders.
Result<std::vector<CliSessionEntry>> list_cli_sessions(std::string_view session_data_mode) {
  const fs::path home = agent_home_dir(session_data_mode);
  const std::string source_home = path_text(home);
  const fs::path root = home / "sessions";
  if (!is_directory_path(root)) return std::vector<CliSessionEntry>{};
  const LinkedSessionMap linked = build_linked_session_map();
  std::vector<CliSessionEntry> all;
  std::error_code ec;
  fs::directory_iterator it(root, ec), end;
  if (ec) return fail(ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (!is_directory_path(it->path())) continue;
    auto found = collect_cwd_dir_sessions(it->path(), decode_cwd_dir_name(it->path().filename().string()),
                                          source_home, linked);
    for (auto& e : found) all.push_back(std::move(e));
  }
  std::stable_sort(all.begin(), all.end(), [](const CliSessionEntry& a, const CliSessionEntry& b) {
    return updated_later(a.updatedAt, b.updatedAt);
  });
  // Cut after the sort, so the sessions dropped are the oldest ones.
  if (all.size() > kCliSessionListMax) all.resize(kCliSessionListMax);
  return all;
}

// Tries the folders named after the path first and scans the whole store only if they give
// nothing. The newest candidate by updated_later is the answer; an empty optional means there is
// none.
Result<std::optional<CliSessionEntry>> find_latest_cli_session_for_cwd(std::string_view cwd,
                                                                      std::string_view session_data_mode) {
  const std::string wanted(trim_unicode(cwd));
  if (wanted.empty()) return std::optional<CliSessionEntry>{};
  const fs::path home = agent_home_dir(session_data_mode);
  const std::string source_home = path_text(home);
  const fs::path root = home / "sessions";
  if (!is_directory_path(root)) return std::optional<CliSessionEntry>{};
  const LinkedSessionMap linked = build_linked_session_map();

  std::vector<CliSessionEntry> candidates;
  // The path is tried as given, then in its comparison form. The first folder with sessions ends
  // the loop, and its sessions are taken whatever folder their summaries name.
  for (const std::string& name : {percent_encode_component(wanted), percent_encode_component(path_compare_key(wanted))}) {
    const fs::path folder = root / name;
    if (!is_directory_path(folder)) continue;
    candidates = collect_cwd_dir_sessions(folder, wanted, source_home, linked);
    if (!candidates.empty()) break;
  }
  if (candidates.empty()) {
    std::error_code ec;
    fs::directory_iterator it(root, ec), end;
    if (ec) return fail(ec.message());
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      if (!is_directory_path(it->path())) continue;
      const std::string decoded = decode_cwd_dir_name(it->path().filename().string());
      const bool folder_matches = cwd_matches(decoded, wanted);
      for (auto& e : collect_cwd_dir_sessions(it->path(), decoded, source_home, linked)) {
        // In the scan a session counts if its folder's decoded name matches or if its own summary
        // names the path, so one kept under another folder name is still found.
        if (folder_matches || (e.cwd && cwd_matches(*e.cwd, wanted))) candidates.push_back(std::move(e));
      }
    }
  }
  if (candidates.empty()) return std::optional<CliSessionEntry>{};
  size_t best = 0;
  for (size_t i = 1; i < candidates.size(); ++i) {
    // A candidate replaces the best only when strictly later, so among equal times the first one
    // found stays.
    if (updated_later(candidates[i].updatedAt, candidates[best].updatedAt)) best = i;
  }
  return std::optional<CliSessionEntry>(std::move(candidates[best]));
}

}  // namespace morvet
