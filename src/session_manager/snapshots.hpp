// The emitters of snapshots and events to the front-end windows.
#pragma once
#include <memory>
#include <string_view>

#include "core/json.hpp"
#include "session_manager/types.hpp"

namespace morvet {

namespace platform {
class EventEmitter;
}

// How events reach the front-end windows. Whatever emits from a thread of its own keeps a share of it;
// in this folder the turn tasks, each agent process's events thread, the watchdog and idle-recycling
// passes, the stream flush and the title refinement.
using AppHandle = std::shared_ptr<platform::EventEmitter>;

// Emits to all windows; a null handle or a failing emitter drops the event.
void emit_event(const AppHandle& app, std::string_view event, const Json& payload);
void emit_session_snapshot(const AppHandle& app, std::string_view event, const SessionSnapshot& snapshot);
void emit_session_state(const AppHandle& app, const SessionSnapshot& snapshot);
void emit_session_runtime(const AppHandle& app, const SessionSnapshot& snapshot);

}  // namespace morvet
