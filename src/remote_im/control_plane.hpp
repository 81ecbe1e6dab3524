// The control-plane texts of the chat menus: Telegram menu pages, the help text, the compaction line.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "remote_im/card_action.hpp"

namespace morvet {

inline constexpr size_t kTelegramPageSize = 20;
inline constexpr size_t kTelegramCallbackMaxBytes = 64;
inline constexpr size_t kTelegramLabelMaxChars = 52;
inline constexpr size_t kTelegramTextMaxChars = 3500;

struct MenuItem {
  std::string label;
  CardAction action;
};

// One page of a Telegram menu: {"text": ..., "reply_markup": {"inline_keyboard": [...]}}. `page` counts
// from 0 and is clamped to the last page; "en" picks the English buttons and footer.
Json telegram_menu_page(std::string_view body, const std::vector<MenuItem>& items, std::string_view reply_language,
                        std::string_view menu_kind, uint64_t page);

// The first `n` characters and "…" when the text is longer; shorter texts unchanged.
std::string truncate_chars(std::string_view text, size_t n);

// The answer to /start and /help: 17 lines, English for exactly "en", else Chinese.
std::string help_text(std::string_view reply_language);

// "\n- context: 120,000 → 45,000 tokens", the before or after line alone, or "" when neither is known.
std::string compact_delta_line(std::optional<uint64_t> before, std::optional<uint64_t> after);

// Decimal digits grouped by three with "," (1,234,567).
std::string format_thousands(uint64_t n);

}  // namespace morvet
