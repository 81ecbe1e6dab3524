// Background session events: a turn that runs on while the user looks at another chat.
#pragma once
#include <memory>
#include <string>

#include "acp/events.hpp"
#include "session_manager/session_core.hpp"

namespace morvet {

// Applies an event of background chat `session_id` on process `process_label`. False, with nothing applied, when
// the chat's entry had left the background table by the event's first look (it became live meanwhile), so that the
// event is routed again rather than lost or given to another chat.
bool apply_background_agent_event(const std::shared_ptr<SessionCore>& m, const AppHandle& app,
                                  const std::string& session_id, const std::string& process_label, AcpEvent& event);

// A streamed chunk of a background session; false (the chunk untouched) when the session is no longer in the
// background table, so that it is routed again rather than lost.
bool apply_background_stream_chunk(const std::shared_ptr<SessionCore>& m, const AppHandle& app,
                                   const std::string& session_id, AcpEvent::MessageChunk& ev);

}  // namespace morvet
