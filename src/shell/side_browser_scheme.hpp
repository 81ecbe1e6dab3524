// The "sbdl" URI scheme of the side browser's downloads.
#pragma once
#include "platform/shell.hpp"

namespace morvet {

// Answers each request from a new thread; logs "sbdl spawn failed" when no thread can be started.
void spawn_sbdl_protocol_thread(const platform::UriRequest& request, platform::UriResponder responder);

}  // namespace morvet
