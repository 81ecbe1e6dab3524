// The mock agent's connect and its streamed reply.
#include "session_manager/mock_agent.hpp"
#include "session_manager/tables.hpp"

#include <thread>

#include "acp/mock.hpp"
#include "session_manager/exit_cut_save.hpp"
#include "session_manager/finish_turn.hpp"
#include "session_manager/lent_save_parts.hpp"
#include "session_manager/lent_save_waits.hpp"
#include "session_manager/prompt_task.hpp"
#include "session_manager/snapshots.hpp"
#include "session_manager/turn_journal.hpp"

namespace morvet {

namespace {

// Whether the chat's turn is one the quit cut whose tail keeps the reply's message. The caller holds the entry's lock.
bool cut_of_reply(const SessionEntry& e, const std::string& message_id) {
  return e.turn.cut_at_exit && e.turn.streaming_message_id == message_id;
}

// The reply's end on a turn the quit cut (its tail keeps the reply's message): the cut's own write waited for with no
// lock held, then the turn closed with what the reply sent until then, as an agent's end closes its cut turn. False,
// with nothing done, when the chat's turn is no cut one of this reply.
bool close_cut_reply(SessionCore& m, const AppHandle& app, const std::string& sid, const std::string& message_id) {
  bool cut = false;
  std::shared_ptr<ExitCutSave> write;
  (void)m.with_session_entry(sid, [&](SessionEntry& e, SessionTier) {
    cut = cut_of_reply(e, message_id);
    if (cut) write = e.turn.exit_cut;
  });
  if (!cut) return false;
  if (write && write->ticket) (void)write->ticket->wait_until(write->tails_end);
  (void)m.with_session_entry(sid, [&](SessionEntry& e, SessionTier) {
    if (cut_of_reply(e, message_id)) (void)close_cut_turn(e, app);
  });
  return true;
}

void run_mock_reply(const std::shared_ptr<SessionCore>& m, const AppHandle& app, const std::string& sid,
                    const std::string& text, const std::string& message_id, const std::string& turn_id,
                    std::chrono::milliseconds step) {
  // The turn is what the reply belongs to: a stop, a recycle or a dropped session leaves it, and the
  // reply ends with it.
  auto turn_left = [&] {
    bool left = true;
    m->with_session_entry(sid, [&](SessionEntry& e, SessionTier) { left = e.turn.turn_id != turn_id; });
    return left;
  };
  mock_acp_reply(sid, message_id, text, turn_left, step, [&](const MockStreamChunk& chunk) {
    // The answer's saves go to the chat's writer, as an agent's do: made here, under the entry's lock, a slow
    // disk's write would hold every other chat's look at the tables as long.
    std::shared_ptr<LentSave> lent;
    bool running = false, cut = false;
    const auto take = [&](SessionEntry& e) {
      // Cut by the quit: the chunk is the cut turn's tail, as an agent's is.
      if (cut_of_reply(e, message_id)) {
        take_cut_turn_chunk(e, false, chunk.text);
        cut = true;
        return;
      }
      if (!e.turn.runs(turn_id)) return;
      running = true;
      // An interjection's message has taken the turn's place: the reply's text is not its.
      if (e.turn.streaming_message_id != message_id) return;
      e.last_activity = e.last_progress = Clock::now();
      e.turn.last_stall_notice.reset();
      e.turn.text += chunk.text;
      e.turn.output_seen = e.turn.output_seen || !chunk.text.empty();
      if (!chunk.done) lent = lend_streaming_save(e, chunk.text.find("\n\n") != std::string::npos);
    };
    // Shown once the entry holds it, under the same lock, as an agent's chunk is: shown first, a quit's cut between
    // the two would save the turn without the text its user had been shown, and leave it to a tail that may not be.
    const bool found = m->with_session_entry(sid, [&](SessionEntry& e, SessionTier) {
      take(e);
      emit_event(app, "session://stream", mock_stream_payload(chunk));
    });
    if (!found) emit_event(app, "session://stream", mock_stream_payload(chunk));
    start_lent_save(*m, lent);
    if (!chunk.done) return;
    if (cut) {
      (void)close_cut_reply(*m, app, sid, message_id);
      return;
    }
    if (!running) return;
    // The reply's end saves the answer whole, after the chat's saves before it, waited for with no lock held; the
    // turn ends once that save has run, as an agent's turn ends after its reply's saves. The waits end by one bound
    // from here (the first keeps its own, as long, from the same moment).
    const Instant saves_by = Clock::now() + kLentSaveWait;
    await_saves_before_message_end(*m, sid);
    m->with_session_entry(sid, [&](SessionEntry& e, SessionTier) {
      if (e.turn.runs(turn_id) && e.turn.streaming_message_id == message_id) lent = lend_message_end_save(e);
    });
    start_lent_save(*m, lent);
    (void)await_lent_row(lent, saves_by);
    // And what the chat lent meanwhile (an interjection's row), as an agent's turn's end waits for it: the turn's end
    // would otherwise wait for it under the entry's lock.
    await_lent_save(*m, sid, saves_by);
    // Cut by the quit during those waits: the reply's end closes the cut turn.
    if (close_cut_reply(*m, app, sid, message_id)) return;
    bool done = false;
    m->with_session_entry(sid, [&](SessionEntry& e, SessionTier) {
      if (!e.turn.runs(turn_id)) return;
      e.turn.prompt_in_flight = false;
      e.turn.deferred_completion = "end_turn";
      done = finish_turn(*m, e, app).finished();
    });
    if (done) emit_session_refresh(*m, app, sid);
  });
}

}  // namespace

SessionSnapshot connect_mock_agent(SessionCore& m, const AppHandle& app,
                                   const std::optional<std::string>& connect_mode) {
  std::this_thread::sleep_for(m.timings().mock_connect_delay);
  const std::optional<SessionError> refusal = mock_connect_refusal(connect_mode);
  return finish_live_entry(m, app, [&](SessionEntry& e) {
    if (e.state == SessionState::Connecting) {
      if (refusal) {
        e.state = SessionState::Disconnected;
        e.last_error = *refusal;
      } else {
        e.state = SessionState::Ready;
      }
    }
    e.backend = kBackendMock;
  });
}

Status start_mock_reply(SessionCore& m, const AppHandle& app, const std::string& session_id, const std::string& prompt,
                        const std::string& message_id, const std::string& turn_id) {
  if (!m.with_session_entry(session_id, [](SessionEntry&, SessionTier) {})) return {};
  return tables(m).turn_tasks.start(
      "session-mock", session_id,
      [self = m.shared_from_this(), app, session_id, prompt, message_id, turn_id, step = m.timings().mock_step] {
        run_mock_reply(self, app, session_id, prompt, message_id, turn_id, step);
      });
}

}  // namespace morvet
