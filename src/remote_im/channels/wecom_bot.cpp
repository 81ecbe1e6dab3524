// The WeCom mode choice and the AI-bot WebSocket connection with its reconnect loop.
#include "remote_im/channels/wecom_bot.hpp"

#include "core/json_path.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "remote_im/channels/endpoints.hpp"
#include "remote_im/channels/http_calls.hpp"
#include "remote_im/channels/instance.hpp"
#include "remote_im/channels/wecom_callback.hpp"
#include "remote_im/channels/ws_channel.hpp"

namespace morvet {

namespace {

constexpr const char* kWecomBotTarget = "morvet_gui_lib::remote_im::channels::wecom";

Status wecom_ws_connection(const ChannelInstanceConfig& instance, const InboundSender& inbound,
                           const std::shared_ptr<ShutdownSignal>& shutdown, const std::string& bot_id,
                           const std::string& bot_secret) {
  const std::string url = im_endpoint("wecom_ws") + "/?bot_id=" + url_part(bot_id) + "&bot_secret=" + url_part(bot_secret);
  auto ws = open_channel_socket(url, {}, "wecom ws connect: ", {bot_secret}, *shutdown);
  if (!ws) return fail(ws.error());
  (void)(*ws)->send_text(Json{{"bot_id", bot_id}, {"bot_secret", bot_secret}, {"cmd", "auth"}}.dump());
  ChannelSocketHandlers handlers;
  handlers.on_text = [&](net::WsConnection&, const std::string& text) -> Result<bool> {
    if (auto m = wecom_frame_message(instance, text); m && inbound.first_delivery(instance.id, m->message_id)) {
      (void)inbound.send(std::move(*m));
    }
    return true;
  };
  return run_channel_socket(**ws, *shutdown, {}, handlers);
}

Status run_wecom_websocket(const ChannelInstanceConfig& instance, const InboundSender& inbound,
                           const std::shared_ptr<ShutdownSignal>& shutdown) {
  auto bot_id = instance_value(instance, "bot_id");
  if (!bot_id) return fail("wecom ws: missing bot_id");
  auto bot_secret = instance_value(instance, "bot_secret");
  if (!bot_secret) return fail("wecom ws: missing bot_secret");
  log_emit(LogLevel::Info, kWecomBotTarget, "wecom aibot websocket starting", {{"instance", instance.id}});
  return run_channel_reconnect(
      *shutdown, {}, [&] { return wecom_ws_connection(instance, inbound, shutdown, *bot_id, *bot_secret); },
      [&](const std::string& error) {
        log_emit(LogLevel::Error, kWecomBotTarget, "wecom ws: " + error, {{"instance", instance.id}});
      });
}

}  // namespace

std::optional<InboundMessage> wecom_frame_message(const ChannelInstanceConfig& instance, std::string_view frame) {
  const Json root = parse_json_or_discarded(frame);
  const Json* text = json_at(root, "/text/content");
  if (text == nullptr) text = json_at(root, "/content");
  if (text == nullptr || !text->is_string() || text->get_ref<const std::string&>().empty()) return std::nullopt;
  InboundMessage m;
  m.channel = instance.channel;
  m.instance_id = instance.id;
  m.message_id = json_text(json_at(root, "/msgid"));
  m.sender_id = json_text(json_at_first(root, "/from/userid", "/from/user_id"));
  const Json* chat = json_at_first(root, "/chatid", "/chat_id");
  m.chat_id = chat != nullptr && chat->is_string() ? chat->get<std::string>() : m.sender_id;
  m.chat_type = "p2p";
  m.text = text->get<std::string>();
  m.mentioned = true;
  return m;
}

Status run_wecom_channel_with(ChannelInstanceConfig instance, InboundSender inbound,
                              std::shared_ptr<ShutdownSignal> shutdown, const WebhookServeHooks& hooks) {
  if (instance_value(instance, "connect_mode") == std::optional<std::string>("webhook")) {
    return run_wecom_callback_server(std::move(instance), std::move(inbound), std::move(shutdown), hooks);
  }
  // A receiver the run before kept for the callback mode has no run to serve any more.
  if (!shutdown->triggered()) end_kept_webhook(instance.id);
  return run_wecom_websocket(instance, inbound, shutdown);
}

Status run_wecom_channel(ChannelInstanceConfig instance, InboundSender inbound, std::shared_ptr<ShutdownSignal> shutdown) {
  return run_wecom_channel_with(std::move(instance), std::move(inbound), std::move(shutdown), {});
}

}  // namespace morvet
