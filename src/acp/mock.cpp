// The in-process stand-in agent: the switch, the fixed fake reply and its chunked publication.
#include "acp/mock.hpp"

#include <cstdlib>
#include <thread>

#include "core/paths.hpp"
#include "core/text_util.hpp"

namespace morvet {

// Decides whether the fake agent stands in for a real CLI, and plays its part by streaming a
// canned reply. An environment variable switches it on for everything, while a connect mode
// selects it for one connection, and one such mode simulates a failed start. A reply is built
// whole, cut into chunks and published on the calling thread with pauses, the last chunk being
// marked done.
bool mock_acp_enabled() {
  const char* v = std::getenv("MORVET_GUI_ACP");
  if (v == nullptr || !is_valid_utf8(v)) return false;
  std::string_view s(v);
  // Case is ignored but nothing is trimmed: "MOCK" matches, "mock " does not.
  return s.size() == 4 && ascii_lower(s) == "mock";
}

const char* agent_backend_name() { return mock_acp_enabled() ? kBackendMock : kBackendStdio; }

bool mock_agent_chosen(const std::optional<std::string>& connect_mode) {
  // The failing mode counts as mock too, so its refusal comes from mock_connect_refusal.
  return mock_acp_enabled() || connect_mode == std::optional<std::string>("mock") ||
         connect_mode == std::optional<std::string>("fail_cli_not_found");
}

std::optional<SessionError> mock_connect_refusal(const std::optional<std::string>& connect_mode) {
  // An absent mode differs from any text, so it is never refused.
  if (connect_mode != std::optional<std::string>("fail_cli_not_found")) return std::nullopt;
  return SessionError{SessionErrorCode::CLI_NOT_FOUND, "Mock: CLI not found (MORVET_GUI_ACP=mock demo)"};
}

bool runs_mock_agent(std::string_view backend) { return backend == kBackendMock || mock_acp_enabled(); }

std::string mock_reply_text(std::string_view prompt) {
  return "Mock ACP reply: I received «" + std::string(prompt) +
         "». This stream is fake token output from the in-process stub — not zivo agent stdio. Ready for PR3 swap.";
}

std::vector<std::string> mock_reply_chunks(std::string_view prompt) {
  const std::string text = mock_reply_text(prompt);
  std::vector<std::string> chunks;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    // Counts characters, not bytes, stepping by the length each lead byte announces, so the
    // two-byte « is never split between chunks.
    for (size_t n = 0; n < kMockChunkChars && i < text.size(); ++n) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      i += c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    }
    // A truncated last character can push i past the end; the min keeps the length within the
    // text.
    chunks.push_back(text.substr(start, std::min(i, text.size()) - start));
  }
  return chunks;
}

Json mock_stream_payload(const MockStreamChunk& chunk) {
  Json j = Json::object();
  j["done"] = chunk.done;
  j["kind"] = "assistant";
  j["messageId"] = chunk.message_id;
  j["sessionId"] = chunk.session_id;
  j["text"] = chunk.text;
  return j;
}

void mock_acp_reply(const std::string& session_id, const std::string& message_id, const std::string& prompt,
                    const std::shared_ptr<std::atomic<bool>>& stop, std::chrono::milliseconds pause,
                    const std::function<void(const MockStreamChunk&)>& publish) {
  // A null stop flag means the reply cannot be stopped. Capturing by reference is fine because the
  // call returns only when streaming is over.
  mock_acp_reply(
      session_id, message_id, prompt, [&] { return stop && stop->load(); }, pause, publish);
}

void mock_acp_reply(const std::string& session_id, const std::string& message_id, const std::string& prompt,
                    const std::function<bool()>& stopped, std::chrono::milliseconds pause,
                    const std::function<void(const MockStreamChunk&)>& publish) {
  // The fixed wording makes the list non-empty even for an empty prompt, so a done chunk always
  // comes.
  const auto chunks = mock_reply_chunks(prompt);
  for (size_t i = 0; i < chunks.size(); ++i) {
    // Checked once before each chunk, so a stop during a pause takes effect when the pause ends.
    // The empty done chunk still closes the stream for the receiver.
    if (stopped()) {
      publish(MockStreamChunk{session_id, message_id, "", true});
      return;
    }
    const bool last = i + 1 == chunks.size();
    publish(MockStreamChunk{session_id, message_id, chunks[i], last});
    if (!last) std::this_thread::sleep_for(pause);
  }
}

}  // namespace morvet
