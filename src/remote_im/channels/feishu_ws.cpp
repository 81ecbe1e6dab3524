// The Feishu and Lark long connection: endpoint request, WebSocket with pings, frame handling.
#include "remote_im/channels/feishu_ws.hpp"

#include <algorithm>

#include "core/decimal.hpp"
#include "core/ids.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "net/reconnect.hpp"
#include "net/ws_client.hpp"
#include "net/ws_loop.hpp"
#include "remote_im/channels/feishu_send.hpp"
#include "remote_im/channels/http_calls.hpp"
#include "remote_im/channels/instance.hpp"
#include "remote_im/channels/ws_channel.hpp"
#include "core/json_path.hpp"
#include "remote_im/pb_frame.hpp"

namespace morvet {

namespace {

constexpr const char* kFeishuWsTarget = "morvet_gui_lib::remote_im::channels::feishu";
constexpr const char* kFeishuAck = R"({"code":200})";
constexpr const char* kFeishuToastAck = R"({"toast":{"content":"已收到","type":"info"}})";
constexpr std::chrono::milliseconds kFeishuDefaultPing{120000};
constexpr std::chrono::milliseconds kFeishuMinPing{10000};

// The platform's answer to a ping: a control frame of type "pong".
bool feishu_is_pong(std::string_view bytes) {
  auto frame = decode_frame(bytes);
  if (!frame || frame->frame_kind != 0) return false;
  for (const auto& h : frame->headers) {
    if (h.key == "type") return h.value == "pong";
  }
  return false;
}

Json feishu_parse_payload(const std::string& payload) {
  Json j = parse_json_or_discarded(utf8_lossy(payload));
  return j.is_discarded() ? Json() : j;
}

bool feishu_event_type_has_card_action(const Json& root) {
  const Json* t = json_at(root, "/header/event_type");
  return t != nullptr && t->is_string() && t->get_ref<const std::string&>().find("card.action") != std::string::npos;
}

// Compact JSON with the members of every object in ascending key order.
std::string feishu_sorted_json(const Json& value) {
  const nlohmann::json sorted = nlohmann::json::parse(compact_json(value), nullptr, false);
  return sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Drops every "@name" token up to the white space that ends it.
std::string feishu_strip_mentions(std::string_view text) {
  std::string out;
  bool in_token = false;
  size_t i = 0;
  while (i < text.size()) {
    const size_t space = leading_space_len(text.substr(i));
    const size_t len = space > 0 ? space : std::max<size_t>(1, utf8_char_len(text, i));
    if (space > 0) in_token = false;
    else if (text[i] == '@') in_token = true;
    if (!in_token) out.append(text.substr(i, len));
    i += len;
  }
  return std::string(trim_unicode(out));
}

bool feishu_mentions_bot(const Json& message) {
  const Json* mentions = json_at(message, "/mentions");
  if (mentions == nullptr || !mentions->is_array()) return false;
  for (const Json& m : *mentions) {
    if (!m.is_object()) continue;
    if (m.contains("key")) return true;
    const Json* open_id = json_at(m, "/id/open_id");
    if (open_id != nullptr && open_id->is_string() && starts_with(open_id->get_ref<const std::string&>(), "ou_")) return true;
    const Json* name = json_at(m, "/name");
    if (name != nullptr && name->is_string()) {
      const auto& n = name->get_ref<const std::string&>();
      if (n.find("bot") != std::string::npos || n.find("机器人") != std::string::npos) return true;
    }
  }
  return false;
}

Status feishu_connection(const ChannelInstanceConfig& instance, const InboundSender& inbound,
                         const std::shared_ptr<ShutdownSignal>& shutdown, const std::string& app_id,
                         const std::string& app_secret) {
  auto client = im_http_client();
  if (!client) return fail(client.error());
  auto reply = im_post_json(**client, feishu_open_base(instance.channel, instance.options) + "/callback/ws/endpoint",
                            {{"locale", "zh"}}, Json{{"AppID", app_id}, {"AppSecret", app_secret}}, {app_secret});
  if (!reply) return fail("endpoint request: " + reply.error());
  auto parsed = parse_json(reply->body);
  if (!parsed) return fail(parsed.error());
  const int64_t code = json_i64(json_at(*parsed, "/code")).value_or(-1);
  if (code != 0) {
    const Json* msg = json_at(*parsed, "/msg");
    return fail("feishu endpoint code=" + std::to_string(code) + ": " +
                (msg != nullptr && msg->is_string() ? msg->get<std::string>() : std::string("endpoint error")));
  }
  const Json* data_member = json_at(*parsed, "/data");
  const Json data = data_member != nullptr ? *data_member : Json::object();
  const Json* url = json_at_first(data, "/URL", "/url");
  if (url == nullptr || !url->is_string()) return fail("missing WS URL");
  const int32_t service = parse_service_id(url->get_ref<const std::string&>()).value_or(0);
  const auto period = feishu_ping_period(data);
  auto ws = open_channel_socket(url->get<std::string>(), {}, "ws connect: ", {app_secret}, *shutdown);
  // A connect given up for the shutdown is no failure to report.
  if (!ws) return shutdown->triggered() ? Status{} : fail(ws.error());
  const std::string ping = feishu_ping_frame(service);
  // The platform counts a connection as alive from its first ping, so that one goes out at once. It
  // answers every ping; none before the next is due is a dead connection.
  net::HeartbeatAnswers answers;
  (void)answers.beat();
  if (!(*ws)->send_binary(ping)) {
    (*ws)->close();
    return fail("ws ping send failed");
  }
  FeishuFrameHandler frames(instance, inbound, service);
  bool hook_failed = false;
  net::WsLoopHooks hooks;
  hooks.stopped = [&] { return shutdown->triggered(); };
  hooks.heartbeat_interval = [period] { return period; };
  hooks.on_heartbeat = [&](net::WsConnection& connection) -> Status {
    if (auto st = answers.beat(); !st) {
      hook_failed = true;
      return fail("ws ping: " + st.error());
    }
    if (connection.send_binary(ping)) return {};
    hook_failed = true;
    return fail("ws ping send failed");
  };
  hooks.on_message = [&](net::WsConnection& connection, const net::WsMessage& message) -> Status {
    if (message.kind != net::WsMessage::Kind::Binary) return {};
    if (feishu_is_pong(message.data)) answers.answered();
    auto st = frames.handle(message.data, [&](const std::string& ack) { (void)connection.send_binary(ack); });
    // One frame we cannot read is that frame's loss, not the connection's.
    if (!st) {
      log_emit(LogLevel::Warn, kFeishuWsTarget, "feishu ws: undecodable frame skipped: " + st.error(),
               {{"instance", instance.id}, {"bytes", std::to_string(message.data.size())}});
    }
    return {};
  };
  auto outcome = net::run_ws_loop(**ws, hooks);
  if (!outcome && !hook_failed) return fail("ws read: " + outcome.error());
  return outcome;
}

}  // namespace

std::chrono::milliseconds feishu_ping_period(const Json& data) {
  const Json* v = json_at_first(data, "/ClientConfig/PingInterval", "/client_config/ping_interval");
  std::chrono::milliseconds period = kFeishuDefaultPing;
  if (v != nullptr && (v->is_number_unsigned() || (v->is_number_integer() && v->get<int64_t>() >= 0))) {
    // A period beyond a day is no period a server means; it would only overflow.
    period = std::chrono::milliseconds(std::min<uint64_t>(v->get<uint64_t>(), 86400) * 1000);
  }
  return std::max(period, kFeishuMinPing);
}

std::string feishu_ping_frame(int32_t service) {
  PbFrame f;
  f.service = service;
  f.frame_kind = 0;
  f.headers.push_back({"type", "ping"});
  return encode_frame(f);
}

FeishuFrameHandler::FeishuFrameHandler(const ChannelInstanceConfig& instance, InboundSender inbound, int32_t service)
    : instance_(instance), inbound_(std::move(inbound)), service_(service) {}

Status FeishuFrameHandler::handle(std::string_view bytes, const std::function<void(const std::string&)>& send) {
  auto decoded = decode_frame(bytes);
  if (!decoded) return fail(decoded.error());
  const PbFrame& frame = *decoded;
  std::map<std::string, std::string> headers;
  for (const auto& h : frame.headers) headers[h.key] = h.value;
  auto header = [&](const char* key) -> std::optional<std::string> {
    auto it = headers.find(key);
    return it == headers.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  auto header_count = [&](const char* key) -> std::optional<uint64_t> {
    auto it = headers.find(key);
    return it == headers.end() ? std::nullopt : parse_decimal_u64(it->second);
  };
  if (frame.frame_kind != 1 || header("type") != std::optional<std::string>("event")) return {};
  const std::string message_id = header("message_id").value_or(make_uuid_v4());
  uint64_t sum = header_count("sum").value_or(1);
  if (sum == 0) sum = 1;
  const uint64_t seq = header_count("seq").value_or(0);
  std::optional<std::string> payload;
  if (sum == 1) {
    payload = frame.payload.value_or("");
  } else {
    payload = assemble(message_id, sum, seq, frame.payload.value_or(""));
  }
  Json root;
  if (payload) root = feishu_parse_payload(*payload);
  PbFrame ack;
  ack.first_id = frame.first_id;
  ack.second_id = frame.second_id;
  ack.service = service_;
  ack.frame_kind = 1;
  ack.headers = frame.headers;
  ack.headers.push_back({"biz_rt", "1"});
  const bool toast = payload && !root.is_null() && (feishu_event_type_has_card_action(root) || json_at(root, "/event/action"));
  ack.payload = toast ? kFeishuToastAck : kFeishuAck;
  send(encode_frame(ack));
  if (!payload) return {};
  if (root.is_null()) root = Json::object();
  deliver(root);
  return {};
}

std::optional<std::string> FeishuFrameHandler::assemble(const std::string& message_id, uint64_t sum, uint64_t seq,
                                                        std::string part) {
  if (sum > kMaxParts) return std::nullopt;
  auto it = pending_.find(message_id);
  if (it == pending_.end()) {
    if (pending_.size() >= kMaxPendingEvents) drop_pending(std::string(pending_order_.front()));
    it = pending_.emplace(message_id, PendingEvent{std::vector<std::optional<std::string>>(sum), 0}).first;
    pending_order_.push_back(message_id);
  }
  PendingEvent& event = it->second;
  if (seq >= event.slots.size()) return std::nullopt;
  auto& slot = event.slots[seq];
  const size_t before = slot ? slot->size() : 0;
  if (pending_bytes_ - before + part.size() > kMaxPendingBytes) {
    // An event too large to hold is given up whole; its later parts start a fresh, hopeless entry.
    drop_pending(message_id);
    return std::nullopt;
  }
  pending_bytes_ = pending_bytes_ - before + part.size();
  event.bytes = event.bytes - before + part.size();
  slot = std::move(part);
  if (!std::all_of(event.slots.begin(), event.slots.end(), [](const auto& s) { return s.has_value(); })) return std::nullopt;
  std::string joined;
  joined.reserve(event.bytes);
  for (const auto& s : event.slots) joined += *s;
  drop_pending(message_id);
  return joined;
}

void FeishuFrameHandler::drop_pending(const std::string& message_id) {
  auto it = pending_.find(message_id);
  if (it == pending_.end()) return;
  pending_bytes_ -= it->second.bytes;
  pending_.erase(it);
  std::erase(pending_order_, message_id);
}

void FeishuFrameHandler::deliver(const Json& root) {
  // A redelivered event keeps its event_id ("uuid" in the older schema).
  if (!inbound_.first_delivery(instance_.id, json_text(json_at_first(root, "/header/event_id", "/uuid")))) return;
  const Json* header_type = json_at(root, "/header/event_type");
  std::string event_type;
  if (header_type != nullptr) event_type = json_text(header_type);
  else event_type = json_text(json_at(root, "/type"));
  const bool candidate = json_at(root, "/event/action") || event_type.find("card.action") != std::string::npos ||
                         json_at(root, "/action") || json_at(root, "/action/value");
  if (candidate && deliver_card_press(root)) return;
  deliver_message(root);
}

bool FeishuFrameHandler::deliver_card_press(const Json& root) {
  const Json* value = json_at(root, "/event/action/value");
  if (value == nullptr) value = json_at(root, "/action/value");
  if (value == nullptr) value = json_at(root, "/event/action/option");
  if (value == nullptr) return false;
  const std::string value_text = value->is_string() ? value->get<std::string>() : feishu_sorted_json(*value);
  if (value_text.empty() || value_text == "null") return false;
  const Json* op = json_at(root, "/event/operator/open_id");
  if (op == nullptr) op = json_at(root, "/event/operator/user_id");
  if (op == nullptr) op = json_at(root, "/event/operator/union_id");
  const std::string operator_id = json_text(op);
  InboundMessage m;
  m.channel = instance_.channel;
  m.instance_id = instance_.id;
  m.message_id = json_text(json_at(root, "/event/context/open_message_id"));
  if (m.message_id.empty()) m.message_id = json_text(json_at(root, "/header/event_id"));
  m.chat_id = json_text(json_at(root, "/event/context/open_chat_id"));
  if (m.chat_id.empty()) m.chat_id = operator_id.empty() ? "card" : operator_id;
  m.chat_type = "p2p";
  m.sender_id = operator_id;
  m.text = "__card_action__:" + value_text;
  m.mentioned = true;
  log_emit(LogLevel::Info, kFeishuWsTarget, "feishu card.action.trigger",
           {{"instance", instance_.id}, {"chat_id", m.chat_id}, {"sender", m.sender_id}, {"content", m.text}});
  if (!inbound_.send(std::move(m))) {
    log_emit(LogLevel::Error, kFeishuWsTarget, "feishu: engine channel closed — card action dropped",
             {{"instance", instance_.id}, {"err", "channel closed"}});
  }
  return true;
}

void FeishuFrameHandler::deliver_message(const Json& root) {
  const Json* event = json_at(root, "/event");
  if (event == nullptr) event = json_at(root, "/data/event");
  if (event == nullptr) event = &root;
  const Json* message = json_at(*event, "/message");
  if (message == nullptr) return;
  const Json* type_member = json_at(*message, "/message_type");
  const std::string type = type_member != nullptr && type_member->is_string() ? type_member->get<std::string>() : "text";
  const Json* content_member = json_at(*message, "/content");
  Json content = parse_json_or_discarded(content_member != nullptr && content_member->is_string()
                                             ? content_member->get_ref<const std::string&>()
                                             : std::string("{}"));
  if (content.is_discarded()) content = Json::object();
  std::string text = json_text(json_at(content, "/text"));
  if (text.empty()) text = json_text(json_at(content, "/title"));
  if (text.empty() || type == "file" || type == "image" || type == "audio") {
    const Json* key = json_at_first(content, "/image_key", "/file_key");
    if (key != nullptr && key->is_string()) {
      const std::string placeholder = "[" + type + ":" + key->get<std::string>() + "]";
      text = text.empty() ? "请查看附件 " + placeholder : text + "\n" + placeholder;
    }
  }
  text = feishu_strip_mentions(text);
  const std::string chat_type_raw = json_text(json_at(*message, "/chat_type"));
  InboundMessage m;
  m.channel = instance_.channel;
  m.instance_id = instance_.id;
  m.message_id = json_text(json_at(*message, "/message_id"));
  m.chat_id = json_text(json_at(*message, "/chat_id"));
  m.chat_type = chat_type_raw == "group" || chat_type_raw == "public" ? "group" : "p2p";
  m.sender_id = json_text(json_at_first(*event, "/sender/sender_id/open_id", "/sender/sender_id/user_id"));
  m.mentioned = m.chat_type == "p2p" || feishu_mentions_bot(*message);
  if (text.empty()) return;
  log_emit(LogLevel::Info, kFeishuWsTarget, "feishu inbound message",
           {{"instance", instance_.id}, {"chat", m.chat_id}, {"content_len", std::to_string(text.size())},
            {"preview", utf8_first_chars(text, 40)}});
  m.text = std::move(text);
  if (!inbound_.send(std::move(m))) {
    log_emit(LogLevel::Error, kFeishuWsTarget, "feishu: engine channel closed — message dropped",
             {{"instance", instance_.id}, {"err", "channel closed"}});
  }
}

Status run_feishu_channel(ChannelInstanceConfig instance, InboundSender inbound, std::shared_ptr<ShutdownSignal> shutdown) {
  auto app_id = instance_value(instance, "app_id");
  if (!app_id) return fail("missing app_id");
  auto app_secret = instance_value(instance, "app_secret");
  if (!app_secret) return fail("missing app_secret");
  log_emit(LogLevel::Info, kFeishuWsTarget, "feishu long-connection connector starting (websocket)",
           {{"instance", instance.id}, {"app_id", *app_id}, {"domain", feishu_open_domain(instance.channel, instance.options)}});
  net::ReconnectHooks hooks;
  hooks.stopped = [&] { return shutdown->triggered(); };
  hooks.wait = [&](std::chrono::milliseconds delay) { return shutdown->wait_for(delay); };
  hooks.attempt = [&] { return feishu_connection(instance, inbound, shutdown, *app_id, *app_secret); };
  hooks.on_closed = [&] {
    log_emit(LogLevel::Warn, kFeishuWsTarget, "feishu ws closed; reconnecting", {{"instance", instance.id}});
  };
  hooks.on_error = [&](const std::string& error) {
    log_emit(LogLevel::Error, kFeishuWsTarget, "feishu ws error: " + error, {{"instance", instance.id}});
  };
  net::ReconnectPolicy policy;
  policy.fail_when_stopped_after_error = true;
  return net::run_reconnect_loop(hooks, policy);
}

}  // namespace morvet
