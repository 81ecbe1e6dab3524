// The settings view of the mirror's "settings.get".
#include "mirror/rpc_values.hpp"

namespace morvet {

Json settings_view_to_value(const AppSettings& s) {
  Json j = Json::object();
  j["theme"] = s.theme;
  j["locale"] = s.locale;
  j["sessionDataMode"] = s.sessionDataMode;
  j["permissionPolicy"] = s.permissionPolicy;
  j["modelId"] = json_or_null(s.modelId);
  j["effort"] = json_or_null(s.effort);
  j["mode"] = s.mode;
  j["composerPrefsScope"] = s.composerPrefsScope;
  j["maxConcurrentAgents"] = s.maxConcurrentAgents;
  j["agentIdleMinutes"] = s.agentIdleMinutes;
  j["streamStallSeconds"] = s.streamStallSeconds;
  // A phone never walks through the desktop's first-run screens.
  j["onboardingDone"] = true;
  j["setupSkipped"] = true;
  j["setupWizardCompleted"] = true;
  j["authSetupDeferred"] = true;
  j["defaultOpenTarget"] = s.defaultOpenTarget;
  j["manualCliPath"] = nullptr;
  j["acpServerAddr"] = json_or_null(s.acpServerAddr);
  return j;
}

}  // namespace morvet
