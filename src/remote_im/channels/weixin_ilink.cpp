// The Weixin long-poll loop and the conversion of iLink messages.
#include "remote_im/channels/weixin_ilink.hpp"

#include <algorithm>

#include "core/decimal.hpp"
#include "core/json_members.hpp"
#include "core/json_path.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "remote_im/channels/endpoints.hpp"
#include "remote_im/channels/instance.hpp"
#include "remote_im/channels/poll_loop.hpp"
#include "remote_im/channels/token_client.hpp"
#include "remote_im/channels/weixin_context.hpp"

namespace morvet {

namespace {

// Long-polls the iLink server and hands its messages to the bridge. run_weixin_channel_with()
// gathers token, address, time limit and stored cursor, and a WeixinChannel then repeats
// poll_once() through its PollLoop. A poll sends the current cursor; handle_reply() delivers the
// messages of the answer and only then takes over and stores the new cursor. That order matters: a
// batch that could not be handed on is asked for again. Each poll's outcome is reported as a
// PollStep, which the loop acts on.
constexpr const char* kWeixinTarget = "morvet_gui_lib::remote_im::channels::weixin";
constexpr uint64_t kWeixinDefaultHoldMs = 35000;
// Added to the server's hold time, so that the client does not give up on a poll the server is
// just about to answer.
constexpr uint64_t kWeixinExtraWaitMs = 5000;
// A hold time beyond any real server's only has to stay clear of overflowing the clock's arithmetic.
constexpr uint64_t kWeixinMaxHoldMs = 365ull * 24 * 3600 * 1000;
constexpr size_t kWeixinBodyChars = 200;
constexpr size_t kWeixinPreviewChars = 40;

// Numbers and strings give the same id text, so 17 and "17" count as one message; a missing id or
// another type gives an empty one.
std::string weixin_message_id(const Json* v) {
  if (v == nullptr) return {};
  if (v->is_number()) return v->dump();
  if (v->is_string()) return v->get<std::string>();
  return {};
}

// One running channel. cursor_ ties the polls together: poll() sends it and handle_reply() moves
// it on.
class WeixinChannel {
 public:
  WeixinChannel(ChannelInstanceConfig instance, InboundSender inbound, std::shared_ptr<ShutdownSignal> shutdown,
                std::string token, std::string base, std::optional<std::string> route_tag,
                std::shared_ptr<HttpFetcher> client, std::optional<std::string> cursor,
                const WeixinPollTimings& timings)
      : instance_(std::move(instance)),
        inbound_(std::move(inbound)),
        shutdown_(std::move(shutdown)),
        token_(std::move(token)),
        base_(std::move(base)),
        route_tag_(std::move(route_tag)),
        client_(std::move(client)),
        timings_(timings),
        loop_(shutdown_, "wx-poll", timings_.pauses, timings_.clock),
        cursor_(std::move(cursor)) {}

  Status run() {
    return loop_.run([this] { return poll_once(); });
  }

 private:
  PollStep poll_once() {
    // Two layers: an empty optional means the request was abandoned, while an error inside it
    // means the request itself failed.
    auto reply = poll();
    if (!reply) return PollStep::Stop;  // abandoned: the shutdown is set
    if (!*reply) {
      log_emit(LogLevel::Warn, kWeixinTarget, "weixin getUpdates: " + reply->error(), {{"instance", instance_.id}});
      return PollStep::Failed;
    }
    const HttpResponse& r = **reply;
    // A body that broke off is treated as empty. With a success status it then fails to parse, so
    // the poll counts as refused and the cursor stays.
    const std::string body = r.body_error ? std::string() : r.body;
    if (!r.head.success()) {
      log_emit(LogLevel::Warn, kWeixinTarget,
               "weixin getUpdates HTTP error: " + scrub_secrets(utf8_first_chars(body, kWeixinBodyChars), {token_}),
               {{"instance", instance_.id}, {"status", std::to_string(r.head.status)}});
      return poll_status_step(r.head.status);
    }
    const ReplyOutcome outcome = handle_reply(body);
    if (!outcome.accepted) return PollStep::Refused;
    return outcome.messages > 0 ? PollStep::Delivered : PollStep::Empty;
  }

  // The request lambda owns copies of all it uses, and a share of the client, so it touches no
  // member of this object while it runs. The first poll without a stored cursor sends an empty
  // one.
  std::optional<Result<HttpResponse>> poll() {
    HttpHeaders headers{{"Authorization", "Bearer " + token_}, {"AuthorizationType", "ilink_bot_token"}};
    if (route_tag_) headers.emplace_back("SKRouteTag", *route_tag_);
    const Json body{{"get_updates_buf", cursor_.value_or("")},
                    {"base_info", {{"channel_version", kWeixinChannelVersion}}}};
    return loop_.request([client = client_, url = base_ + "/ilink/bot/getupdates", headers = std::move(headers), body,
                          token = token_] { return im_post_json(*client, url, headers, body, {token}); });
  }

  struct ReplyOutcome {
    bool accepted = false;  // false when the reply refused the poll or was not JSON
    // Entries in the reply's array, skipped and repeated ones included.
    size_t messages = 0;
  };
  ReplyOutcome handle_reply(const std::string& text) {
    auto parsed = parse_json(text);
    const bool is_object = parsed && parsed->is_object();
    const Json reply = is_object ? std::move(*parsed) : Json::object();
    // A missing "ret" counts as 0, that is, as success.
    const int64_t ret = json_i64(json_member(reply, "ret")).value_or(0);
    if (ret != 0) {
      auto field = [&](const char* key) {
        const Json* v = json_member(reply, key);
        return v == nullptr ? std::string() : v->is_string() ? v->get<std::string>() : compact_json(*v);
      };
      log_emit(LogLevel::Warn, kWeixinTarget, "weixin getUpdates ret!=0",
               {{"instance", instance_.id},
                {"ret", std::to_string(ret)},
                {"errcode", field("errcode")},
                {"errmsg", field("errmsg")}});
    }
    // A refusing "ret" does not end the handling: messages and a cursor that came with it are
    // still taken, and only the outcome says refused.
    size_t messages = 0;
    if (const Json* msgs = json_first_member(reply, {"msgs", "messages"}); msgs != nullptr && msgs->is_array()) {
      for (const Json& msg : *msgs) {
        // The bridge's queue is closed (its run is ending): the cursor stays where it was, so that the
        // messages come again, to this run's next poll or to the next run's.
        if (!deliver(msg)) return {false, 0};
      }
      messages = msgs->size();
    }
    // Reached only when no message failed to be handed on. A reply without a string cursor leaves
    // the old one in use.
    if (const Json* cursor = json_first_member(reply, {"get_updates_buf", "getUpdatesBuf"});
        cursor != nullptr && cursor->is_string()) {
      cursor_ = cursor->get<std::string>();
      save_weixin_cursor(instance_.id, *cursor_);
    }
    return {is_object && ret == 0, messages};
  }

  // False when the message was for the bridge and could not be handed on.
  bool deliver(const Json& msg) {
    auto in = weixin_message_to_inbound(instance_, msg);
    // Unusable messages and repeats return true, so they do not hold back the cursor.
    if (!in || !inbound_.first_delivery(instance_.id, in->message.message_id)) return true;
    // Saved first: a reply to this very message needs the token.
    if (in->context_token) save_context_token(instance_.id, in->message.sender_id, *in->context_token);
    const std::string& content = in->message.text;
    log_emit(LogLevel::Info, kWeixinTarget, "weixin inbound message",
             {{"instance", instance_.id},
              {"sender", in->message.sender_id},
              {"content_len", std::to_string(content.size())},
              {"preview", utf8_first_chars(content, kWeixinPreviewChars)}});
    // Copied now because send() is given the message by move and the id is needed again if it
    // fails.
    const std::string message_id = in->message.message_id;
    if (!inbound_.send(std::move(in->message))) {
      log_emit(LogLevel::Error, kWeixinTarget,
               "weixin: engine channel closed — message dropped (is Bridge pump alive?)",
               {{"instance", instance_.id}, {"err", "channel closed"}});
      // Taken back so that the message is accepted when it comes again. If the second of three
      // messages fails, the first stays marked as seen, the cursor does not move, and the next
      // poll's repeat skips the first and delivers the other two.
      inbound_.forget_delivery(instance_.id, message_id);
      return false;
    }
    return true;
  }

  ChannelInstanceConfig instance_;
  InboundSender inbound_;
  std::shared_ptr<ShutdownSignal> shutdown_;
  std::string token_;
  std::string base_;
  std::optional<std::string> route_tag_;
  std::shared_ptr<HttpFetcher> client_;
  WeixinPollTimings timings_;
  // Must stay declared after shutdown_ and timings_: members are initialised in declaration order,
  // and the constructor builds the loop from both.
  PollLoop loop_;
  std::optional<std::string> cursor_;
};

}  // namespace

// Turns one iLink message into a direct message from its sender, or into nothing when it has type
// 2, no sender or no text. Field names are looked up in snake case and camel case.
std::optional<WeixinInbound> weixin_message_to_inbound(const ChannelInstanceConfig& instance, const Json& msg) {
  if (!msg.is_object()) return std::nullopt;
  const Json* type = json_first_member(msg, {"message_type", "messageType"});
  if (json_i64(type) == 2) return std::nullopt;
  const Json* from = json_first_member(msg, {"from_user_id", "fromUserId", "ilink_user_id"});
  if (from == nullptr || !from->is_string() || from->get_ref<const std::string&>().empty()) return std::nullopt;
  const std::string sender = from->get<std::string>();

  std::string text;
  const Json* items = json_first_member(msg, {"item_list", "itemList"});
  if (items != nullptr && items->is_array() && !items->empty()) {
    // First pass: the first text that is not blank wins and later ones are ignored. Items without
    // a numeric type count as text, as do types 0 and 1.
    for (const Json& item : *items) {
      const auto kind = json_i64(json_member(item, "type"));
      if (kind && *kind != 0 && *kind != 1) continue;
      const Json* t = json_at(item, "/text_item/text");
      if (t == nullptr) t = json_at(item, "/textItem/text");
      if (t == nullptr || !t->is_string()) continue;
      const std::string_view trimmed = trim_unicode(t->get_ref<const std::string&>());
      if (!trimmed.empty()) {
        text = std::string(trimmed);
        break;
      }
    }
    // Second pass: attachments become tags in the text. "hi" with an item of type 3 and media id
    // "m1" gives "hi", a line break and "[media_type=3:m1]". Without a text, the tag follows a
    // short fixed request to look at the attachment.
    for (const Json& item : *items) {
      const auto kind = json_i64(json_member(item, "type"));
      if (!kind || *kind < 2 || *kind > 5) continue;
      const Json* media = json_at(item, "/media_item/media_id");
      if (media == nullptr) media = json_at(item, "/image_item/media_id");
      // An item with no string id still gets a tag, with the word "media" in the id's place.
      const std::string media_id = media != nullptr && media->is_string() ? media->get<std::string>() : "media";
      const std::string tag = "[media_type=" + std::to_string(*kind) + ":" + media_id + "]";
      if (text.empty()) {
        text = "请查看附件 " + tag;
      } else if (text.find(tag) == std::string::npos) {
        text += "\n" + tag;
      }
    }
  }
  if (text.empty()) {
    const Json* fallback = json_member(msg, "text");
    // "message" is read only when "text" is missing or not a string; a blank "text" does not fall
    // through to it.
    if (fallback == nullptr || !fallback->is_string()) fallback = json_member(msg, "message");
    if (fallback != nullptr && fallback->is_string())
      text = std::string(trim_unicode(fallback->get_ref<const std::string&>()));
    if (text.empty()) return std::nullopt;
  }

  WeixinInbound out;
  InboundMessage& m = out.message;
  m.channel = instance.channel;
  m.instance_id = instance.id;
  m.message_id = weixin_message_id(json_first_member(msg, {"message_id", "msg_id"}));
  m.chat_id = sender;
  m.chat_type = "p2p";
  m.sender_id = sender;
  m.text = std::move(text);
  m.mentioned = true;
  if (const Json* ct = json_first_member(msg, {"context_token", "contextToken"}); ct != nullptr && ct->is_string()) {
    out.context_token = ct->get<std::string>();
  }
  return out;
}

// The configured hold time plus the extra wait: the default gives 35000 + 5000 = 40000 ms, and a
// configured 0 gives 5000 ms. A text that is not a decimal number falls through to the raw option,
// and a negative number there to the default.
std::chrono::milliseconds weixin_poll_time_limit(const ChannelInstanceConfig& instance) {
  std::optional<uint64_t> hold;
  if (auto v = instance_value(instance, "long_poll_timeout_ms")) hold = parse_decimal_u64(*v);
  if (!hold) {
    const Json* opt = json_member(instance.options, "long_poll_timeout_ms");
    if (opt != nullptr && opt->is_number_unsigned()) {
      hold = opt->get<uint64_t>();
    } else if (opt != nullptr && opt->is_number_integer() && opt->get<int64_t>() >= 0) {
      hold = static_cast<uint64_t>(opt->get<int64_t>());
    }
  }
  // Capped before the addition, so neither the sum nor the cast to a signed count can overflow.
  const uint64_t ms = std::min(hold.value_or(kWeixinDefaultHoldMs), kWeixinMaxHoldMs) + kWeixinExtraWaitMs;
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

Status run_weixin_channel_with(ChannelInstanceConfig instance, InboundSender inbound,
                               std::shared_ptr<ShutdownSignal> shutdown, const WeixinPollTimings& timings) {
  auto token = instance_value(instance, "token");
  if (!token) return fail("weixin: missing token");
  const std::string base = trim_trailing_slashes(instance_value(instance, "base_url").value_or(im_endpoint("weixin")));
  auto route_tag = instance_value(instance, "route_tag");
  // Computed while instance is still intact; it is moved into the channel below, as are the token
  // and the cursor.
  const auto limit = weixin_poll_time_limit(instance);
  log_emit(LogLevel::Info, kWeixinTarget, "weixin ilink long-poll starting",
           {{"instance", instance.id}, {"base", base}});
  // Nothing stored is no error: the channel then starts with an empty cursor.
  auto cursor = load_weixin_cursor(instance.id);
  auto client = im_token_http_client(limit);
  if (!client) return fail(client.error());
  WeixinChannel channel(std::move(instance), std::move(inbound), std::move(shutdown), std::move(*token), base,
                        std::move(route_tag), std::move(*client), std::move(cursor), timings);
  return channel.run();
}

Status run_weixin_channel(ChannelInstanceConfig instance, InboundSender inbound,
                          std::shared_ptr<ShutdownSignal> shutdown) {
  return run_weixin_channel_with(std::move(instance), std::move(inbound), std::move(shutdown), {});
}

}  // namespace morvet
