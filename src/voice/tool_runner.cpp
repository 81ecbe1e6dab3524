// The voice tool runner: generations tell a run that the session stopped or a newer run began meanwhile.
#include "voice/tool_runner.hpp"

#include "core/text_util.hpp"
#include "voice/errors.hpp"
#include "voice/tool_dispatcher.hpp"

namespace morvet {

namespace {

// Runs one voice tool call from start to finish: it marks the voice state busy, dispatches the
// tool, clears the state and turns the outcome into events and a return value. Each run takes a
// new number from host.tool_generation and compares it before and after the dispatch, so a run
// that was stopped or overtaken answers "cancelled" instead of its own outcome. Soft failures
// travel as ordinary JSON values with ok set to false, and only hard failures come back as errors.
// The shared voice state is changed under host.mu and emitted once the lock is released.
constexpr const char* kCancelledBeforeStart = "voice stopped \u2014 Build tool cancelled before start";
constexpr const char* kCancelledInFlight = "voice stopped \u2014 in-flight Build tool cancelled";

// Example: a run holding generation 5 is stale as soon as another run raises the counter to 6. A
// set stop flag makes it stale even when the numbers still match.
bool run_is_current(VoiceHost& host, uint64_t generation) {
  std::lock_guard<std::mutex> g(host.mu);
  return host.tool_generation == generation && !host.stop_flag->load();
}

void clear_tool(VoiceHost& host, const AppHandle& app) {
  set_active_tool(host, app, std::nullopt, std::nullopt);
  finish_voice_tool(host, app);
}

}  // namespace

Json soft_failure_result(const std::string& reason, const std::string& message) {
  return Json{{"ok", false}, {"reason", reason}, {"message", message}};
}

void set_active_tool(VoiceHost& host, const AppHandle& app, const std::optional<std::string>& name,
                     const std::optional<std::string>& status) {
  {
    std::lock_guard<std::mutex> g(host.mu);
    host.state.activeTool = name;
    host.state.toolStatus = status;
    // Clearing the name leaves the three mode flags alone; finish_voice_tool is what takes the
    // state out of thinking.
    if (name) {
      host.state.thinking = true;
      host.state.listening = false;
      host.state.speaking = false;
    }
  }
  emit_voice_state(host, app);
}

void finish_voice_tool(VoiceHost& host, const AppHandle& app) {
  {
    std::lock_guard<std::mutex> g(host.mu);
    host.state.thinking = false;
    // Listening resumes only in an active session that is not speaking. Otherwise the tool name
    // and status stay as they are, which is why clear_tool resets them first.
    if (host.state.active && !host.state.speaking) {
      host.state.listening = true;
      host.state.activeTool.reset();
      host.state.toolStatus.reset();
    }
  }
  emit_voice_state(host, app);
}

Result<Json> run_voice_tool(const AppHandle& app, SessionManager& mgr, VoiceHost& host, const VoiceState& state,
                            const std::string& name, const std::string& args_text, const VoiceToolDispatch& dispatch) {
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> g(host.mu);
    // The counter is raised and read under one lock, so two runs starting together cannot get the
    // same number.
    generation = ++host.tool_generation;
    host.state.thinking = true;
    host.state.listening = false;
    host.state.speaking = false;
  }
  emit_voice_state(host, app);
  set_active_tool(host, app, name, std::string("tool_running"));
  emit_event(app, "voice://tool", Json{{"name", name}, {"status", "tool_running"}, {"args", args_text}});

  // A stop during the events above ends the run here, before the tool has done any work.
  if (!run_is_current(host, generation)) {
    const Json result = soft_failure_result("cancelled", kCancelledBeforeStart);
    clear_tool(host, app);
    emit_event(app, "voice://tool",
               Json{{"name", name}, {"status", "soft_fail"}, {"reason", "cancelled"}, {"errorClass", "cancelled"},
                    {"result", result}});
    return result;
  }

  Result<Json> outcome = dispatch ? dispatch(name, args_text, state)
                                  : dispatch_voice_tool(name, args_text, app, mgr, host, state);

  if (!run_is_current(host, generation)) {
    const Json result = soft_failure_result("cancelled", kCancelledInFlight);
    clear_tool(host, app);
    emit_event(app, "voice://tool",
               Json{{"name", name}, {"status", "soft_fail"}, {"reason", "cancelled"}, {"errorClass", "cancelled"},
                    {"message", kCancelledInFlight}, {"result", result}});
    emit_event(app, "voice://tool_result",
               Json{{"name", name}, {"status", "soft_fail"}, {"reason", "cancelled"}, {"result", result}});
    return result;
  }
  // Must come before the permission_pending state is set further down, which it would otherwise
  // wipe.
  clear_tool(host, app);

  if (!outcome) {
    const std::string& text = outcome.error();
    const std::string cls = classify_voice_error(text);
    if (is_soft_voice_error_class(cls)) {
      const Json result = soft_failure_result(cls, text);
      emit_event(app, "voice://tool",
                 Json{{"name", name}, {"status", "soft_fail"}, {"reason", cls}, {"errorClass", cls}, {"message", text},
                      {"result", result}});
      emit_event(app, "voice://tool_result",
                 Json{{"name", name}, {"status", "soft_fail"}, {"reason", cls}, {"result", result}});
      return result;
    }
    emit_event(app, "voice://tool",
               Json{{"name", name}, {"status", "error"}, {"reason", cls}, {"errorClass", cls}, {"message", text}});
    emit_event(app, "voice://error", Json{{"message", "tool " + name + ": " + text}, {"errorClass", cls}});
    return fail(text);
  }

  const Json& v = *outcome;
  // Only a boolean false under "ok" counts; a missing key or a 0 leaves the call "completed".
  const bool soft = v.is_object() && v.contains("ok") && v["ok"].is_boolean() && !v["ok"].get<bool>();
  const std::string status = soft ? "soft_fail" : "completed";
  Json payload{{"name", name}, {"status", status}, {"args", args_text}, {"result", v}};
  if (soft) {
    std::string reason = "unknown";
    if (auto it = v.find("reason"); it != v.end() && it->is_string()) {
      std::string r(trim_unicode(it->get_ref<const std::string&>()));
      if (!r.empty()) reason = std::move(r);
    }
    payload["reason"] = reason;
  }
  if (v.is_object()) {
    auto it = v.find("session_id");
    if (it == v.end()) it = v.find("sessionId");
    if (it != v.end() && it->is_string()) payload["sessionId"] = *it;
    if (auto ap = v.find("awaiting_permission"); ap != v.end() && ap->is_boolean() && ap->get<bool>()) {
      payload["status"] = "permission_pending";
      set_active_tool(host, app, name, std::string("permission_pending"));
    }
  }
  emit_event(app, "voice://tool", payload);
  Json result_status = status;
  if (v.is_object()) {
    // A "status" in the tool's own value wins over the computed one and is copied whatever its
    // JSON type.
    if (auto it = v.find("status"); it != v.end()) result_status = *it;
  }
  emit_event(app, "voice://tool_result", Json{{"name", name}, {"status", result_status}, {"result", v}});
  return v;
}

}  // namespace morvet
