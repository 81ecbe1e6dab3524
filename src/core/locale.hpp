// The interface language of texts the back-end makes itself (tray, menus, links, title prompts).
#pragma once
#include <cstdint>
#include <string_view>

namespace morvet {

// The order is part of the type: label tables are indexed by it.
enum class UiLocale : uint8_t { ZhCn = 0, ZhTw = 1, En = 2 };

// The same decision for a given setting value (no settings load).
UiLocale ui_locale_for_setting(std::string_view setting);

}  // namespace morvet
