// The maker's hosted bots: listing the user's threads, reading one, and posting into one, on behalf of
// the signed-in membership user. Nothing is kept between requests.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "net/http_fetcher.hpp"

namespace morvet {

inline constexpr size_t kBotMessagesLimit = 200;
inline constexpr size_t kBotErrorBodyChars = 240;

// MORVET_BOT_API_BASE (trimmed, no trailing "/") when it leaves text, else the web site's bot API.
std::string bot_api_base();
// A new client per request: proxy-aware, 30 seconds, the bot-link user agent, https (or loopback http).
Result<std::unique_ptr<HttpFetcher>> bot_http_client();

// 401 is "signed_out"; another status outside 2xx is "bot HTTP {status}: {first 240 characters}".
Status check_bot_http_status(long status, std::string_view body);

struct BotMessage {
  std::string id;
  std::string role;
  std::string text;
  std::optional<std::string> createdAt;
};

struct BotThreadSummary {
  std::string botId;
  std::string threadId;
  std::string title;
  std::optional<std::string> preview;
  std::optional<std::string> lastMessageAt;
};

// A message with non-blank `text` (else `content` when `text` is no string); nothing otherwise.
std::optional<BotMessage> bot_message_from_json(const Json& element);
// The first 200 elements of `messages` of an object reply, read in order.
std::vector<BotMessage> bot_messages_from_reply(const Json& reply);
// A thread with text `botId` and `threadId`; nothing otherwise.
std::optional<BotThreadSummary> bot_thread_from_json(const Json& element);
std::vector<BotThreadSummary> bot_threads_from_reply(const Json& reply);

Json bot_message_json(const BotMessage& m);
Json bot_thread_summary_json(const BotThreadSummary& t);

// 50 when absent, else clamped to 1..50.
uint64_t bot_threads_limit(std::optional<uint64_t> limit);

// The three requests. The text is trimmed and must not be blank ("empty", checked before anything else).
Status send_bot_message(const std::string& bot_id, const std::string& thread_id, std::string_view text,
                        const std::optional<std::string>& locale);
Result<std::vector<BotMessage>> read_bot_thread(const std::string& bot_id, const std::string& thread_id);
Result<std::vector<BotThreadSummary>> list_bot_threads(std::optional<uint64_t> limit);

}  // namespace morvet
