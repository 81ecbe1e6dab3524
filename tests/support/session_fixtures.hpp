// Shared pieces of the session tests: quick timings and the fake agent's opening handshake.
#pragma once
#include <chrono>

#include "core/json.hpp"
#include "session_manager/manager.hpp"

namespace morvet::test {

// Timings that keep the mock agent, the connect and the prewarm quick.
inline SessionTimings quick_session_timings() {
  SessionTimings t;
  t.mock_connect_delay = std::chrono::milliseconds(5);
  t.prewarm_wait = std::chrono::milliseconds(50);
  t.prewarm_poll = std::chrono::milliseconds(10);
  t.mock_step = std::chrono::milliseconds(1);
  return t;
}

// Quick timings with a one-second wait for the agent's answer to an MCP server update.
inline SessionTimings quick_mcp_session_timings() {
  SessionTimings t = quick_session_timings();
  t.mcp_update_timeout = std::chrono::seconds(1);
  return t;
}

// One step of the fake agent's scenario: the request it expects and its reply.
inline Json step(const char* method, Json reply) { return Json{{"expect", method}, {"reply", std::move(reply)}}; }

// The fake agent's steps for initialize, authenticate, session/new (session/load to resume) and the
// mode switch, each answered; the agent session is "agent-1".
inline Json handshake_steps(bool resume = false) {
  return Json::array({step("initialize", Json::object()), step("authenticate", Json::object()),
                      step(resume ? "session/load" : "session/new", Json{{"sessionId", "agent-1"}}),
                      step("session/set_mode", Json::object())});
}

}  // namespace morvet::test
