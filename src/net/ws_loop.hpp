// The receive loop of one open WebSocket client connection: frames handed to the caller, a heartbeat
// timer with the rule for heartbeats the peer answers, and a stop that closes the socket.
#pragma once
#include <chrono>
#include <functional>

#include "core/result.hpp"
#include "net/ws_client.hpp"

namespace morvet::net {

struct WsLoopHooks {
  // Read between frames; true closes the connection with the closing handshake and ends normally.
  std::function<bool()> stopped;
  // How often the stop is looked at while no frame comes.
  std::chrono::milliseconds stop_poll{100};
  // The heartbeat interval, asked again after every beat (a peer may change it); zero or no function
  // means no heartbeat. The first beat comes one interval after the start.
  std::function<std::chrono::milliseconds()> heartbeat_interval;
  // Sends the heartbeat; a failure ends the connection with it.
  std::function<Status(WsConnection&)> on_heartbeat;
  // A text or binary frame; a failure ends the connection with it (after closing the socket).
  std::function<Status(WsConnection&, const WsMessage&)> on_message;
};

// A heartbeat that the platform answers (a Heartbeat ACK, a pong frame of its own): a beat that is due
// while the one before it is still unanswered shows a dead connection whose socket looks alive.
class HeartbeatAnswers {
 public:
  // As a beat goes out: fails when the beat before it got no answer.
  Status beat();
  // The peer answered the last beat.
  void answered() { outstanding_ = false; }
  // The beats start over (the peer restarted the timer): the next one is not checked.
  void restart() { outstanding_ = false; }

 private:
  bool outstanding_ = false;
};

// Runs until the peer closes (success), the stop is set (success, after our Close), a read fails (its
// error text) or a hook fails (its error).
Status run_ws_loop(WsConnection& connection, const WsLoopHooks& hooks);

}  // namespace morvet::net
