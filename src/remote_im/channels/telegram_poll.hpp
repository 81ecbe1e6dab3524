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

// Telegram's pauses: 3 s after a poll without a reply; 2 s after a refused one (ok not true, a rate
// limit among them) and after one whose body yields nothing. The HTTP status is not looked at.
inline PollPauseRule telegram_pause_rule() {
  using std::chrono::milliseconds;
  PollPauseRule r;
  r.failed = {milliseconds(3000)};
  r.error_status = r.rate_limited = r.refused = {milliseconds(2000)};
  return r;
}

struct TelegramPollTimings {
  int poll_timeout_secs = 25;
  PollPauseRule pauses = telegram_pause_rule();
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
