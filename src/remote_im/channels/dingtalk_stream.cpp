// The DingTalk stream: the open call, the WebSocket connection with its reconnect loop, frame handling.
#include "remote_im/channels/dingtalk_stream.hpp"

#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "net/reconnect.hpp"
#include "net/ws_client.hpp"
#include "net/ws_loop.hpp"
#include "remote_im/channels/dingtalk_webhooks.hpp"
#include "remote_im/channels/endpoints.hpp"
#include "remote_im/channels/http_calls.hpp"
#include "remote_im/channels/instance.hpp"
#include "remote_im/channels/ws_channel.hpp"
#include "core/json_path.hpp"

namespace morvet {

namespace {

constexpr const char* kDingtalkStreamTarget = "morvet_gui_lib::remote_im::channels::dingtalk";
constexpr const char* kDingtalkAck = R"({"code":200})";

// The first of two names that is present decides; its text when a string, else empty.
std::string dingtalk_text(const Json& payload, const char* first, const char* second) {
  return json_text(json_at_first(payload, first, second));
}

// The button of a card callback: the first of "actionIds" when it is a string, else "actionId".
std::optional<std::string> dingtalk_action_value(const Json& payload) {
  const Json* ids = json_at(payload, "/actionIds");
  if (ids != nullptr && ids->is_array() && !ids->empty() && (*ids)[0].is_string()) return (*ids)[0].get<std::string>();
  const Json* id = json_at(payload, "/actionId");
  if (id != nullptr && id->is_string()) return id->get<std::string>();
  return std::nullopt;
}

Status dingtalk_connection(const ChannelInstanceConfig& instance, const InboundSender& inbound,
                           const std::shared_ptr<ShutdownSignal>& shutdown, const std::string& client_id,
                           const std::string& client_secret) {
  auto client = im_http_client();
  if (!client) return fail(client.error());
  const Json body{{"clientId", client_id},
                  {"clientSecret", client_secret},
                  {"subscriptions", Json::array({Json{{"type", "CALLBACK"}, {"topic", "*"}}})},
                  {"ua", "morvet-gui-remote-im/1.0"},
                  {"localIp", "127.0.0.1"}};
  auto reply = im_post_json(**client, im_endpoint("dingtalk") + "/v1.0/gateway/connections/open", {}, body, {client_secret});
  if (!reply) return fail("dingtalk open: " + reply.error());
  auto parsed = parse_json(reply->body);
  if (!parsed) return fail(parsed.error());
  const Json& open = *parsed;
  if (!reply->head.success()) {
    const Json* why = json_at(open, "/message");
    if (why == nullptr) why = json_at(open, "/code");
    const std::string detail = why != nullptr ? compact_json(*why) : std::string(utf8_first_chars(compact_json(open), 200));
    return fail("dingtalk open HTTP " + std::to_string(reply->head.status) + ": " + detail);
  }
  const Json* endpoint = json_at(open, "/endpoint");
  if (endpoint == nullptr || !endpoint->is_string()) return fail("dingtalk: missing endpoint");
  const std::string url = dingtalk_stream_url(endpoint->get<std::string>(), json_text(json_at(open, "/ticket")));
  auto ws = open_channel_socket(url, {}, "dingtalk ws: ", {client_secret}, *shutdown);
  // A connect given up for the shutdown is no failure to report.
  if (!ws) return shutdown->triggered() ? Status{} : fail(ws.error());
  net::WsLoopHooks hooks;
  hooks.stopped = [&] { return shutdown->triggered(); };
  hooks.on_message = [&](net::WsConnection& connection, const net::WsMessage& message) -> Status {
    if (message.kind != net::WsMessage::Kind::Text) return {};
    process_dingtalk_frame(instance, message.data, inbound, [&](const std::string& out) { (void)connection.send_text(out); });
    return {};
  };
  return net::run_ws_loop(**ws, hooks);
}

}  // namespace

std::string dingtalk_stream_url(const std::string& endpoint, const std::string& ticket) {
  if (ticket.empty()) return endpoint;
  return endpoint + (endpoint.find('?') != std::string::npos ? "&ticket=" : "?ticket=") + ticket;
}

void process_dingtalk_frame(const ChannelInstanceConfig& instance, std::string_view frame, const InboundSender& inbound,
                            const std::function<void(const std::string&)>& reply) {
  Json root = parse_json_or_discarded(frame);
  if (root.is_discarded()) root = Json::object();
  const Json* type = json_at(root, "/type");
  const Json* topic = json_at(root, "/headers/topic");
  if ((type != nullptr && *type == "SYSTEM") || (topic != nullptr && *topic == "ping")) {
    const Json* headers = json_at(root, "/headers");
    reply(compact_json(Json{{"code", 200}, {"headers", headers != nullptr ? *headers : Json::object()}}));
    return;
  }
  Json payload = root;
  if (const Json* p = json_at_first(root, "/data", "/body")) payload = *p;
  if (payload.is_string()) {
    payload = parse_json_or_discarded(payload.get_ref<const std::string&>());
    if (payload.is_discarded()) payload = Json::object();
  }
  // A push that is not acknowledged in time comes again; the message keeps its msgId.
  std::string delivery = dingtalk_text(payload, "/msgId", "/msgid");
  if (delivery.empty()) delivery = json_text(json_at(root, "/headers/messageId"));
  if (auto action = payload.is_object() ? dingtalk_action_value(payload) : std::nullopt) {
    InboundMessage m;
    m.channel = instance.channel;
    m.instance_id = instance.id;
    m.message_id = json_text(json_at(payload, "/msgId"));
    const Json* conv = json_at_first(payload, "/conversationId", "/conversation_id");
    m.chat_id = conv != nullptr && conv->is_string() ? conv->get<std::string>() : std::string("card");
    m.chat_type = "p2p";
    m.sender_id = dingtalk_text(payload, "/senderStaffId", "/senderId");
    m.text = "__card_action__:" + *action;
    m.mentioned = true;
    if (inbound.first_delivery(instance.id, delivery)) (void)inbound.send(std::move(m));
    reply(kDingtalkAck);
    return;
  }
  const Json* msgtype = json_at_first(payload, "/msgtype", "/msgType");
  const std::string kind = msgtype != nullptr && msgtype->is_string() ? msgtype->get<std::string>() : "text";
  const Json* text_value = json_at(payload, "/text/content");
  if (text_value == nullptr) text_value = json_at(payload, "/content");
  std::string text(trim_unicode(json_text(text_value)));
  if (kind == "image" || kind == "picture" || kind == "file") {
    const Json* code = json_at(payload, "/content/downloadCode");
    if (code == nullptr) code = json_at(payload, "/content/pictureDownloadCode");
    if (code == nullptr) code = json_at(payload, "/downloadCode");
    if (const std::string c = json_text(code); !c.empty()) {
      const std::string tag = "[" + kind + ":" + c + "]";
      text = text.empty() ? "请查看附件 " + tag : text + "\n" + tag;
    }
  }
  if (text.empty()) {
    reply(kDingtalkAck);
    return;
  }
  InboundMessage m;
  m.channel = instance.channel;
  m.instance_id = instance.id;
  m.message_id = dingtalk_text(payload, "/msgId", "/msgid");
  m.chat_id = dingtalk_text(payload, "/conversationId", "/conversation_id");
  const Json* conv_type = json_at(payload, "/conversationType");
  m.chat_type = conv_type != nullptr && *conv_type == "2" ? "group" : "p2p";
  m.sender_id = dingtalk_text(payload, "/senderStaffId", "/senderId");
  m.text = std::move(text);
  m.mentioned = true;
  if (const Json* hook = json_at(payload, "/sessionWebhook"); hook != nullptr && hook->is_string()) {
    record_dingtalk_session_webhook(instance.id, m.chat_id, hook->get<std::string>());
  }
  if (inbound.first_delivery(instance.id, delivery)) (void)inbound.send(std::move(m));
  reply(kDingtalkAck);
}

Status run_dingtalk_channel(ChannelInstanceConfig instance, InboundSender inbound, std::shared_ptr<ShutdownSignal> shutdown) {
  auto client_id = instance_value(instance, "client_id");
  if (!client_id) client_id = instance_value(instance, "app_key");
  if (!client_id) return fail("missing client_id");
  auto client_secret = instance_value(instance, "client_secret");
  if (!client_secret) client_secret = instance_value(instance, "app_secret");
  if (!client_secret) return fail("missing client_secret");
  log_emit(LogLevel::Info, kDingtalkStreamTarget, "dingtalk stream connector starting (real gateway)", {{"instance", instance.id}});
  net::ReconnectHooks hooks;
  hooks.stopped = [&] { return shutdown->triggered(); };
  hooks.wait = [&](std::chrono::milliseconds delay) { return shutdown->wait_for(delay); };
  hooks.attempt = [&] { return dingtalk_connection(instance, inbound, shutdown, *client_id, *client_secret); };
  hooks.on_closed = [&] {
    log_emit(LogLevel::Warn, kDingtalkStreamTarget, "dingtalk stream closed; reconnecting", {{"instance", instance.id}});
  };
  hooks.on_error = [&](const std::string& error) {
    log_emit(LogLevel::Error, kDingtalkStreamTarget, "dingtalk stream: " + error, {{"instance", instance.id}});
  };
  net::ReconnectPolicy policy;
  policy.fail_when_stopped_after_error = true;
  return net::run_reconnect_loop(hooks, policy);
}

}  // namespace morvet
