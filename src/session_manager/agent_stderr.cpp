// The observer of the agents' standard-error lines.
#include "session_manager/agent_stderr.hpp"

#include <utility>

namespace morvet {
namespace {

std::function<void(const std::string&)>& stderr_observer() {
  static std::function<void(const std::string&)> observer;
  return observer;
}

}  // namespace

void set_agent_stderr_observer(std::function<void(const std::string&)> observer) {
  stderr_observer() = std::move(observer);
}

void notify_agent_stderr_observer(const std::string& line) {
  if (auto& obs = stderr_observer()) obs(line);
}

}  // namespace morvet
