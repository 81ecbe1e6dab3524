// The Telegram connector: getUpdates long polling, chat messages and button presses to the bridge.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "remote_im/channels/poll_loop.hpp"
#include "remote_im/connector.hpp"

namespace morvet {

struct TelegramPollTimings {
  int poll_timeout_secs = 25;
  // After a refused poll (ok not true), a poll without a reply, and one whose body yields nothing.
  std::chrono::milliseconds refused_pause{2000};
  std::chrono::milliseconds failed_pause{3000};
  std::chrono::milliseconds empty_pause{2000};
  PollClock clock;
};

// Runs until shutdown; fails only when it cannot start ("missing bot_token", or the client's error).
Status run_telegram_channel(ChannelInstanceConfig instance, InboundSender inbound, std::shared_ptr<ShutdownSignal> shutdown);
Status run_telegram_channel_with(ChannelInstanceConfig instance, InboundSender inbound,
                                 std::shared_ptr<ShutdownSignal> shutdown, const TelegramPollTimings& timings);

// The text with a leading "/command@BotName" reduced to "/command", guided by the message's entities.
std::string normalize_telegram_command(const std::string& text, const Json& entities);
// Without entities: the first word's "@name" removed when the text starts with "/".
std::string strip_bot_suffix(const std::string& text);

}  // namespace morvet
