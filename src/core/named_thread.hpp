// Background threads with an operating-system name and a guard that logs what escapes the job, owned by the
// process's thread registry (core/thread_registry.hpp), which joins them and stops them at exit.
#pragma once
#include <functional>
#include <stop_token>
#include <string>

#include "core/result.hpp"

namespace morvet {

// Starts the job on a thread named `name` (cut to the system's 15 bytes). An exception leaving the
// job is logged and ends the thread normally; a thread that cannot be created is logged and the job dropped.
void spawn_named_thread(std::string name, std::function<void()> job);
// The same, for callers that must undo their work when the thread cannot be created: the system's error text.
Status try_spawn_named_thread(std::string name, std::function<void()> job);
// The same for a job that loops or waits: its token is stopped when the app exits.
void spawn_named_thread(std::string name, std::function<void(std::stop_token)> job);
Status try_spawn_named_thread(std::string name, std::function<void(std::stop_token)> job);

}  // namespace morvet
