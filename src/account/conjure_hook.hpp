// The pre-tool-use hook that denies the agent's own image tools and image reads on a custom main route.
#pragma once
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

inline constexpr const char* kConjureHookJsonName = "morvet-gui-block-native-conjure.json";
inline constexpr const char* kConjureHookScriptName = "morvet-gui-block-native-conjure.sh";

// The hook declaration: sorted keys, two-space indentation, one final "\n".
std::string conjure_hook_declaration_text();
std::string conjure_hook_script_text();
// Installs the hook (officialAuxInject on, custom route, official credentials) or removes it.
// Nothing at all in the shared mode.
Status sync_conjure_block_hook(std::string_view session_data_mode);

}  // namespace morvet
