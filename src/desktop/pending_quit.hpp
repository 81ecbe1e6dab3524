// The pending-quit protocol: the front-end gets a few seconds to wind down after a close before the
// process exits by itself; a second close exits at once.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace morvet {

struct AppServices;

inline constexpr std::chrono::milliseconds kPendingQuitGrace{3000};

std::atomic<bool>& pending_quit_flag();
std::atomic<uint64_t>& quit_generation();

// Exits through the shell's normal exit path; ends the process when the loop cannot take the request.
void exit_app(AppServices& app, int code);

// The first call arms a watchdog thread that exits after `grace` unless the round was answered; a call
// while a quit is pending exits at once.
void request_quit(const std::shared_ptr<AppServices>& app, std::chrono::milliseconds grace = kPendingQuitGrace);

void pending_quit_watchdog(const std::shared_ptr<AppServices>& app, uint64_t round, std::chrono::milliseconds grace);

// The two front-end answers.
void app_force_quit(AppServices& app);
void app_cancel_pending_quit();

}  // namespace morvet
