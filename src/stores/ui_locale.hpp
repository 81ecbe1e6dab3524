// The interface language in force: the `locale` setting, resolved against the environment for "system".
#pragma once
#include "core/locale.hpp"

namespace morvet {

// From the `locale` setting, or the environment (LC_ALL, LC_MESSAGES, LANG) when it is "system".
// Loads the settings at every call.
UiLocale resolve_ui_locale();

}  // namespace morvet
