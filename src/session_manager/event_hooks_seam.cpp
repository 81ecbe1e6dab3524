// The test seam into the agent events: the points session_manager/events.cpp calls out at, defined here alone.
#include "session_manager/event_hooks_seam.hpp"

#include <mutex>
#include <utility>

namespace morvet {

// Declared weak by session_manager/events.cpp, which calls them only where they are defined: here.
void before_agent_event_of_tests(const AcpEvent& event);
void chunk_routed_of_tests(const ApplyTarget& target);

namespace {

std::mutex g_event_hooks_mu;
std::function<void(const AcpEvent&)> g_before_event;
std::function<void(const ApplyTarget&)> g_chunk_routed;

}  // namespace

void before_agent_event_of_tests(const AcpEvent& event) {
  std::function<void(const AcpEvent&)> fn;
  {
    std::lock_guard<std::mutex> g(g_event_hooks_mu);
    fn = g_before_event;
  }
  if (fn) fn(event);
}

void chunk_routed_of_tests(const ApplyTarget& target) {
  std::function<void(const ApplyTarget&)> fn;
  {
    std::lock_guard<std::mutex> g(g_event_hooks_mu);
    fn = g_chunk_routed;
  }
  if (fn) fn(target);
}

void set_before_agent_event_hook_for_tests(std::function<void(const AcpEvent&)> hook) {
  std::lock_guard<std::mutex> g(g_event_hooks_mu);
  g_before_event = std::move(hook);
}

void set_chunk_routed_hook_for_tests(std::function<void(const ApplyTarget&)> hook) {
  std::lock_guard<std::mutex> g(g_event_hooks_mu);
  g_chunk_routed = std::move(hook);
}

}  // namespace morvet
