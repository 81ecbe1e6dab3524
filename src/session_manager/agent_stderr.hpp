// The observer of the agents' standard-error lines.
#pragma once
#include <functional>
#include <string>

namespace morvet {

// Receives each standard-error line of an agent (already redacted), e.g. to notice MCP sign-in needs.
void set_agent_stderr_observer(std::function<void(const std::string&)> observer);
// Hands the observer one line, when one is set (the events tasks, for each line they are given).
void notify_agent_stderr_observer(const std::string& line);

}  // namespace morvet
