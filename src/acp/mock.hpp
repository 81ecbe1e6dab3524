// The in-process stand-in for the agent (MORVET_GUI_ACP=mock): a fixed fake reply streamed in chunks.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace morvet {

inline constexpr std::chrono::milliseconds kMockChunkPause{25};
inline constexpr size_t kMockChunkChars = 6;

// True when MORVET_GUI_ACP is exactly "mock" in any letter case; read on every call.
bool mock_acp_enabled();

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

}  // namespace morvet
