// The plan bar store and the merges of agent plans and agent exits into it.
#include "session_manager/plan_chrome.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/file_io.hpp"
#include "core/json_strict.hpp"
#include "core/store_lock.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"
#include "session_manager/tool_identity.hpp"
#include "stores/message_journal.hpp"
#include "stores/session_writes.hpp"

namespace morvet {

namespace {

// The id becomes a directory name under the sessions folder, so load and save both refuse a blank
// one, and one with a backslash, before building a path from it.
bool usable_session_id(std::string_view id) {
  return !trim_unicode(id).empty() && is_valid_session_id(id) && id.find('\\') == std::string_view::npos;
}

// A missing key and an explicit null both end as an empty optional. Any other value of the wrong
// type throws.
template <class T>
void read_opt(const Json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    out.reset();
    return;
  }
  out = it->get<T>();
}

// A missing key leaves `out` as it was, but a null is not treated as missing: `"title": null`
// throws and fails the whole record.
template <class T>
void read_val(const Json& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end()) out = it->get<T>();
}

// Turns a blank id into none, so that it neither matches a closed call nor replaces a stored one.
std::optional<std::string> trimmed_opt(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  auto t = trim_unicode(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

void to_json(Json& j, const PlanChromeStored& p) {
  j = Json::object();
  j["title"] = p.title;
  j["body"] = p.body;
  j["entries"] = p.entries;
  j["waiting"] = p.waiting;
  j["visible"] = p.visible;
  j["rpcId"] = json_or_null(p.rpcId);
  j["toolCallId"] = json_or_null(p.toolCallId);
  j["barDismissed"] = p.barDismissed;
  j["userClosed"] = p.userClosed;
  j["closedToolCallId"] = json_or_null(p.closedToolCallId);
  j["closedRpcId"] = json_or_null(p.closedRpcId);
  j["gateStale"] = p.gateStale;
  j["awaitingAgentApproval"] = p.awaitingAgentApproval;
  j["updatedAt"] = p.updatedAt;
}

void from_json(const Json& j, PlanChromeStored& p) {
  // `find` on a non-object finds nothing, so without this check a file holding `[]` would load as
  // an all-default record.
  if (!j.is_object()) throw nlohmann::detail::type_error::create(302, "plan bar record is not an object", &j);
  p = PlanChromeStored{};
  read_val(j, "title", p.title);
  read_val(j, "body", p.body);
  // Taken with whatever type it has, which is why later code tests `is_array` before counting or
  // cutting entries.
  if (auto it = j.find("entries"); it != j.end()) p.entries = *it;
  read_val(j, "waiting", p.waiting);
  read_val(j, "visible", p.visible);
  read_opt(j, "rpcId", p.rpcId);
  read_opt(j, "toolCallId", p.toolCallId);
  read_val(j, "barDismissed", p.barDismissed);
  read_val(j, "userClosed", p.userClosed);
  read_opt(j, "closedToolCallId", p.closedToolCallId);
  read_opt(j, "closedRpcId", p.closedRpcId);
  read_val(j, "gateStale", p.gateStale);
  read_val(j, "awaitingAgentApproval", p.awaitingAgentApproval);
  read_val(j, "updatedAt", p.updatedAt);
}

std::string sanitize_plan_body(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (char c : body) {
    if (c != '\0') out.push_back(c);
  }
  // The limit applies after the NULs are gone, and the ellipsis comes on top: 250000 ASCII bytes
  // become 200000 plus the 3 of "…". Passing that result through again cuts it at the same place,
  // so the second pass made by save_plan_chrome changes nothing.
  if (out.size() > kPlanBodyMaxBytes) {
    out = std::string(utf8_cut_bytes(out, kPlanBodyMaxBytes));
    out += "\u2026";
  }
  return out;
}

std::optional<PlanChromeStored> load_plan_chrome(std::string_view session_id) {
  if (!usable_session_id(session_id)) return std::nullopt;
  auto dir = session_dir(session_id);
  if (!dir) return std::nullopt;
  auto read = read_whole_file(*dir / "plan_chrome.json", kSettingsFileCap);
  if (!read) return std::nullopt;
  const std::string text = std::move(*read);
  if (trim_unicode(text).empty()) return std::nullopt;
  try {
    return parse_json(text).value().get<PlanChromeStored>();
  } catch (const std::exception&) {
    // One field of the wrong type gives up the whole record; nothing is loaded in part.
    return std::nullopt;
  }
}

Status save_plan_chrome(std::string_view session_id, const PlanChromeStored& record) {
  if (!usable_session_id(session_id)) return fail("empty session id");
  auto dir = session_dir(session_id);
  if (!dir) return fail("empty session id");
  // Asked for before the directory is created, so a refused write returns without reaching
  // create_directories.
  auto admitted = SessionWrite::admit(session_id);
  if (!admitted) return fail(admitted.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return fail(ec.message());
  // The limits and the time stamp go into a copy; the caller's record is not changed by saving.
  PlanChromeStored copy = record;
  copy.body = sanitize_plan_body(copy.body);
  if (copy.entries.is_array() && copy.entries.size() > kPlanEntriesMax) {
    copy.entries.erase(copy.entries.begin() + kPlanEntriesMax, copy.entries.end());
  }
  if (copy.updatedAt.empty()) copy.updatedAt = utc_now_rfc3339();
  std::string text;
  try {
    // Invalid UTF-8 from an agent is written as replacement characters; the default handler would
    // throw and the bar would not be saved.
    text = Json(copy).dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return locked_atomic_write(*dir / "plan_chrome.json", text);
}

void plan_bar_apply_plan(std::string_view session_id, const Json& entries, const std::optional<std::string>& body,
                         bool gate, uint64_t gate_rpc_id, const std::optional<std::string>& tool_call_id) {
  if (trim_unicode(session_id).empty()) return;
  PlanChromeStored rec = load_plan_chrome(session_id).value_or(PlanChromeStored{});
  const std::optional<std::string> call = trimmed_opt(tool_call_id);
  if (rec.userClosed) {
    // A bar the user closed stays closed for the same request. After closing request 7, request 7
    // sent again changes nothing, while request 8 reopens the bar. A plain update stays closed
    // when it names the closed tool call or names none, and reopens the bar when it names another.
    const bool stay_closed = (gate && rec.closedRpcId == gate_rpc_id) ||
                             (call && !gate && rec.closedToolCallId == call) || (!gate && !call);
    if (stay_closed) return;
    rec.userClosed = false;
    rec.closedRpcId.reset();
    rec.closedToolCallId.reset();
  }
  // A missing or blank body keeps the stored one, so an update that brings only entries does not
  // wipe the text. An empty entries list likewise keeps the stored entries.
  if (body && !trim_unicode(*body).empty()) rec.body = sanitize_plan_body(trim_unicode(*body));
  if (entries.is_array() && !entries.empty()) {
    Json kept = Json::array();
    for (size_t i = 0; i < entries.size() && i < kPlanEntriesMax; ++i) kept.push_back(entries[i]);
    rec.entries = std::move(kept);
  }
  if (gate) {
    rec.rpcId = gate_rpc_id;
    rec.gateStale = false;
    rec.awaitingAgentApproval = true;
    rec.waiting = false;
  } else if (!rec.rpcId) {
    // While an approval request is pending, a plain update leaves `waiting` alone, so it cannot
    // undo the state the request set.
    rec.waiting = true;
  }
  if (call) rec.toolCallId = call;
  rec.visible = true;
  rec.barDismissed = false;
  rec.updatedAt = utc_now_rfc3339();
  (void)save_plan_chrome(session_id, rec);
}

void clear_plan_chrome_flags(std::string_view session_id) {
  if (trim_unicode(session_id).empty()) return;
  auto rec = load_plan_chrome(session_id);
  if (!rec) return;
  // With no trace of an approval request there is nothing to mark, and returning here keeps
  // `updatedAt` from moving.
  if (!rec->rpcId && !rec->gateStale && !rec->awaitingAgentApproval) return;
  // With the id gone, the next plain update in plan_bar_apply_plan sets `waiting` again.
  rec->rpcId.reset();
  rec->gateStale = true;
  rec->waiting = false;
  rec->updatedAt = utc_now_rfc3339();
  (void)save_plan_chrome(session_id, *rec);
}

}  // namespace morvet
