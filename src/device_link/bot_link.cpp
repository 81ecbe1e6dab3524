// The maker's hosted bots: their base, client, error texts, reply readers and the three requests.
#include "device_link/bot_link.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "account/membership.hpp"
#include "account/token_client.hpp"
#include "app_config/service_hosts.hpp"
#include "core/form_decode.hpp"
#include "core/json_members.hpp"
#include "core/json_strict.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

// One request with the session's token: the reply's body once the status passed.
Result<std::string> bot_request(const std::function<FetchResult<HttpResponse>(HttpFetcher&, const HttpHeaders&)>& send) {
  // The session is looked up for each request, and without one no client is built.
  const auto session = load_membership_session();
  if (!session) return fail("signed_out");
  auto client = bot_http_client();
  if (!client) return fail(client.error());
  auto reply = send(**client, {{"Authorization", "Bearer " + session->sessionToken}});
  if (!reply) return fail(reply.error().text);
  // A reply may have a status and still an incomplete body. This test comes before the status
  // test, so a broken body on a 500 reports the body's error, not the HTTP text.
  if (reply->body_error) return fail(*reply->body_error);
  std::string body = utf8_lossy(reply->body);
  if (auto st = check_bot_http_status(reply->head.status, body); !st) return fail(st.error());
  return body;
}

std::string bot_path(const std::string& bot_id, const char* leaf) {
  // Encoding keeps an id that contains "/" or "?" within its one path segment, so it cannot change
  // which endpoint is called.
  return fmt::format("{}{}/{}/{}", bot_api_base(), kBotsPath, percent_encode_component(bot_id), leaf);
}

}  // namespace

std::string bot_api_base() { return service_base_url(kBotApiService); }

Result<std::unique_ptr<HttpFetcher>> bot_http_client() {
  return token_http_client(fmt::format("MorvetGUI/{} (desktop; bot-link)", kMorvetGuiVersion), std::chrono::seconds(30));
}

Status check_bot_http_status(long status, std::string_view body) {
  // The same text as for a missing session in bot_request, so callers can treat a rejected token
  // and no token alike.
  if (status == 401) return fail("signed_out");
  // Redirect statuses count as failures too: a 304 gives "bot HTTP 304: " and whatever body came
  // with it.
  if (status < 200 || status > 299) return fail(fmt::format("bot HTTP {}: {}", status, utf8_first_chars(body, kBotErrorBodyChars)));
  return {};
}

std::optional<BotMessage> bot_message_from_json(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto text = json_string_member(element, "text");
  // `content` is a substitute for a missing or non-string `text`, not for a blank one: `text` "  "
  // beside `content` "hi" yields no message.
  if (!text) text = json_string_member(element, "content");
  if (!text || trim_unicode(*text).empty()) return std::nullopt;
  // Trimming served the blank test alone; the message keeps its text with the surrounding
  // whitespace. A missing id becomes empty and a missing role "assistant", so neither drops the
  // message.
  return BotMessage{json_string_member(element, "id").value_or(""),
                    json_string_member(element, "role").value_or("assistant"), std::move(*text),
                    json_string_member(element, "createdAt")};
}

std::vector<BotMessage> bot_messages_from_reply(const Json& reply) {
  std::vector<BotMessage> out;
  if (!reply.is_object()) return out;
  auto it = reply.find("messages");
  if (it == reply.end() || !it->is_array()) return out;
  // The cap counts elements looked at, not messages kept: of 250 elements with 10 unusable ones
  // among the first 200, 190 messages come back.
  const size_t n = std::min(it->size(), kBotMessagesLimit);
  for (size_t i = 0; i < n; ++i) {
    if (auto m = bot_message_from_json((*it)[i])) out.push_back(std::move(*m));
  }
  return out;
}

std::optional<BotThreadSummary> bot_thread_from_json(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto bot = json_string_member(element, "botId");
  auto thread = json_string_member(element, "threadId");
  // Both ids are needed to read or post into the thread later, so an entry lacking either is
  // dropped while the rest of the list stands.
  if (!bot || !thread) return std::nullopt;
  std::string title = "(untitled)";
  if (auto t = json_string_member(element, "title"); t && !trim_unicode(*t).empty()) {
    // trim_unicode gives a view into `t`, which ends with this block, so the title is copied out
    // here.
    title = std::string(trim_unicode(*t));
  }
  return BotThreadSummary{std::move(*bot), std::move(*thread), std::move(title), json_string_member(element, "preview"),
                          json_string_member(element, "lastMessageAt")};
}

std::vector<BotThreadSummary> bot_threads_from_reply(const Json& reply) {
  std::vector<BotThreadSummary> out;
  if (!reply.is_object()) return out;
  auto it = reply.find("conversations");
  if (it == reply.end() || !it->is_array()) return out;
  // No cap is applied here: list_bot_threads asks for a number in its query, and a longer reply
  // would be kept whole.
  for (const Json& element : *it) {
    if (auto t = bot_thread_from_json(element)) out.push_back(std::move(*t));
  }
  return out;
}

Json bot_message_json(const BotMessage& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["role"] = m.role;
  j["text"] = m.text;
  // An absent time is written as null, so the key is present in every message.
  j["createdAt"] = json_or_null(m.createdAt);
  return j;
}

Json bot_thread_summary_json(const BotThreadSummary& t) {
  Json j = Json::object();
  j["botId"] = t.botId;
  j["threadId"] = t.threadId;
  j["title"] = t.title;
  j["preview"] = json_or_null(t.preview);
  j["lastMessageAt"] = json_or_null(t.lastMessageAt);
  return j;
}

uint64_t bot_threads_limit(std::optional<uint64_t> limit) {
  if (!limit) return 50;
  // An explicit 0 becomes 1 and 500 becomes 50; neither is an error.
  return std::clamp<uint64_t>(*limit, 1, 50);
}

Status send_bot_message(const std::string& bot_id, const std::string& thread_id, std::string_view text,
                        const std::optional<std::string>& locale) {
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return fail("empty");
  Json body = Json::object();
  body["text"] = std::string(trimmed);
  body["threadId"] = thread_id;
  // The answer is requested as one ordinary reply, since bot_request returns a body only as a
  // whole.
  body["stream"] = false;
  if (locale) body["locale"] = *locale;
  const std::string url = bot_path(bot_id, "chat");
  auto reply = bot_request([&](HttpFetcher& c, const HttpHeaders& auth) {
    // The shared headers are const, so the content type goes into a copy; the GET requests do
    // without it.
    HttpHeaders headers = auth;
    headers.emplace_back("Content-Type", "application/json");
    return c.post(url, headers, body.dump());
  });
  if (!reply) return fail(reply.error());
  // The reply's content is not parsed: a 2xx status with a body received without error is success.
  return {};
}

Result<std::vector<BotMessage>> read_bot_thread(const std::string& bot_id, const std::string& thread_id) {
  // Encoded so that "&" or "#" in a thread id cannot end the parameter early.
  const std::string url = bot_path(bot_id, "messages") + "?threadId=" + percent_encode_component(thread_id);
  auto reply = bot_request([&](HttpFetcher& c, const HttpHeaders& auth) { return c.get(url, auth); });
  if (!reply) return fail(reply.error());
  auto doc = parse_json(*reply);
  // Text that does not parse is an error, but parsed JSON of another shape, such as an array,
  // gives an empty list.
  if (!doc) return fail(doc.error());
  return bot_messages_from_reply(*doc);
}

Result<std::vector<BotThreadSummary>> list_bot_threads(std::optional<uint64_t> limit) {
  const std::string url = fmt::format("{}{}?limit={}", bot_api_base(), kBotConversationsPath, bot_threads_limit(limit));
  auto reply = bot_request([&](HttpFetcher& c, const HttpHeaders& auth) { return c.get(url, auth); });
  if (!reply) return fail(reply.error());
  auto doc = parse_json(*reply);
  if (!doc) return fail(doc.error());
  return bot_threads_from_reply(*doc);
}

}  // namespace morvet
