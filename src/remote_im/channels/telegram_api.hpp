// Telegram Bot API calls: one method call with the ok test, Markdown sends with a plain retry, and the
// bot's command menu.
#pragma once
#include <array>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "net/http_fetcher.hpp"

namespace morvet {

struct TelegramMenuCommand {
  std::string_view command;
  std::string_view english;
  std::string_view chinese;
};
extern const std::array<TelegramMenuCommand, 16> TELEGRAM_COMMAND_MENU;
// The languages that get the Chinese descriptions; the English ones are the default list.
extern const std::array<std::string_view, 1> TELEGRAM_MENU_LANGUAGES;

// Telegram's limit for one message text, in UTF-16 code units.
inline constexpr size_t kTelegramTextLimit = 4096;

// The address of a method: the Bot API base, "/bot", the token and the method.
std::string telegram_method_url(const std::string& token, std::string_view method);

// POSTs `body` to the method; the whole reply when the status is 2xx and its `ok` is true, else
// "telegram {method} {status}: {description}". No error text carries the token.
Result<Json> telegram_api_call(HttpFetcher& client, const std::string& token, std::string_view method,
                               const Json& body);

// Sends with parse_mode "Markdown", and once more without it when that fails (the second error is the
// one reported). A sendMessage text past Telegram's limit goes as several messages.
Status telegram_send_markdown(const std::string& token, std::string_view method, Json body);

// Registers the default (English) command list, then the Chinese one for each menu language.
Status telegram_set_my_commands(HttpFetcher& client, const std::string& token);

}  // namespace morvet
