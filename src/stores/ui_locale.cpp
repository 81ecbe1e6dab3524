// The interface language in force, from the settings store.
#include "stores/ui_locale.hpp"

#include "stores/settings.hpp"

namespace morvet {

UiLocale resolve_ui_locale() { return ui_locale_for_setting(load_settings().locale); }

}  // namespace morvet
