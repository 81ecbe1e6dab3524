// The per-session batch of streamed text (`PendingStream`) and the rules that turn it into `session://stream` events.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvet {

namespace platform {
class EventEmitter;
}

// One open batch of streamed text of one session.
struct PendingStream {
  std::string message_id;
  std::string text;
  std::string thought_phase;
  std::chrono::steady_clock::time_point opened_at{};
  bool is_thought = false;
  bool done = false;
};

inline constexpr size_t kStreamBatchBytes = 600;
inline constexpr std::chrono::milliseconds kStreamBatchAge{40};
inline constexpr std::chrono::milliseconds kStreamFlushDelay{40};

// The `session://stream` payload of one batch or chunk (keys in alphabetical order).
Json stream_event_payload(std::string_view session_id, std::string_view message_id, std::string_view text, bool done,
                          bool is_thought, std::string_view thought_phase);

// Takes the batch out and emits it when it has text or is done; an empty batch is dropped silently.
void emit_session_stream(std::optional<PendingStream>& batch, const std::string& session_id,
                         const std::shared_ptr<platform::EventEmitter>& app);

// Adds one chunk. True when the chunk was kept in an open batch (the caller schedules a delayed
// flush for it); false when everything received so far has been emitted. The caller holds the
// lock of the table that holds the batch.
bool push_stream_text(std::optional<PendingStream>& batch, const std::string& session_id,
                      const std::shared_ptr<platform::EventEmitter>& app, bool is_thought, std::string message_id,
                      std::string_view text, std::string_view thought_phase, bool done,
                      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The delayed flush's test: a non-empty batch that reached the size or the age limit.
bool stream_batch_due(const std::optional<PendingStream>& batch, std::chrono::steady_clock::time_point now);

}  // namespace morvet
