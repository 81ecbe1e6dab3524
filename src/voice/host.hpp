// The voice feature's managed state: the voice state record, the audio channel and the host that guards both.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "session_manager/manager.hpp"

namespace morvet {

// What the front-end renders from `voice://state`; serialised with all 14 keys in this order.
struct VoiceState {
  bool active = false;
  std::string mode = "idle";
  std::optional<std::string> projectPath;
  std::optional<std::string> projectId;
  std::optional<std::string> projectName;
  bool mock = false;
  bool listening = false;
  bool speaking = false;
  bool thinking = false;
  std::optional<std::string> activeTool;
  std::optional<std::string> toolStatus;
  bool keepAgentsOnEnd = true;
  std::optional<std::string> error;
  std::vector<std::string> delegatedSessionIds;
};
void to_json(Json& j, const VoiceState& s);

// An unbounded queue of microphone buffers from the commands to the live session's writer.
class PcmQueue {
 public:
  enum class Pop { Buffer, Timeout, Closed };
  // Dropped without a word once the receiving side is gone or the sender closed.
  void push(std::string bytes);
  // The sending side is gone: the receiver sees Closed once the queue is empty.
  void close();
  // The receiving side is gone: later pushes are dropped.
  void drop_receiver();
  Pop pop(std::chrono::milliseconds wait, std::string& out);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> buffers_;
  bool closed_ = false;
  bool receiver_gone_ = false;
};

// The one sending end of a PcmQueue: dropping it closes the queue.
class PcmSender {
 public:
  explicit PcmSender(std::shared_ptr<PcmQueue> q) : q_(std::move(q)) {}
  PcmSender(PcmSender&& o) noexcept = default;
  PcmSender& operator=(PcmSender&& o) noexcept {
    if (this != &o) {
      if (q_) q_->close();
      q_ = std::move(o.q_);
    }
    return *this;
  }
  PcmSender(const PcmSender&) = delete;
  PcmSender& operator=(const PcmSender&) = delete;
  ~PcmSender() {
    if (q_) q_->close();
  }
  void send(std::string bytes) { q_->push(std::move(bytes)); }

 private:
  std::shared_ptr<PcmQueue> q_;
};

// Shared by the voice commands, the live session's tasks, the tool runner and the dispatcher. Every
// field is read and written under `mu`, held only for short sections (never across a wait, an event
// emission or a tool run).
class VoiceHost {
 public:
  std::mutex mu;
  VoiceState state;
  // A fresh flag per session; the session's tasks keep theirs, so a stale task knows it is stale.
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  std::optional<PcmSender> pcm_sender;
  uint64_t tool_generation = 0;
  // The turn each delegated session got from the voice tools: ending the voice session stops only these.
  std::map<std::string, std::string> delegated_turns;
};

// A copy of the state, taken under the lock.
VoiceState copy_voice_state(VoiceHost& host);
// Emits `voice://state` with a copy of the state (the lock is released before the emission).
void emit_voice_state(VoiceHost& host, const AppHandle& app);

// True when ZIVO_APP_VOICE is exactly "mock".
bool voice_mock_mode();

}  // namespace morvet
