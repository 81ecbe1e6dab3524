// The message pump: the one reader of the inbound queue, handling commands in line and admitting
// ordinary messages on arrival (rate limit included) to their chat's queue on the engine's task pool.
#pragma once
#include <memory>
#include <string_view>

#include "remote_im/engine.hpp"
#include "remote_im/inbound.hpp"

namespace morvet {

// Slash commands, "0", "cancel" (any case) and "__card_action__:" payloads run in line, in arrival order.
bool handled_in_line(std::string_view trimmed_text);

// Runs until the queue is closed and drained (or its receiver closed); then returns.
void message_pump(const std::shared_ptr<InboundQueue>& queue, std::shared_ptr<ImEngine> engine);

}  // namespace morvet
