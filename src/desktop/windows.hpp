// The main window's operations: show it, hide it to the tray, save its geometry, and its window events.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/shell.hpp"

namespace morvet {

struct AppServices;

inline constexpr std::chrono::milliseconds kWindowStateDebounce{400};

// Regular activation policy, Dock icon shown, then show, unminimize and focus "main".
void show_main_window(AppServices& app);
// Saves the geometry, hides "main", hides the Dock icon and switches to the accessory policy.
void hide_to_tray(AppServices& app);
// Saves size, position, maximized and fullscreen; a failure is logged at debug level.
void save_main_window_state(AppServices& app);
void emit_close_requested(AppServices& app);

std::atomic<uint64_t>& window_state_save_generation();

struct MainWindowTimings {
  std::chrono::milliseconds debounce = kWindowStateDebounce;
  std::chrono::milliseconds quit_grace{3000};
};

// The handler for every window's events; acts on "main" only.
void handle_main_window_event(const std::shared_ptr<AppServices>& app, const std::string& label,
                              platform::WindowEvent& event, const MainWindowTimings& timings = {});

}  // namespace morvet
