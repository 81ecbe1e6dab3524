// The Telegram long-poll loop, update conversion and button-press handling.
#include "remote_im/channels/telegram_poll.hpp"

#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/json_path.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "remote_im/allow_list.hpp"
#include "remote_im/channels/http_calls.hpp"
#include "remote_im/channels/instance.hpp"
#include "remote_im/channels/poll_loop.hpp"
#include "remote_im/channels/run_position.hpp"
#include "remote_im/channels/telegram_api.hpp"
#include "remote_im/channels/text_split.hpp"
#include "remote_im/slash.hpp"

namespace morvet {

namespace {

constexpr const char* kTelegramTarget = "morvet_gui_lib::remote_im::channels::telegram";

std::string json_value_text(const Json* v) {
  if (v == nullptr) return {};
  if (v->is_number_integer() || v->is_number_unsigned()) return v->dump();
  if (v->is_number()) return v->dump();
  if (v->is_string()) return v->get<std::string>();
  return {};
}

std::string chat_type_of(const Json& message) {
  const Json* t = json_at(message, "/chat/type");
  if (t == nullptr || !t->is_string()) return "p2p";
  return t->get<std::string>() == "private" ? "p2p" : "group";
}

// The UTF-16 prefix of `units` code units and the rest; a pair cut in half becomes two U+FFFD.
std::pair<std::string, std::string> split_utf16(const std::string& text, size_t units) {
  size_t seen = 0;
  size_t i = 0;
  while (i < text.size() && seen < units) {
    const size_t len = std::max<size_t>(1, utf8_char_len(text, i));
    const size_t w = (len == 4) ? 2 : 1;
    if (seen + w > units) {
      return {text.substr(0, i) + "\xEF\xBF\xBD", "\xEF\xBF\xBD" + text.substr(i + len)};
    }
    seen += w;
    i += len;
  }
  return {text.substr(0, i), text.substr(i)};
}

// What hands a poll's updates to the bridge: shared by the channel and the late handler of a poll the
// shutdown abandoned, which may still run once the channel is gone.
std::mutex g_runs_mu;
// How many runs each instance has begun in this process: a later run takes over what Telegram hands
// out (a new poll ends the older one there), so a run's late reply is taken only while no later run began.
std::map<std::string, uint64_t> g_runs;

uint64_t begin_run(const std::string& instance_id) {
  std::lock_guard<std::mutex> g(g_runs_mu);
  return ++g_runs[instance_id];
}

bool latest_run(const std::string& instance_id, uint64_t run) {
  std::lock_guard<std::mutex> g(g_runs_mu);
  return g_runs[instance_id] == run;
}

class TelegramTaker {
 public:
  TelegramTaker(ChannelInstanceConfig instance, InboundSender inbound, std::string token,
                std::shared_ptr<HttpFetcher> client)
      : instance_(std::move(instance)),
        inbound_(std::move(inbound)),
        token_(std::move(token)),
        client_(std::move(client)) {}

  const ChannelInstanceConfig& instance() const { return instance_; }
  // The run this taker hands on for, counted as it begins.
  void begin() { run_ = begin_run(instance_.id); }
  const InboundSender& inbound() const { return inbound_; }

  // False when the update's message or press was for the bridge and its queue was closed. `noted`: the
  // update's message as `note_ahead` made it.
  bool hand_on(const Json& update, std::optional<InboundMessage> noted = std::nullopt) const {
    if (update.contains("callback_query")) return handle_press(update["callback_query"]);
    std::optional<InboundMessage> m = noted ? std::move(noted) : message_of(update);
    return m ? inbound_.send(std::move(*m)) : true;
  }

  // The messages of a poll's reply, one place per update (none for a press or an update without text),
  // noted together before the first of them is handed on: Telegram counts the whole reply delivered once
  // the next poll goes past it, so a kill while it is handed on leaves each of them noted, and the next
  // start gives each its word.
  std::vector<std::optional<InboundMessage>> note_ahead(const Json& updates) const {
    std::vector<std::optional<InboundMessage>> out;
    std::vector<InboundMessage> batch;
    for (const Json& u : updates) {
      out.push_back(u.is_object() && !u.contains("callback_query") ? message_of(u) : std::nullopt);
      if (out.back()) batch.push_back(std::move(*out.back()));
    }
    inbound_.note_ahead(batch);
    size_t k = 0;
    for (auto& m : out)
      if (m) m = std::move(batch[k++]);
    return out;
  }

  // The message a text update carries; none for any other update.
  std::optional<InboundMessage> message_of(const Json& update) const {
    const Json* message = update.contains("message")          ? &update["message"]
                          : update.contains("edited_message") ? &update["edited_message"]
                                                              : nullptr;
    if (message == nullptr || !message->is_object()) return std::nullopt;
    const Json* text = message->contains("text") ? &(*message)["text"] : json_at(*message, "/caption");
    if (text == nullptr || !text->is_string() || text->get_ref<const std::string&>().empty()) return std::nullopt;
    const Json* entities = json_at(*message, "/entities");
    InboundMessage m;
    m.channel = instance_.channel;
    m.instance_id = instance_.id;
    m.message_id = json_value_text(json_at(*message, "/message_id"));
    m.chat_id = json_value_text(json_at(*message, "/chat/id"));
    m.chat_type = chat_type_of(*message);
    m.sender_id = json_value_text(json_at(*message, "/from/id"));
    m.text = normalize_telegram_command(text->get<std::string>(), entities ? *entities : Json());
    m.mentioned = m.chat_type == "p2p" || has_mention_entity(entities) || parse_slash(m.text).has_value();
    return m;
  }

  // The reply of a poll that the shutdown abandoned and that came all the same: Telegram counts what it
  // carries as delivered once a later poll goes past it, and the next start after a user's stop drops
  // what it still holds, so each update the run had not taken is handed on now (to the next run, or to
  // the stop's word). One a later run took already is known by its id.
  void take_late(const Result<HttpResponse>& reply) const {
    if (!reply) return;
    if (!latest_run(instance_.id, run_)) {
      log_emit(LogLevel::Info, kTelegramTarget,
               "telegram: a poll's reply that came after a later run began was left to it",
               {{"instance", instance_.id}});
      return;
    }
    auto parsed = parse_json(reply->body);
    if (!parsed) return;
    const Json* ok = json_at(*parsed, "/ok");
    const Json* result = json_at(*parsed, "/result");
    if (ok == nullptr || *ok != true || result == nullptr || !result->is_array() || result->empty()) return;
    size_t taken = 0;
    for (const Json& update : *result) {
      if (!update.is_object()) continue;
      const auto id = json_i64(json_at(update, "/update_id"));
      if (id && !inbound_.first_delivery(instance_.id, std::to_string(*id))) continue;
      if (hand_on(update)) ++taken;
      else if (id) inbound_.forget_delivery(instance_.id, std::to_string(*id));
    }
    log_emit(LogLevel::Info, kTelegramTarget, "telegram: a poll's reply that came after the shutdown was handed on",
             {{"instance", instance_.id}, {"updates", std::to_string(taken)}});
  }

 private:
  static bool has_mention_entity(const Json* entities) {
    if (entities == nullptr || !entities->is_array()) return false;
    for (const Json& e : *entities) {
      const Json* type = json_at(e, "/type");
      if (type != nullptr && type->is_string() && (*type == "bot_command" || *type == "mention")) return true;
    }
    return false;
  }

  bool handle_press(const Json& query) const {
    const Json* data = json_at(query, "/data");
    const bool page_turn =
        data != nullptr && data->is_string() && starts_with(data->get_ref<const std::string&>(), "page:");
    std::optional<InboundMessage> press;
    std::optional<int64_t> message_id;
    if (data != nullptr && data->is_string() && !trim_unicode(data->get_ref<const std::string&>()).empty()) {
      const Json* message = json_at(query, "/message");
      if (message != nullptr && message->is_object()) message_id = json_i64(json_at(*message, "/message_id"));
      if (message_id) {
        InboundMessage m;
        m.channel = instance_.channel;
        m.instance_id = instance_.id;
        m.message_id = std::to_string(*message_id);
        m.chat_id = json_value_text(json_at(*message, "/chat/id"));
        m.chat_type = chat_type_of(*message);
        m.sender_id = json_value_text(json_at(query, "/from/id"));
        m.text = "__card_action__:" + std::string(trim_unicode(data->get_ref<const std::string&>()));
        m.mentioned = true;
        if (!m.chat_id.empty() && !m.sender_id.empty()) press = std::move(m);
      }
    }
    const bool allowed = press && sender_in_allow_from(instance_.acl, press->sender_id);
    if (const Json* id = json_at(query, "/id"); id != nullptr && id->is_string()) {
      Json answer{{"callback_query_id", *id}};
      if (press && !allowed) {
        answer["text"] = "Not allowed.";
        answer["show_alert"] = true;
      }
      (void)telegram_api_call(*client_, token_, "answerCallbackQuery", answer);
    }
    if (!press || !allowed) return true;
    const std::string chat_id = press->chat_id;
    if (!inbound_.send(std::move(*press))) return false;
    if (page_turn) return true;
    (void)telegram_api_call(
        *client_, token_, "editMessageReplyMarkup",
        Json{
            {"chat_id", chat_id}, {"message_id", *message_id}, {"reply_markup", {{"inline_keyboard", Json::array()}}}});
    return true;
  }

  ChannelInstanceConfig instance_;
  InboundSender inbound_;
  std::string token_;
  std::shared_ptr<HttpFetcher> client_;
  uint64_t run_ = 0;
};

class TelegramChannel {
 public:
  TelegramChannel(ChannelInstanceConfig instance, InboundSender inbound, std::shared_ptr<ShutdownSignal> shutdown,
                  std::string token, std::shared_ptr<HttpFetcher> client, const TelegramPollTimings& timings)
      : taker_(std::make_shared<TelegramTaker>(std::move(instance), std::move(inbound), token, client)),
        shutdown_(std::move(shutdown)),
        token_(std::move(token)),
        client_(std::move(client)),
        timings_(timings),
        loop_(shutdown_, "tg-poll", timings_.pauses, timings_.clock),
        position_(taker_->instance().id, token_, taker_->instance().position_era) {}

  Status run() {
    // The first run of the process, and the first after a user's stop, drops what was queued before it; a
    // later run (a reload, a restart of the pump) goes on from the offset the run before handed on up to,
    // and drops nothing.
    taker_->begin();
    const std::optional<int64_t> carried = carried_offset();
    if (carried) offset_ = *carried;
    (void)telegram_api_call(*client_, token_, "deleteWebhook", Json{{"drop_pending_updates", !carried}});
    // From here on what Telegram queues is the later runs' to take, even should this one poll nothing.
    if (!carried) position_.carry(std::to_string(offset_));
    if (auto st = telegram_set_my_commands(*client_, token_); !st) {
      log::warn(kTelegramTarget, "telegram setMyCommands failed: {}", st.error());
    }
    return loop_.run([this] { return poll_once(); });
  }

 private:
  PollStep poll_once() {
    auto reply = poll();
    if (!reply) return PollStep::Stop;
    if (!*reply) {
      log::warn(kTelegramTarget, "telegram poll error: {}", reply->error());
      return PollStep::Failed;
    }
    auto parsed = parse_json((*reply)->body);
    // A peer that answers at once with garbage would otherwise be polled in a hot loop.
    if (!parsed) return PollStep::Refused;
    const Json& body = *parsed;
    const Json* ok = json_at(body, "/ok");
    if (!body.is_object() || ok == nullptr || !ok->is_boolean() || !ok->get<bool>()) {
      const bool limited = (*reply)->head.status == 429 || json_i64(json_at(body, "/error_code")) == 429;
      return limited ? PollStep::RateLimited : PollStep::Refused;
    }
    const Json* result = json_at(body, "/result");
    if (result == nullptr || !result->is_array()) return PollStep::Refused;
    if (result->empty()) return PollStep::Empty;
    std::vector<std::optional<InboundMessage>> noted = taker_->note_ahead(*result);
    for (size_t i = 0; i < result->size(); ++i) {
      // The bridge's queue is closed (its run is ending): the next poll comes after a pause. What was
      // noted of the rest lets go of its notes: Telegram gives it again.
      if (!handle_update((*result)[i], std::move(noted[i]))) return PollStep::Refused;
    }
    return PollStep::Delivered;
  }

  // Nothing means abandoned for a shutdown (whose reply, should one come, the taker still hands on).
  std::optional<Result<HttpResponse>> poll() {
    const std::string url = telegram_method_url(token_, "getUpdates") +
                            "?timeout=" + std::to_string(timings_.poll_timeout_secs) +
                            "&offset=" + std::to_string(offset_);
    return loop_.request([client = client_, url, token = token_] { return im_get(*client, url, {}, {token}); },
                         [taker = taker_](Result<HttpResponse> late) { taker->take_late(late); });
  }

  std::optional<int64_t> carried_offset() const {
    const auto position = position_.carried();
    if (!position) return std::nullopt;
    int64_t offset = 0;
    const auto [end, ec] = std::from_chars(position->data(), position->data() + position->size(), offset);
    if (ec != std::errc() || end != position->data() + position->size()) return std::nullopt;
    return offset;
  }

  // False when the update was for the bridge and could not be handed on: it stays unconfirmed (the
  // offset stops at it), so that it is taken again, by this run's next poll or by the next run's.
  bool handle_update(const Json& update, std::optional<InboundMessage> noted) {
    if (!update.is_object()) return true;
    const InboundSender& inbound = taker_->inbound();
    const std::string& instance_id = taker_->instance().id;
    const auto id = json_i64(json_at(update, "/update_id"));
    if (id) offset_ = *id + 1;
    const bool handed_on =
        (id && !inbound.first_delivery(instance_id, std::to_string(*id))) || taker_->hand_on(update, std::move(noted));
    if (!id) return handed_on;
    if (!handed_on) {
      inbound.forget_delivery(instance_id, std::to_string(*id));
      offset_ = *id;
    }
    // The offset a later run goes on from.
    position_.carry(std::to_string(offset_));
    return handed_on;
  }

  std::shared_ptr<TelegramTaker> taker_;
  std::shared_ptr<ShutdownSignal> shutdown_;
  std::string token_;
  std::shared_ptr<HttpFetcher> client_;
  TelegramPollTimings timings_;
  PollLoop loop_;
  RunPosition position_;
  int64_t offset_ = 0;
};

}  // namespace

std::string strip_bot_suffix(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t n = leading_space_len(std::string_view(text).substr(i));
    if (n == 0) break;
    i += n;
  }
  if (i >= text.size() || text[i] != '/') return text;
  size_t end = i;
  while (end < text.size() && leading_space_len(std::string_view(text).substr(end)) == 0) {
    end += std::max<size_t>(1, utf8_char_len(text, end));
  }
  const std::string_view word = std::string_view(text).substr(i, end - i);
  const auto at = word.find('@');
  if (at == std::string_view::npos) return text;
  return "/" + std::string(word.substr(1, at - 1)) + text.substr(end);
}

std::string normalize_telegram_command(const std::string& text, const Json& entities) {
  if (entities.is_array()) {
    for (const Json& e : entities) {
      const Json* type = json_at(e, "/type");
      const auto offset = json_i64(json_at(e, "/offset"));
      if (type == nullptr || !type->is_string() || *type != "bot_command" || !offset || *offset != 0) continue;
      const auto length = json_i64(json_at(e, "/length"));
      if (length && *length >= 0 && static_cast<size_t>(*length) <= text_length(text, TextUnit::Utf16)) {
        auto [command, rest] = split_utf16(text, static_cast<size_t>(*length));
        if (const auto at = command.find('@'); at != std::string::npos) command.resize(at);
        return command + rest;
      }
      break;
    }
  }
  return strip_bot_suffix(text);
}

Status run_telegram_channel_with(ChannelInstanceConfig instance, InboundSender inbound,
                                 std::shared_ptr<ShutdownSignal> shutdown, const TelegramPollTimings& timings) {
  auto token = instance_value(instance, "bot_token");
  if (!token) token = instance_value(instance, "token");
  if (!token) return fail("missing bot_token");
  auto client = im_http_client();
  if (!client) return fail(client.error());
  log::info(kTelegramTarget, "telegram long-poll starting");
  TelegramChannel channel(std::move(instance), std::move(inbound), std::move(shutdown), std::move(*token),
                          std::move(*client), timings);
  return channel.run();
}

Status run_telegram_channel(ChannelInstanceConfig instance, InboundSender inbound,
                            std::shared_ptr<ShutdownSignal> shutdown) {
  return run_telegram_channel_with(std::move(instance), std::move(inbound), std::move(shutdown), {});
}

}  // namespace morvet
