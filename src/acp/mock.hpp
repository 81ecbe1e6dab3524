// The in-process stand-in for the agent (MORVET_GUI_ACP=mock): a fixed fake reply streamed in chunks.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/errors.hpp"
#include "core/json.hpp"

namespace morvet {

inline constexpr std::chrono::milliseconds kMockChunkPause{25};
inline constexpr size_t kMockChunkChars = 6;

// True when MORVET_GUI_ACP is exactly "mock" in any letter case; read on every call.
bool mock_acp_enabled();

// The backend a session names: the agent CLI over its standard streams, or the mock agent.
inline constexpr const char* kBackendStdio = "morvet_agent_stdio";
inline constexpr const char* kBackendMock = "mock_acp";
// The backend a connect picks now: kBackendMock while the mock agent is selected, else kBackendStdio.
const char* agent_backend_name();
// True when a connect in `connect_mode` gets the mock agent: the mock is selected, or the mode is one of
// the front-end's test switches ("mock", "fail_cli_not_found").
bool mock_agent_chosen(const std::optional<std::string>& connect_mode);
// The mock agent's connect refusal: CLI_NOT_FOUND in "fail_cli_not_found" mode, else nothing.
std::optional<SessionError> mock_connect_refusal(const std::optional<std::string>& connect_mode);
// True when a session of `backend` is answered by the mock agent: its backend says so, or the mock is
// selected (then every session is).
bool runs_mock_agent(std::string_view backend);

// "Mock ACP reply: I received «<prompt>». ..." — the whole fake reply.
std::string mock_reply_text(std::string_view prompt);
// The reply cut into chunks of six characters (never inside a character).
std::vector<std::string> mock_reply_chunks(std::string_view prompt);

struct MockStreamChunk {
  std::string session_id;
  std::string message_id;
  std::string text;
  bool done = false;
};
// The "session://stream" payload: {"done","kind":"assistant","messageId","sessionId","text"}.
Json mock_stream_payload(const MockStreamChunk& chunk);

// Publishes the fake reply chunk by chunk through `publish` (the session manager's emit step), with
// `pause` between chunks; a set stop flag ends it at the next chunk boundary with one empty done chunk.
void mock_acp_reply(const std::string& session_id, const std::string& message_id, const std::string& prompt,
                    const std::shared_ptr<std::atomic<bool>>& stop, std::chrono::milliseconds pause,
                    const std::function<void(const MockStreamChunk&)>& publish);
// As above, the stop asked of `stopped` at each chunk boundary.
void mock_acp_reply(const std::string& session_id, const std::string& message_id, const std::string& prompt,
                    const std::function<bool()>& stopped, std::chrono::milliseconds pause,
                    const std::function<void(const MockStreamChunk&)>& publish);

}  // namespace morvet
