// The test seam into the agent events' application, built into the test programs alone.
#pragma once
#include <functional>

#include "acp/events.hpp"
#include "session_manager/events.hpp"

namespace morvet {

// Tests: runs before every event the events tasks apply (e.g. a sleep that makes the consumer slow, so
// that the order of a turn's end against its queued events is tested on every run). Empty to remove.
void set_before_agent_event_hook_for_tests(std::function<void(const AcpEvent&)> hook);

// Tests: runs after a streamed chunk was routed and before it is applied (e.g. a move of its entry between
// the two, as another chat's connect makes). Empty to remove.
void set_chunk_routed_hook_for_tests(std::function<void(const ApplyTarget&)> hook);

}  // namespace morvet
