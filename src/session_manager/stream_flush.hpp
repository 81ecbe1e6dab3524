// Stream batching on a session entry and the delayed flush that empties a batch left waiting.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "session_manager/session_core.hpp"
#include "session_manager/stream_batch.hpp"

namespace morvet {

// Adds a chunk to the entry's batch (see the batch form); the caller holds the entry's table lock.
bool push_stream_text(SessionEntry& e, const AppHandle& app, bool is_thought, std::string message_id,
                      std::string_view text, std::string_view thought_phase, bool done);
// Applies one text or thought chunk of the running turn: message id, thought phases, the turn's
// buffers, the journal and the batch. True when the caller is to start the delayed flush (the chunk
// waits in a batch and no flush runs for the entry yet; the entry's flush generation was advanced).
// With `lend`, a streaming save due now is lent there (lend_streaming_save) for the caller to start once it
// has let the lock go (start_lent_save); without it the save is made here. The caller holds the entry's
// table lock.
bool apply_stream_chunk(SessionEntry& e, const AppHandle& app, bool thought,
                        const std::optional<std::string>& agent_message_id, std::string_view text, bool end_of_message,
                        std::shared_ptr<LentSave>* lend = nullptr);
// Decides the id of the streamed assistant message.
void ensure_stream_message_id(SessionEntry& e, bool keep_existing, const std::optional<std::string>& agent_message_id);
// Emits and removes the entry's open batch; the caller holds the entry's table lock.
void emit_session_stream(SessionEntry& e, const AppHandle& app);

// Starts the delayed flush of `generation`; it looks again later while chunks keep arriving.
void schedule_stream_flush(const std::shared_ptr<SessionCore>& m, const AppHandle& app, const std::string& session_id,
                           uint64_t generation, std::chrono::milliseconds delay = kStreamFlushDelay);
// The body of the delayed flush (the live slot first, then the background table): the wait left
// before it may act, or nothing once it is done.
std::optional<std::chrono::milliseconds> flush_stream_debounced(SessionCore& m, const AppHandle& app,
                                                                const std::string& session_id, uint64_t generation);

}  // namespace morvet
