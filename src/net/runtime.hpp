// The shared asynchronous runtime: a few event threads for timers and sockets, and a pool for blocking work.
#pragma once
#include <chrono>
#include <functional>

namespace morvet::runtime {

// Starts the threads on first use; later calls do nothing. Every function below starts it as needed.
void start();

// Runs `task` on the blocking pool (file and process work, command bodies).
void spawn_blocking(std::function<void()> task);

// Runs `task` on the blocking pool once `delay` has passed.
void run_after(std::chrono::milliseconds delay, std::function<void()> task);

// Stops accepting work and joins the threads (tasks already queued may not run). Used at exit only.
void shutdown();

}  // namespace morvet::runtime
