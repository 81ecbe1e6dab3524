// The voice tools act on agent sessions only through the session manager and the sessions index.
#include "voice/tool_dispatcher.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/json_strict.hpp"
#include "core/text_util.hpp"
#include "stores/sessions_index.hpp"
#include "voice/realtime_config.hpp"

namespace morvet {

namespace {

// Checks a voice tool's name, parses its argument text into a JSON object, and routes the call to
// a canned mock answer or to the session manager and the sessions index. Handlers return a JSON
// value or an error text, which dispatch_voice_tool hands back unchanged. Sessions that a tool
// creates or prompts by id are recorded in the VoiceHost under its mutex, and so is the turn
// started there. Where a handler names a session, connect comes before send or stop_turn, since
// connecting makes that session the live one.
constexpr uint32_t kDefaultListLimit = 20;
constexpr uint32_t kMaxListLimit = 50;

// Blank text counts as "{}", so a tool without required arguments can be called with nothing.
// Malformed JSON fails with the tool's own prefix, while valid JSON that is no object, such as
// [1], becomes an empty object and fails only where a handler misses a required key.
Result<Json> read_tool_args(std::string_view text, std::string_view parse_message) {
  std::string_view t = trim_unicode(text);
  if (t.empty()) t = "{}";
  auto parsed = parse_json(t);
  if (!parsed) return fail(fmt::format("{}{}", parse_message, parsed.error()));
  if (!parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

// Absent, non-string and blank values all come back as nothing, so callers have one case to
// handle: a title of "  " falls back to "Voice task" just as a missing one does.
std::optional<std::string> tool_str_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  std::string v(trim_unicode(it->get_ref<const std::string&>()));
  if (v.empty()) return std::nullopt;
  return v;
}

// A missing, negative, fractional or non-numeric limit gives 20; 5 stays 5, 200 is cut to 50, and
// 0 is kept, which makes the listing empty.
uint32_t tool_list_limit(const Json& args) {
  auto it = args.find("limit");
  if (it == args.end()) return kDefaultListLimit;
  uint64_t raw = 0;
  if (it->is_number_unsigned()) {
    raw = it->get<uint64_t>();
  } else if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    raw = static_cast<uint64_t>(it->get<int64_t>());
  } else {
    return kDefaultListLimit;
  }
  return std::min(static_cast<uint32_t>(raw), kMaxListLimit);
}

// The turn a voice tool just started in that session, so that ending the voice session stops only it.
void remember_delegated_turn(VoiceHost& host, SessionManager& mgr, const std::string& session_id) {
  // The manager is asked before host.mu is taken, so its call does not run under the voice lock.
  const std::optional<std::string> turn = mgr.turn_in_flight(session_id);
  std::lock_guard<std::mutex> g(host.mu);
  if (turn) {
    host.delegated_turns[session_id] = *turn;
  } else {
    // With no turn running, an older entry would name a turn that is already over, so it is
    // dropped.
    host.delegated_turns.erase(session_id);
  }
}

// The awaiting_permission flag repeats the state as a boolean, which run_voice_tool looks for to
// report the call as permission_pending.
Json snapshot_status(const SessionSnapshot& s) {
  const std::string state = serialize_session_state(s.state);
  return Json{{"session_id", json_or_null(s.session_id)},
              {"state", state},
              {"title", s.title},
              {"backend", s.backend},
              {"lastError", serialize_session_error(s.last_error)},
              {"awaiting_permission", state == "awaiting_permission"}};
}

// The status of one session, read without connecting it (which would make it live and demote the
// session the user is in): its entry when an agent process holds it, else its stored record.
Result<Json> session_status_by_id(SessionManager& mgr, const std::string& session_id) {
  const std::optional<SessionSnapshot> snap = mgr.session_snapshot(session_id);
  if (snap) return snapshot_status(*snap);
  for (const SessionMeta& m : load_sessions_index()) {
    if (m.id != session_id) continue;
    SessionSnapshot s;
    s.session_id = m.id;
    // No agent process holds the session at this point, so the state is set by hand rather than
    // read from anywhere.
    s.state = SessionState::Disconnected;
    s.title = m.title;
    s.backend = backend_name();
    return snapshot_status(s);
  }
  return fail(fmt::format("session not found: {}", session_id));
}

Result<Json> real_list_sessions(const Json& args, const VoiceState& state) {
  const uint32_t limit = tool_list_limit(args);
  std::vector<SessionMeta> records = load_sessions_index();
  // Without a project in the state no filter runs. Filtering and sorting must come before the cut:
  // with 30 records, 12 of them in this project, and a limit of 10, the answer holds the first 10
  // of those 12, while cutting first could drop matching sessions.
  if (state.projectId) {
    std::erase_if(records, [&](const SessionMeta& m) { return m.projectId != state.projectId; });
  }
  sort_sessions_index(records);
  if (records.size() > limit) records.resize(limit);
  Json sessions = Json::array();
  for (const SessionMeta& m : records) {
    sessions.push_back(Json{{"id", m.id},
                            {"title", m.title},
                            {"projectId", json_or_null(m.projectId)},
                            {"updatedAt", voice_session_time_text(m.updatedAt)}});
  }
  return Json{{"sessions", std::move(sessions)}};
}

// The record comes first because connect and send need its id. The host learns of the session and
// its turn only after send succeeds, and the turn lookup has to follow send, which is what starts
// the turn. A failing step returns its error at once and skips the later ones.
Result<Json> real_create_session(const Json& args, const AppHandle& app, SessionManager& mgr, VoiceHost& host,
                                 const VoiceState& state) {
  const auto prompt = tool_str_arg(args, "prompt");
  if (!prompt) return fail("create_agent_session requires prompt");
  const std::string title = tool_str_arg(args, "title").value_or("Voice task");
  auto record = create_session_record(state.projectId, title, false);
  if (!record) return fail(record.error());
  if (auto c = mgr.connect(app, state.projectPath, record->id, std::nullopt); !c) return fail(c.error());
  SendRequest req;
  req.text = *prompt;
  req.session_id = record->id;
  if (auto s = mgr.send(app, req); !s) return fail(s.error());
  remember_delegated_session(host, record->id);
  remember_delegated_turn(host, mgr, record->id);
  // Emitted after the session was remembered, so that the state sent out can already include its
  // id.
  emit_voice_state(host, app);
  emit_event(app, "session://index_changed", Json{{"reason", "voice_delegate"}, {"sessionId", record->id}});
  return Json{{"session_id", record->id}, {"title", record->title}, {"state", "streaming"}, {"accepted_prompt", *prompt}};
}

Result<Json> real_prompt_agent(const Json& args, const AppHandle& app, SessionManager& mgr, VoiceHost& host,
                               const VoiceState& state) {
  const auto prompt = tool_str_arg(args, "prompt");
  if (!prompt) return fail("prompt_agent requires prompt");
  const auto session_id = tool_str_arg(args, "session_id");
  // A named session is connected and remembered before the prompt goes out. Without an id the
  // request carries none, and neither delegated record is touched.
  if (session_id) {
    if (auto c = mgr.connect(app, state.projectPath, *session_id, std::nullopt); !c) return fail(c.error());
    remember_delegated_session(host, *session_id);
  }
  SendRequest req;
  req.text = *prompt;
  req.session_id = session_id;
  if (auto s = mgr.send(app, req); !s) return fail(s.error());
  if (session_id) remember_delegated_turn(host, mgr, *session_id);
  // Connecting made a named session the live one, so the live snapshot serves with or without an
  // id. It is read after send to show the state that follows the prompt.
  const SessionSnapshot snap = mgr.live_snapshot();
  return Json{{"session_id", json_or_null(snap.session_id)},
              {"state", serialize_session_state(snap.state)},
              {"accepted_prompt", *prompt}};
}

Result<Json> real_cancel_agent(const Json& args, const AppHandle& app, SessionManager& mgr, const VoiceState& state) {
  const auto session_id = tool_str_arg(args, "session_id");
  // A failed connect does not end the call: stop_turn still runs, and its result alone decides the
  // answer.
  if (session_id) (void)mgr.connect(app, state.projectPath, *session_id, std::nullopt);
  auto snap = mgr.stop_turn(app, session_id);
  if (!snap) return fail(snap.error());
  return Json{{"session_id", json_or_null(snap->session_id)},
              {"state", serialize_session_state(snap->state)},
              {"cancelled", true}};
}

// Touches neither the session manager nor the index, but refuses a missing prompt with the same
// texts as the real handlers. The last return answers the cancel tool without testing the name,
// relying on dispatch_voice_tool to have refused unknown names.
Result<Json> mock_tool(const std::string& name, const Json& args) {
  const auto session_id = tool_str_arg(args, "session_id");
  if (name == "list_sessions") {
    return Json{{"sessions", Json::array({Json{{"id", "mock-1"}, {"title", "Mock session"}, {"state", "ready"}}})}};
  }
  if (name == "create_agent_session") {
    const auto prompt = tool_str_arg(args, "prompt");
    if (!prompt) return fail("create_agent_session requires prompt");
    return Json{{"session_id", "mock-new"},
                {"title", tool_str_arg(args, "title").value_or("Voice task")},
                {"accepted_prompt", *prompt},
                {"state", "streaming"}};
  }
  if (name == "prompt_agent") {
    const auto prompt = tool_str_arg(args, "prompt");
    if (!prompt) return fail("prompt_agent requires prompt");
    return Json{{"session_id", session_id.value_or("live")}, {"accepted_prompt", *prompt}, {"state", "streaming"}};
  }
  if (name == "get_agent_status") {
    return Json{{"session_id", session_id.value_or("live")}, {"state", "ready"}, {"summary", "Mock agent is idle and ready."}};
  }
  return Json{{"session_id", session_id.value_or("live")}, {"cancelled", true}};
}

std::string_view tool_parse_message(const std::string& name) {
  if (name == "list_sessions") return "invalid list_sessions args: ";
  if (name == "create_agent_session") return "invalid create_agent_session args: ";
  if (name == "prompt_agent") return "invalid prompt_agent args: ";
  return "invalid session args: ";
}

}  // namespace

std::string serialize_session_state(SessionState state) { return std::string(session_state_json(state)); }

Json serialize_session_error(const std::optional<SessionError>& error) {
  if (!error) return nullptr;
  return Json(*error);
}

// Worked through: "2025-03-04T05:06:07.250Z" loses its Z, the T becomes a space, and the offset is
// appended, giving "2025-03-04 05:06:07.250 +00:00".
std::string voice_session_time_text(UtcTime t) {
  std::string text = format_rfc3339_utc(t);  // "2025-03-04T05:06:07.250Z"
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  if (const size_t tpos = text.find('T'); tpos != std::string::npos) text[tpos] = ' ';
  return text + " +00:00";
}

// Locks host.mu itself, so a caller must not hold it already: std::mutex is not recursive.
// Prompting one session twice leaves a single entry, at the place of its first use.
void remember_delegated_session(VoiceHost& host, const std::string& session_id) {
  std::lock_guard<std::mutex> g(host.mu);
  auto& ids = host.state.delegatedSessionIds;
  if (std::find(ids.begin(), ids.end(), session_id) == ids.end()) ids.push_back(session_id);
}

Result<Json> dispatch_voice_tool(const std::string& name, std::string_view args_text, const AppHandle& app,
                                 SessionManager& mgr, VoiceHost& host, const VoiceState& state) {
  if (!is_voice_tool_name(name)) return fail("unknown tool: " + name);
  // Parsing precedes the mock check, so malformed arguments fail alike in both modes.
  auto args = read_tool_args(args_text, tool_parse_message(name));
  if (!args) return fail(args.error());
  if (voice_mock_mode()) {
    auto out = mock_tool(name, *args);
    if (!out) return out;
    if (auto it = out->find("session_id"); it != out->end() && it->is_string() && name != "list_sessions") {
      remember_delegated_session(host, it->get<std::string>());
      emit_voice_state(host, app);
    }
    return out;
  }
  if (name == "list_sessions") return real_list_sessions(*args, state);
  if (name == "create_agent_session") return real_create_session(*args, app, mgr, host, state);
  if (name == "prompt_agent") return real_prompt_agent(*args, app, mgr, host, state);
  if (name == "get_agent_status") {
    if (const auto sid = tool_str_arg(*args, "session_id")) return session_status_by_id(mgr, *sid);
    return snapshot_status(mgr.live_snapshot());
  }
  // The name check above and the four tests leave only the cancel tool here.
  return real_cancel_agent(*args, app, mgr, state);
}

}  // namespace morvet
