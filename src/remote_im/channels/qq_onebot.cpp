// The OneBot v11 connection loop and the conversion of its message events.
#include "remote_im/channels/qq_onebot.hpp"

#include "core/logging.hpp"
#include "remote_im/channels/http_calls.hpp"
#include "remote_im/channels/instance.hpp"

namespace morvet {

namespace {

constexpr const char* kQqTarget = "morvet_gui_lib::remote_im::channels::qq";

// A number's digits or a string's text; anything else is absent.
std::optional<std::string> qq_id_text(const Json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_integer() || v->is_number_unsigned() || v->is_number_float()) return v->dump();
  if (v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

}  // namespace

std::optional<InboundMessage> onebot_event_to_message(const ChannelInstanceConfig& instance, const Json& event) {
  std::string content = member_string(event, "raw_message");
  if (content.empty()) content = member_string(event, "message");
  if (content.empty()) return std::nullopt;
  InboundMessage m;
  m.channel = instance.channel;
  m.instance_id = instance.id;
  m.message_id = member_json_text(event, "message_id");
  m.sender_id = qq_id_text(json_member(event, "user_id")).value_or("");
  const Json* group = json_member(event, "group_id");
  if (group != nullptr) {
    m.chat_type = "group";
    m.chat_id = qq_id_text(group).value_or(m.sender_id);
    m.mentioned = content.find("[CQ:at") != std::string::npos;
  } else {
    m.chat_type = "p2p";
    m.chat_id = m.sender_id;
    m.mentioned = true;
  }
  m.text = std::move(content);
  return m;
}

Status run_qq_channel_with(ChannelInstanceConfig instance, InboundSender inbound,
                           std::shared_ptr<ShutdownSignal> shutdown, const WsChannelTimings& timings) {
  auto ws_url = instance_value(instance, "ws_url");
  if (!ws_url) ws_url = instance_value(instance, "url");
  if (!ws_url) return fail("qq: missing ws_url");
  const std::string token = instance_value(instance, "token").value_or("");
  const std::vector<std::string> secrets{token, url_part(token)};
  log_emit(LogLevel::Info, kQqTarget, "qq OneBot WS starting",
           {{"instance", instance.id}, {"ws_url", scrub_secrets(*ws_url, secrets)}});
  const std::string address = token.empty() ? *ws_url : with_access_token(*ws_url, token);
  auto attempt = [&]() -> Status {
    auto socket = open_channel_socket(address, {}, "qq ws: ", secrets, *shutdown);
    if (!socket) return fail(socket.error());
    ChannelSocketHandlers handlers;
    handlers.on_text = [&](net::WsConnection&, const std::string& text) -> Result<bool> {
      const Json event = frame_json(text);
      if (member_string(event, "post_type") != "message") return true;
      if (auto m = onebot_event_to_message(instance, event)) (void)inbound.send(std::move(*m));
      return true;
    };
    return run_channel_socket(**socket, *shutdown, timings, handlers);
  };
  return run_channel_reconnect(*shutdown, timings, attempt, [&](const std::string& error) {
    log_emit(LogLevel::Error, kQqTarget, "qq: " + scrub_secrets(error, secrets), {{"instance", instance.id}});
  });
}

Status run_qq_channel(ChannelInstanceConfig instance, InboundSender inbound, std::shared_ptr<ShutdownSignal> shutdown) {
  return run_qq_channel_with(std::move(instance), std::move(inbound), std::move(shutdown), {});
}

}  // namespace morvet
