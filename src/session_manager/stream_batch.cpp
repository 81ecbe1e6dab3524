// Stream batching: when a chunk joins the open batch, when the batch leaves, and the event it leaves as.
#include "session_manager/stream_batch.hpp"

#include "platform/event_emitter.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

// Of the phases apply_stream_chunk sends, "open" and "new" begin a stretch of thought, while
// "continue" and "none" do not.
bool phase_starts(std::string_view phase) {
  std::string p = ascii_lower(phase);
  return p == "open" || p == "new";
}

void emit_stream(const std::shared_ptr<platform::EventEmitter>& app, Json payload) {
  if (!app) return;
  try {
    app->emit("session://stream", payload);
  } catch (...) {
    // A window that cannot take the event must not stop the stream.
  }
}

}  // namespace

Json stream_event_payload(std::string_view session_id, std::string_view message_id, std::string_view text, bool done,
                          bool is_thought, std::string_view thought_phase) {
  Json j = Json::object();
  j["done"] = done;
  j["kind"] = is_thought ? "thought" : "assistant";
  j["messageId"] = message_id;
  j["sessionId"] = session_id;
  j["text"] = text;
  j["thoughtPhase"] = thought_phase;
  return j;
}

// The batch is moved out and the slot cleared before anything else, so the next chunk finds no
// open batch even when this one is dropped. A batch with no text still goes out when done, since
// the end of the message is then its news.
void emit_session_stream(std::optional<PendingStream>& batch, const std::string& session_id,
                         const std::shared_ptr<platform::EventEmitter>& app) {
  if (!batch) return;
  PendingStream b = std::move(*batch);
  batch.reset();
  if (b.text.empty() && !b.done) return;
  emit_stream(app, stream_event_payload(session_id, b.message_id, b.text, b.done, b.is_thought, b.thought_phase));
}

bool push_stream_text(std::optional<PendingStream>& batch, const std::string& session_id,
                      const std::shared_ptr<platform::EventEmitter>& app, bool is_thought, std::string message_id,
                      std::string_view text, std::string_view thought_phase, bool done,
                      std::chrono::steady_clock::time_point now) {
  const bool starts_phase = phase_starts(thought_phase);
  // A message's end and the start of a phase do not wait for a timer: their chunk leaves within
  // this call.
  const bool forced = done || starts_phase;
  // A chunk of another kind, message or phase cannot share the event, so the open batch goes out
  // first, which keeps the events in the order of the text.
  if (batch && (batch->is_thought != is_thought || batch->message_id != message_id || starts_phase)) {
    emit_session_stream(batch, session_id, app);
  }
  if (!batch) {
    // The opening chunk is kept whatever its size; the limits are tested when a later chunk joins
    // or the delayed flush looks.
    if (!forced && !text.empty()) {
      batch =
          PendingStream{std::move(message_id), std::string(text), std::string(thought_phase), now, is_thought, false};
      return true;
    }
    // Reached by forced chunks and by empty ones with no batch to join; they go straight out.
    emit_stream(app, stream_event_payload(session_id, message_id, text, done, is_thought, thought_phase));
    return false;
  }
  PendingStream& b = *batch;
  b.text += text;
  if (done) b.done = true;
  if (b.thought_phase.empty() || b.thought_phase == "none") b.thought_phase = std::string(thought_phase);
  // Only `done` can be the cause here, as a phase start has already emptied the slot above.
  if (forced) {
    emit_session_stream(batch, session_id, app);
    return false;
  }
  if (b.text.empty()) return true;
  // Age counts from the chunk that opened the batch, not the last one: opened at 0 ms, it keeps a
  // chunk at 25 ms and leaves with one at 45 ms.
  if (b.text.size() >= kStreamBatchBytes || (now >= b.opened_at && now - b.opened_at >= kStreamBatchAge)) {
    emit_session_stream(batch, session_id, app);
    return false;
  }
  return true;
}

// Only tests, with the same two limits as push_stream_text; run_entry_flush does the emitting.
bool stream_batch_due(const std::optional<PendingStream>& batch, std::chrono::steady_clock::time_point now) {
  if (!batch || batch->text.empty()) return false;
  return batch->text.size() >= kStreamBatchBytes || (now >= batch->opened_at && now - batch->opened_at >= kStreamBatchAge);
}

}  // namespace morvet
