// The Telegram, Discord, Slack, Matrix and LINE reply senders, and the settings every text sender reads;
// each sender gives success once the platform accepted every message, else an error text without
// secrets or URLs.
#pragma once
#include <map>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace morvet {

using SenderSettings = std::map<std::string, std::string>;

// Per-platform message limits; a longer reply goes as several messages.
inline constexpr size_t kDiscordTextLimit = 2000;  // code points
inline constexpr size_t kSlackTextLimit = 40000;   // code points
inline constexpr size_t kLineTextLimit = 5000;     // UTF-16 units

// The value of `key`, else of `fallback` when `key` is absent (an empty value counts as present).
std::optional<std::string> setting_or(const SenderSettings& settings, const char* key, const char* fallback = nullptr);

// A bot token: "bot_token", else (only when that key is absent) "token"; the one found must not be empty.
Result<std::string> lookup_bot_token(const SenderSettings& secrets);

Status send_telegram_text(const SenderSettings& s, const std::string& chat_id, const std::string& text);
Status send_discord_text(const SenderSettings& s, const std::string& chat_id, const std::string& text);
Status send_slack_text(const SenderSettings& s, const std::string& chat_id, const std::string& text);
Status send_matrix_text(const SenderSettings& s, const std::string& chat_id, const std::string& text);
Status send_line_text(const SenderSettings& s, const std::string& chat_id, const std::string& text);

}  // namespace morvet
