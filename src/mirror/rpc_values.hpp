// The reply values of the mirror's remote calls that no other record's own JSON form gives.
#pragma once
#include "core/json.hpp"
#include "stores/settings.hpp"

namespace morvet {

// The eighteen settings a mirror client sees; the onboarding flags always true, no CLI path.
Json settings_view_to_value(const AppSettings& s);

}  // namespace morvet
