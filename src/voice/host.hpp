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

// A queue of microphone buffers from the commands to the live session's writer, bounded so that a
// writer that cannot keep up never lets audio pile up in memory.
class PcmQueue {
 public:
  // About two minutes of the front-end's 16 kHz mono 16-bit audio.
  static constexpr size_t kMaxQueuedBytes = 4u << 20;
  enum class Pop { Buffer, Timeout, Closed };
  // Queued; dropped (mock mode, or the sender closed); refused because the writer has ended; refused
  // because the queue is full.
  enum class Push { Queued, Dropped, Ended, Full };
  Push push(std::string bytes);
  // The sending side is gone: the receiver sees Closed once the queue is empty.
  void close();
  // No one will ever read (mock mode): later pushes are dropped without a word.
  void drop_receiver();
  // The writer has ended: later pushes are refused.
  void end_receiver();
  Pop pop(std::chrono::milliseconds wait, std::string& out);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> buffers_;
  size_t queued_bytes_ = 0;
  bool closed_ = false;
  bool receiver_gone_ = false;
  bool receiver_ended_ = false;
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
  PcmQueue::Push send(std::string bytes) { return q_->push(std::move(bytes)); }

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
