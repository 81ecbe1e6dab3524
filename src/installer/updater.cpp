// The updater status answers and the preparation for a relaunch.
#include "installer/updater.hpp"

#include <atomic>

#include "app_config/service_hosts.hpp"
#include "core/env_flag.hpp"
#include "core/logging.hpp"

namespace morvet {

namespace {

// Tells where the application's update feed is and stops the managed parts before a relaunch. One
// process-wide flag links the preparation and its reset: the first sets it so the steps are not
// repeated, the second clears it so they can run again.
constexpr const char* kUpdaterTarget = "morvet_gui::updater";

std::atomic<bool>& preparation_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace

void to_json(Json& j, const UpdaterStatus& s) {
  j = Json::object();
  j["platformSupported"] = s.platformSupported;
  j["pluginEnabled"] = s.pluginEnabled;
  j["channel"] = s.channel;
  j["endpoint"] = s.endpoint;
}

std::string default_gui_feed_url() {
  std::string url(kGuiDownloadOrigin);
  url.append("/downloads/gui/latest-gui.json");
  return url;
}

UpdaterStatus updater_status() {
  UpdaterStatus s;
  if (auto configured = env_string("MORVET_GUI_LATEST_URL")) {
    s.endpoint = std::move(*configured);
  } else {
    const std::string feed = default_gui_feed_url();
    s.endpoint = feed;
  }
  return s;
}

bool prepare_for_app_update(const RelaunchSteps& steps) {
  // `exchange` sets the flag and reads its old value in one atomic step, so of two simultaneous
  // calls just one runs the steps. The flag goes up before they start, so the other call returns
  // at once without waiting for them.
  if (preparation_flag().exchange(true)) {
    log::info(kUpdaterTarget, "prepare_for_app_update already completed");
    return false;
  }
  log::info(kUpdaterTarget, "stopping managed processes before app relaunch");
  // Each step may be left unbound; calling an empty `std::function` would throw.
  if (steps.stop_voice) steps.stop_voice();
  if (steps.stop_im_bridge) {
    if (auto st = steps.stop_im_bridge(); !st && log_enabled(LogLevel::Warn, kUpdaterTarget)) {
      log_emit(LogLevel::Warn, kUpdaterTarget, "remote_im stop during prepare_for_app_update", {{"error", st.error()}});
    }
  }
  if (steps.recycle_agents) steps.recycle_agents();
  if (steps.stop_mirror) steps.stop_mirror();
  log::info(kUpdaterTarget, "managed processes stopped; safe to relaunch");
  return true;
}

void reset_app_update_preparation() { preparation_flag().store(false); }

}  // namespace morvet
