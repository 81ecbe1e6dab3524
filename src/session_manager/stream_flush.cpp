// Entry-level stream batching and the delayed flush task.
#include "session_manager/stream_flush.hpp"

#include "runtime.hpp"

namespace morvet {

bool push_stream_text(SessionEntry& e, const AppHandle& app, bool is_thought, std::string message_id, std::string text,
                      std::string_view thought_phase, bool done) {
  return push_stream_text(e.pending_stream, e.session_id, app, is_thought, std::move(message_id), std::move(text),
                          thought_phase, done, Clock::now());
}

void emit_session_stream(SessionEntry& e, const AppHandle& app) { emit_session_stream(e.pending_stream, e.session_id, app); }

void schedule_stream_flush(const std::shared_ptr<SessionManager>& m, const AppHandle& app, const std::string& session_id,
                           uint64_t generation, std::chrono::milliseconds delay) {
  if (!m) return;
  runtime::run_after(delay, [m, app, session_id, generation] { flush_stream_debounced(*m, app, session_id, generation); });
}

void flush_stream_debounced(SessionManager& m, const AppHandle& app, const std::string& session_id, uint64_t generation) {
  {
    std::lock_guard<std::mutex> g(m.live_mu);
    if (m.live && m.live->session_id == session_id && m.live->flush_generation == generation) {
      if (stream_batch_due(m.live->pending_stream, Clock::now())) emit_session_stream(*m.live, app);
      return;
    }
  }
  std::lock_guard<std::mutex> g(m.background_mu);
  auto it = m.background.find(session_id);
  if (it == m.background.end() || it->second.flush_generation != generation) return;
  if (stream_batch_due(it->second.pending_stream, Clock::now())) emit_session_stream(it->second, app);
}

}  // namespace morvet
