// The application updater's fixed status answers and the one-time shutdown before a relaunch.
#pragma once
#include <functional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

struct UpdaterStatus {
  bool platformSupported = true;
  bool pluginEnabled = false;
  std::string channel = "cdn_manual";
  std::string endpoint;
};
void to_json(Json& j, const UpdaterStatus& s);

// The release feed the workbench reads by default.
std::string default_gui_feed_url();
// The endpoint is MORVET_GUI_LATEST_URL as it is (even empty), else the default feed.
UpdaterStatus updater_status();

// What the preparation stops, in this order; the caller binds each to the running application.
struct RelaunchSteps {
  std::function<void()> stop_voice;
  std::function<Status()> stop_im_bridge;  // a failure is logged and the preparation goes on
  std::function<void()> recycle_agents;
  std::function<void()> stop_mirror;
};

// Once per process run: the first call stops everything, later calls only log. True when this call
// did the preparation.
bool prepare_for_app_update(const RelaunchSteps& steps);
// Lets the next call prepare again, for a relaunch that never came (a withdrawn release, a failed
// replacement).
void reset_app_update_preparation();

}  // namespace morvet
