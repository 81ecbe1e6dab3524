// Entry-level stream batching and the delayed flush task.
#include "session_manager/stream_flush.hpp"
#include "session_manager/tables.hpp"

#include "core/growing_text.hpp"
#include "core/text_util.hpp"
#include "net/runtime.hpp"
#include "session_manager/turn_journal.hpp"
#include "session_manager/turn_texts.hpp"

namespace morvet {

bool push_stream_text(SessionEntry& e, const AppHandle& app, bool is_thought, std::string message_id,
                      std::string_view text, std::string_view thought_phase, bool done) {
  return push_stream_text(e.turn.pending_stream, e.session_id, app, is_thought, std::move(message_id), text,
                          thought_phase, done, Clock::now());
}

// Picks the id the next chunk is filed under. With "a" current and the agent sending "b", an
// answer chunk moves to "b", while a thought, which passes `keep_existing`, stays on "a". While a
// message break is pending, a current id is kept whatever the agent sends.
void ensure_stream_message_id(SessionEntry& e, bool keep_existing, const std::optional<std::string>& agent_message_id) {
  if (agent_message_id && !e.turn.message_break_pending) {
    if (!e.turn.streaming_message_id) e.turn.streaming_message_id = *agent_message_id;
    else if (*e.turn.streaming_message_id != *agent_message_id && !keep_existing)
      e.turn.streaming_message_id = *agent_message_id;
    return;
  }
  if (e.turn.streaming_message_id) return;
  // With no current id the agent's own is taken, and a fresh one is made only when it sent none.
  e.turn.streaming_message_id = agent_message_id ? *agent_message_id : make_uuid_v4();
}

void emit_session_stream(SessionEntry& e, const AppHandle& app) {
  emit_session_stream(e.turn.pending_stream, e.session_id, app);
}

// The task shares ownership of the core and the emitter, so both outlive the delay. It holds the
// session's id rather than its entry, which may move or vanish meanwhile, and looks it up again
// when it runs.
void schedule_stream_flush(const std::shared_ptr<SessionCore>& m, const AppHandle& app, const std::string& session_id,
                           uint64_t generation, std::chrono::milliseconds delay) {
  if (!m) return;
  runtime::post_after(delay, [m, app, session_id, generation] {
    if (auto again = flush_stream_debounced(*m, app, session_id, generation)) {
      schedule_stream_flush(m, app, session_id, generation, *again);
    }
  });
}

namespace {

// Returns the time still to wait, or none when this timer has nothing more to do. A timer of an
// older generation stops here, leaving the entry to the newer one.
std::optional<std::chrono::milliseconds> run_entry_flush(SessionEntry& e, const AppHandle& app, uint64_t generation) {
  if (!e.flush_armed || e.flush_generation != generation) return std::nullopt;
  const Instant now = Clock::now();
  // Later chunks move the due time: a chunk at 0 ms sets it to 40, one at 30 ms moves it to 70, so
  // the timer waking at 40 is told to wait 30 more.
  if (now < e.flush_due) {
    // Rounding up keeps the timer from waking just short of the due time: 0.3 ms left becomes 1
    // ms.
    return std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(e.flush_due - now));
  }
  // Disarmed whether or not a batch leaves, so the next kept chunk arms a new timer.
  e.flush_armed = false;
  if (stream_batch_due(e.turn.pending_stream, now)) emit_session_stream(e, app);
  return std::nullopt;
}

}  // namespace

std::optional<std::chrono::milliseconds> flush_stream_debounced(SessionCore& m, const AppHandle& app,
                                                                const std::string& session_id, uint64_t generation) {
  bool live = false;
  const std::optional<std::chrono::milliseconds> live_wait = tables(m).live.with([&](auto& slot) {
    // The flag tells "found, nothing to wait for" from "not found", which both yield none; only
    // the second goes on to the background table.
    live = slot && slot->session_id == session_id && slot->flush_generation == generation;
    return live ? run_entry_flush(*slot, app, generation) : std::nullopt;
  });
  if (live) return live_wait;
  return tables(m).background.with([&](auto& background) -> std::optional<std::chrono::milliseconds> {
    auto it = background.find(session_id);
    if (it == background.end()) return std::nullopt;
    return run_entry_flush(it->second, app, generation);
  });
}

// The phase and message id are settled before the text grows, and the save is arranged before the
// push. True means a flush was newly armed and the caller has to schedule it with the entry's new
// generation.
bool apply_stream_chunk(SessionEntry& e, const AppHandle& app, bool thought,
                        const std::optional<std::string>& agent_message_id, std::string_view text, bool end_of_message,
                        std::shared_ptr<LentSave>* lend) {
  take_back_lent_save(e);
  ensure_stream_message_id(e, thought, agent_message_id);
  std::string phase;
  if (thought) {
    if (e.turn.phase_break_pending) {
      // The marker separates two stretches of thought, so it is written only when there is an
      // earlier one: thought "A", answer "B", thought "C" leaves both thoughts with the marker
      // between them.
      if (!turn_thinking_empty(e)) e.turn.thinking += "\n\n\u27EAphase\u27EB\n\n";
      e.turn.phase_break_pending = false;
      phase = "new";
    } else {
      // Read before the append below; afterwards even the first thought would count as "continue".
      phase = turn_thinking_empty(e) ? "open" : "continue";
    }
    append_growing(e.turn.thinking, text);
  } else {
    append_growing(e.turn.text, text);
    // Whitespace alone does not count as an answer, so it does not split the thought around it.
    if (!trim_unicode(text).empty()) {
      e.turn.phase_break_pending = true;
      e.turn.output_seen = true;
    }
    phase = "none";
  }
  const bool paragraph = text.find("\n\n") != std::string_view::npos;
  // A save while the answer streams, and a message's end, run in the chat's writer, off the table lock, when
  // the caller can hand them there.
  if (lend) *lend = end_of_message ? lend_message_end_save(e) : lend_streaming_save(e, paragraph);
  else persist_streaming_message(e, end_of_message, paragraph);
  if (!push_stream_text(e, app, thought, e.turn.streaming_message_id.value_or(""), text, phase, end_of_message)) {
    return false;
  }
  // A running flush is moved on rather than joined by one timer per chunk.
  e.flush_due = Clock::now() + kStreamFlushDelay;
  // The timer already running will see the moved due time, so no second one is needed.
  if (e.flush_armed) return false;
  e.flush_armed = true;
  // Makes any timer left from an earlier arming stop when it wakes.
  ++e.flush_generation;
  return true;
}

}  // namespace morvet
