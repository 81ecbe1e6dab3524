// The mock agent's connect and its streamed reply.
#include "session_manager/mock_agent.hpp"
#include "session_manager/tables.hpp"

#include <thread>

#include "acp/mock.hpp"
#include "session_manager/finish_turn.hpp"
#include "session_manager/lent_save_parts.hpp"
#include "session_manager/snapshots.hpp"
#include "session_manager/turn_journal.hpp"

namespace morvet {

namespace {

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
    emit_event(app, "session://stream", mock_stream_payload(chunk));
    // The answer's saves go to the chat's writer, as an agent's do: made here, under the entry's lock, a slow
    // disk's write would hold every other chat's look at the tables as long. Its end saves it whole, after the
    // chat's saves before it, waited for with no lock held; one bound for that wait and the end's own.
    const Instant saves_by = Clock::now() + kLentSaveWait;
    if (chunk.done) await_saves_before_message_end(*m, sid);
    std::shared_ptr<LentSave> lent;
    bool ours = false;
    m->with_session_entry(sid, [&](SessionEntry& e, SessionTier) {
      if (e.turn.streaming_message_id != message_id) return;
      ours = true;
      e.last_activity = e.last_progress = Clock::now();
      e.turn.last_stall_notice.reset();
      e.turn.text += chunk.text;
      e.turn.output_seen = e.turn.output_seen || !chunk.text.empty();
      lent =
          chunk.done ? lend_message_end_save(e) : lend_streaming_save(e, chunk.text.find("\n\n") != std::string::npos);
    });
    start_lent_save(*m, lent);
    if (!chunk.done || !ours) return;
    // The turn ends once its answer is saved, as an agent's turn ends after its reply's saves.
    (void)await_lent_row(lent, saves_by);
    bool done = false;
    m->with_session_entry(sid, [&](SessionEntry& e, SessionTier) {
      if (e.turn.streaming_message_id != message_id) return;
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
