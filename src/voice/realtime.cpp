// The realtime session's reader and writer; the host's lock is taken only for state changes and copies.
#include "voice/realtime.hpp"

#include <set>
#include <thread>

#include <fmt/format.h>

#include "app_config/service_hosts.hpp"
#include "core/base64.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/named_thread.hpp"
#include "voice/errors.hpp"
#include "voice/realtime_config.hpp"
#include "voice/tool_runner.hpp"

namespace morvet {

namespace {

// Runs one live voice session over a WebSocket: the calling thread reads server events while a
// second thread sends microphone audio. Server events become front-end events, phase changes or
// tool runs, and tool results go back over the same socket. The stop flag ends both threads and,
// by its identity, also tells whether this session is still the host's current one. Setup has a
// fixed order: connect, send the session settings, start the writer, then read.
constexpr const char* kVoiceLog = "voice";

std::string realtime_url(const RealtimeOptions& options) {
  if (!options.url.empty()) return options.url;
  std::string host(kMakerApiOrigin);
  if (host.starts_with("https://")) host = host.substr(8);
  return "wss://" + host + kRealtimePath;
}

// A change of the phase flags while this session is still the host's current one.
void set_phase(const RealtimeSession& s, bool listening, bool speaking, bool thinking) {
  {
    // The block ends before the emission because emit_voice_state locks the same mutex to take its
    // copy; calling it inside would deadlock.
    std::lock_guard<std::mutex> g(s.host->mu);
    // Compares the pointers, not the values: a newer session has another flag object, and its
    // phases must not be overwritten by this one.
    if (s.host->stop_flag != s.stop_flag) return;
    s.host->state.listening = listening;
    s.host->state.speaking = speaking;
    s.host->state.thinking = thinking;
  }
  emit_voice_state(*s.host, s.app);
}

void emit_transcript(const AppHandle& app, const char* role, const std::string& text, bool final) {
  emit_event(app, "voice://transcript", Json{{"role", role}, {"text", text}, {"final", final}});
}

const Json* at_pointer(const Json& j, const char* pointer) {
  const Json::json_pointer p(pointer);
  // Looked up first because at() throws on a missing path. The pointer returned points into j and
  // lives no longer than it.
  if (!j.contains(p)) return nullptr;
  return &j.at(p);
}

// Streams the microphone until the stop, the channel's close, a failed send or the reader's failure;
// audio pushed after that is refused rather than queued for no one.
void run_writer(const std::shared_ptr<net::WsConnection>& ws, const std::shared_ptr<PcmQueue>& audio,
                const std::shared_ptr<std::atomic<bool>>& stop_flag,
                const std::shared_ptr<std::atomic<bool>>& read_failed, std::chrono::milliseconds wait) {
  std::string buffer;
  // Both flags are looked at again after each pop, so the wait bounds how long an idle writer
  // takes to notice a stop.
  while (!stop_flag->load() && !read_failed->load()) {
    const PcmQueue::Pop got = audio->pop(wait, buffer);
    if (got == PcmQueue::Pop::Closed) break;
    if (got == PcmQueue::Pop::Timeout || buffer.empty()) continue;
    const Json msg{{"type", "input_audio_buffer.append"}, {"audio", base64_encode(buffer)}};
    if (!ws->send_text(msg.dump())) break;
  }
  audio->end_receiver();
  ws->close();
}

// Reads function calls out of the three event types that announce them; a call announced by several
// of them runs once, and its outcome goes back to the model as the call's output.
class FunctionCalls {
 public:
  // Runs on the reader's thread, so no further server message is read until the tool returns, and
  // seen_ needs no lock. The fields are looked for at the top level first, then under "item", as
  // the event types place them differently.
  void handle(const RealtimeSession& s, net::WsConnection& ws, const Json& event) {
    std::string name;
    const Json* n = at_pointer(event, "/name");
    if (n == nullptr) n = at_pointer(event, "/item/name");
    if (n != nullptr && n->is_string()) name = n->get<std::string>();
    std::string args = "{}";
    const Json* a = event.contains("arguments") ? &event["arguments"] : at_pointer(event, "/item/arguments");
    if (a != nullptr && a->is_string()) args = a->get<std::string>();
    // Tested before the call id is recorded. An event that carries the id but no usable name thus
    // does not use it up, and a later event with the name can still run the call.
    if (!is_voice_tool_name(name)) return;
    std::optional<std::string> call_id;
    const Json* c = event.contains("call_id") ? &event["call_id"] : at_pointer(event, "/item/call_id");
    if (c != nullptr && c->is_string() && !c->get_ref<const std::string&>().empty()) call_id = c->get<std::string>();
    // insert reports false for an id already present, which is how a repeated announcement ends
    // here.
    if (call_id && !seen_.insert(*call_id).second) return;

    const VoiceState state = copy_voice_state(*s.host);
    if (!s.mgr) return;
    auto outcome = run_voice_tool(s.app, *s.mgr, *s.host, state, name, args);
    // Without an id there is nothing to tie an output to, so the tool has run but no answer is
    // sent.
    if (!call_id) return;
    // A failed tool is answered too, as {"ok": false, "error": ...}, so the model learns of the
    // failure.
    const Json output = outcome ? *outcome : Json{{"ok", false}, {"error", outcome.error()}};
    // The output field is a string holding JSON, hence the inner dump before the whole item is
    // dumped.
    const Json item{{"type", "conversation.item.create"},
                    {"item", Json{{"type", "function_call_output"}, {"call_id", *call_id}, {"output", output.dump()}}}};
    // The request for a new response follows only once the output has been sent, since the model
    // is to answer on the strength of it.
    if (!ws.send_text(item.dump())) return;
    (void)ws.send_text(Json{{"type", "response.create"}}.dump());
  }

 private:
  std::set<std::string> seen_;
};

// Picks the action by the exact event type; unlisted types are ignored. Each phase change sets
// exactly one of listening, speaking and thinking. An "error" event is passed on to the front-end
// but does not end the session.
void handle_server_event(const RealtimeSession& s, net::WsConnection& ws, const Json& ev, const std::string& type,
                         FunctionCalls& calls) {
  if (type == "response.created" || type == "response.output_item.added") {
    set_phase(s, false, false, true);
  } else if (type == "response.audio.delta" || type == "response.output_audio.delta") {
    if (auto it = ev.find("delta"); it != ev.end() && it->is_string()) {
      emit_event(s.app, "voice://audio", Json{{"delta", *it}});
    }
    set_phase(s, false, true, false);
  } else if (type == "response.text.delta" || type == "response.output_text.delta") {
    if (auto it = ev.find("delta"); it != ev.end() && it->is_string()) {
      emit_transcript(s.app, "assistant", it->get<std::string>(), false);
    }
  } else if (type == "response.done" || type == "response.audio.done" || type == "response.output_audio.done" ||
             type == "input_audio_buffer.speech_started" || type == "input_audio_buffer.speech_stopped") {
    set_phase(s, true, false, false);
  } else if (type == "response.output_text.done" || type == "conversation.item.input_audio_transcription.completed") {
    auto it = ev.find("transcript");
    if (it == ev.end()) it = ev.find("text");
    if (it != ev.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      // Of the two types that reach this line, only the "input_audio_transcription" one contains
      // the fragment, so it is the user's speech and the other the assistant's text.
      const bool user = type.find("input_audio") != std::string::npos;
      emit_transcript(s.app, user ? "user" : "assistant", it->get<std::string>(), true);
    }
  } else if (type == "response.function_call_arguments.done" || type == "response.output_item.done" ||
             type == "conversation.item.completed") {
    calls.handle(s, ws, ev);
  } else if (type == "error") {
    std::string message = "voice error";
    const Json* m = at_pointer(ev, "/error/message");
    // The top-level message is a fallback for when the nested one is absent; if neither is a
    // string, the generic text stays.
    if (m == nullptr && ev.contains("message")) m = &ev["message"];
    if (m != nullptr && m->is_string()) message = m->get<std::string>();
    emit_event(s.app, "voice://error", Json{{"message", message}, {"errorClass", classify_voice_error(message)}});
  }
}

}  // namespace

Status realtime_session(const RealtimeSession& s, const RealtimeOptions& options) {
  auto endpoint = net::parse_ws_url(realtime_url(options));
  if (!endpoint) return fail("ws request: " + endpoint.error());
  const std::string auth = "Bearer " + s.credential;
  if (auto st = net::check_header_value(auth); !st) return fail("auth header: " + st.error());
  net::WsClientOptions ws_options = options.ws;
  // Lets a stop reach the connection attempt, before the read loop exists. The callback holds its
  // own reference to the flag.
  ws_options.abandoned = [flag = s.stop_flag] { return flag->load(); };
  auto ws = net::ws_connect(*endpoint, {{"Authorization", auth}}, ws_options);
  if (!ws) return fail("voice websocket connect failed: " + ws.error());
  log::info(kVoiceLog, "realtime connected");
  // Shared because the writer thread holds the connection as well as this one.
  const std::shared_ptr<net::WsConnection> shared = std::move(*ws);
  net::WsConnection& conn = *shared;

  const Json update{{"type", "session.update"},
                    {"session", Json{{"voice", s.voice},
                                     {"instructions", s.instructions},
                                     {"turn_detection", Json{{"type", "server_vad"}}},
                                     {"tools", s.tools},
                                     {"modalities", Json::array({"text", "audio"})}}}};
  // Sent before the writer starts, so the settings go out ahead of the first audio.
  if (auto st = conn.send_text(update.dump()); !st) return fail("session.update send: " + st.error());
  emit_transcript(s.app, "system", "Live voice connected.", true);

  // Kept apart from the stop flag so that a read failure can end the writer without marking the
  // session as stopped.
  auto read_failed = std::make_shared<std::atomic<bool>>(false);
  auto writer = spawn_named_thread(
      "voice-writer", [shared, audio = s.audio, flag = s.stop_flag, read_failed, wait = options.write_wait] {
        run_writer(shared, audio, flag, read_failed, wait);
      });
  if (!writer) {
    conn.close();
    return fail("voice writer: " + writer.error());
  }
  FunctionCalls calls;
  std::optional<std::string> read_error;
  while (!s.stop_flag->load()) {
    auto msg = conn.read(options.read_wait);
    if (!msg) {
      read_error = "ws read: " + msg.error();
      break;
    }
    // No message within the wait is not an error; the loop goes round to look at the stop flag.
    if (!*msg) continue;
    if ((*msg)->kind == net::WsMessage::Kind::Closed) break;
    // Binary frames are taken as raw audio and encoded, giving the front-end the same event shape
    // as the text deltas.
    if ((*msg)->kind == net::WsMessage::Kind::Binary) {
      emit_event(s.app, "voice://audio", Json{{"delta", base64_encode((*msg)->data)}});
      continue;
    }
    const Json ev = parse_json_or_discarded((*msg)->data);
    if (!ev.is_object()) continue;
    auto type = ev.find("type");
    if (type == ev.end() || !type->is_string()) continue;
    handle_server_event(s, conn, ev, type->get<std::string>(), calls);
  }
  if (read_error) {
    // The writer ends at once; the close cuts a send it may be stuck in. The state stays for the
    // front-end's stop.
    read_failed->store(true);
    conn.close();
    writer->join();
    return fail(*read_error);
  }
  // After a close by the server the flag may still be unset. It must be set before the join, or
  // the writer could go on waiting for audio and the join with it.
  s.stop_flag->store(true);
  writer->join();
  {
    std::lock_guard<std::mutex> g(s.host->mu);
    // A newer session may have taken over during the join; the state is then its own and is left
    // alone.
    if (s.host->stop_flag != s.stop_flag) return {};
    s.host->state.mode = "idle";
    s.host->state.active = false;
  }
  emit_voice_state(*s.host, s.app);
  return {};
}

void run_realtime_loop(const RealtimeSession& session, const RealtimeOptions& options) {
  // Also covers failures from before the writer existed, such as a refused connection, where
  // nothing else would have ended the queue's receiving side.
  if (auto st = realtime_session(session, options); !st) {
    // Nothing reads the audio of a failed session any more.
    session.audio->end_receiver();
    log::warn(kVoiceLog, "realtime loop ended: {}", st.error());
    emit_event(session.app, "voice://error", Json{{"message", st.error()}});
  }
}

}  // namespace morvet
