// The live voice session: one WebSocket to the realtime endpoint, a reader that turns server events into
// front-end events and tool runs, and a writer that streams the microphone.
#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "net/ws_client.hpp"
#include "session_manager/manager.hpp"
#include "voice/host.hpp"

namespace morvet {

inline constexpr const char* kRealtimePath = "/v1/realtime?model=zivo-voice-latest";

// Where the session connects and how long its loops wait; tests point it at a local fake.
struct RealtimeOptions {
  std::string url;  // empty: wss:// on the maker's API host with kRealtimePath
  net::WsClientOptions ws;
  std::chrono::milliseconds read_wait{200};
  std::chrono::milliseconds write_wait{50};
};

struct RealtimeSession {
  AppHandle app;
  std::string credential;
  std::string voice;
  std::string instructions;
  Json tools;
  std::shared_ptr<VoiceHost> host;
  std::shared_ptr<SessionManager> mgr;
  std::shared_ptr<PcmQueue> audio;
  std::shared_ptr<std::atomic<bool>> stop_flag;
};

// The session to its end: nothing for a normal end (stop, server close), else the error text.
Status realtime_session(const RealtimeSession& session, const RealtimeOptions& options);
// realtime_session, with an error logged and sent as `voice://error`.
void run_realtime_loop(const RealtimeSession& session, const RealtimeOptions& options);

}  // namespace morvet
