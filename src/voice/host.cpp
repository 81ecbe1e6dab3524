// The voice state's JSON form, its copy and emission, and the audio queue.
#include "voice/host.hpp"

#include "core/env_flag.hpp"

namespace morvet {

// Serialises the voice state, hands out locked copies of it, and moves microphone buffers from a
// pushing thread to a popping one. The queue has its own mutex and its own end flags for each
// side, apart from the host's lock. Emission works on a copy, so callers must not hold the host's
// mutex when they ask for it.
void to_json(Json& j, const VoiceState& s) {
  j = Json::object();
  j["active"] = s.active;
  j["mode"] = s.mode;
  j["projectPath"] = json_or_null(s.projectPath);
  j["projectId"] = json_or_null(s.projectId);
  j["projectName"] = json_or_null(s.projectName);
  j["mock"] = s.mock;
  j["listening"] = s.listening;
  j["speaking"] = s.speaking;
  j["thinking"] = s.thinking;
  j["activeTool"] = json_or_null(s.activeTool);
  j["toolStatus"] = json_or_null(s.toolStatus);
  j["keepAgentsOnEnd"] = s.keepAgentsOnEnd;
  j["error"] = json_or_null(s.error);
  j["delegatedSessionIds"] = s.delegatedSessionIds;
}

PcmQueue::Push PcmQueue::push(std::string bytes) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (receiver_ended_) return Push::Ended;
    if (closed_ || receiver_gone_) return Push::Dropped;
    // A buffer that lands exactly on the limit of 4194304 bytes is still taken; one byte more is
    // refused whole, and what is queued stays.
    if (queued_bytes_ + bytes.size() > kMaxQueuedBytes) return Push::Full;
    queued_bytes_ += bytes.size();
    buffers_.push_back(std::move(bytes));
  }
  cv_.notify_one();
  return Push::Queued;
}

void PcmQueue::close() {
  {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void PcmQueue::drop_receiver() {
  std::lock_guard<std::mutex> g(mu_);
  receiver_gone_ = true;
  buffers_.clear();
  queued_bytes_ = 0;
}

void PcmQueue::end_receiver() {
  std::lock_guard<std::mutex> g(mu_);
  receiver_ended_ = true;
  buffers_.clear();
  queued_bytes_ = 0;
}

PcmQueue::Pop PcmQueue::pop(std::chrono::milliseconds wait, std::string& out) {
  std::unique_lock<std::mutex> g(mu_);
  // The predicate guards against spurious wake-ups and against a push or close that came before
  // the wait.
  cv_.wait_for(g, wait, [&] { return !buffers_.empty() || closed_; });
  // Buffers go out before the closed flag is looked at, so audio queued ahead of a close is still
  // delivered. On Timeout and Closed, out is left untouched.
  if (!buffers_.empty()) {
    out = std::move(buffers_.front());
    buffers_.pop_front();
    queued_bytes_ -= out.size();
    return Pop::Buffer;
  }
  return closed_ ? Pop::Closed : Pop::Timeout;
}

VoiceState copy_voice_state(VoiceHost& host) {
  std::lock_guard<std::mutex> g(host.mu);
  return host.state;
}

void emit_voice_state(VoiceHost& host, const AppHandle& app) {
  const VoiceState copy = copy_voice_state(host);
  emit_event(app, "voice://state", Json(copy));
}

bool voice_mock_mode() {
  const auto v = env_text("ZIVO_APP_VOICE");
  return v && *v == "mock";
}

}  // namespace morvet
