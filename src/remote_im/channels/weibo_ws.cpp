// The Weibo chat WebSocket loop and the conversion of its frames.
#include "remote_im/channels/weibo_ws.hpp"

#include "core/logging.hpp"
#include "remote_im/channels/endpoints.hpp"
#include "remote_im/channels/http_calls.hpp"
#include "remote_im/channels/instance.hpp"

namespace morvet {

namespace {

// Keeps one chat WebSocket open at a time and passes its text frames to the bridge.
// run_weibo_channel_with() settles the token and address once, then hands run_channel_reconnect()
// an attempt that opens a socket and serves it. Each text frame goes through
// weibo_frame_to_message(), and what that yields is sent on.
constexpr const char* kWeiboTarget = "morvet_gui_lib::remote_im::channels::weibo";

}  // namespace

std::optional<InboundMessage> weibo_frame_to_message(const ChannelInstanceConfig& instance, const Json& frame) {
  // The nested object is a fallback only: a present top-level text that is unusable skips the frame.
  const Json* data = json_member(frame, "data");
  const Json* text = json_member(frame, "text");
  if (text == nullptr && data != nullptr) text = json_member(*data, "text");
  // An empty or non-string top-level "text" ends here even if "data" holds a good one; the nested
  // text is read only when the outer member is absent.
  if (text == nullptr || !text->is_string() || text->get_ref<const std::string&>().empty()) return std::nullopt;
  InboundMessage m;
  m.channel = instance.channel;
  m.instance_id = instance.id;
  m.message_id = member_json_text(frame, "id");
  // Presence decides, not content: a top-level "sender_id" wins over the one in "data" even if it
  // gives an empty text.
  if (json_member(frame, "sender_id") != nullptr) {
    m.sender_id = member_json_text(frame, "sender_id");
  } else if (data != nullptr) {
    m.sender_id = member_json_text(*data, "sender_id");
  }
  // The chat is known by its sender, as the frame is treated as a one-to-one message.
  m.chat_id = m.sender_id;
  m.chat_type = "p2p";
  m.text = text->get<std::string>();
  m.mentioned = true;
  return m;
}

Status run_weibo_channel_with(ChannelInstanceConfig instance, InboundSender inbound,
                              std::shared_ptr<ShutdownSignal> shutdown, const WsChannelTimings& timings) {
  auto token = instance_value(instance, "access_token");
  if (!token) token = instance_value(instance, "token");
  if (!token) return fail("weibo: missing access_token");
  const std::string ws_url = instance_value(instance, "ws_url").value_or(im_endpoint("weibo_ws") + "/chat");
  // Both spellings are scrubbed, because an error may quote the token as configured or as it is
  // encoded in a URL.
  const std::vector<std::string> secrets{*token, url_part(*token)};
  log_emit(LogLevel::Info, kWeiboTarget, "weibo WS starting", {{"instance", instance.id}});
  const std::string address = with_access_token(ws_url, *token);
  // The lambda borrows the locals of this function by reference, so it must not be kept beyond
  // this call.
  auto attempt = [&]() -> Status {
    auto socket = open_channel_socket(address, {}, "weibo ws: ", secrets, *shutdown);
    if (!socket) return fail(socket.error());
    ChannelSocketHandlers handlers;
    handlers.on_text = [&](net::WsConnection&, const std::string& text) -> Result<bool> {
      // A frame without usable text and a send that fails both leave the handler's result at true.
      if (auto m = weibo_frame_to_message(instance, frame_json(text))) (void)inbound.send(std::move(*m));
      return true;
    };
    return run_channel_socket(**socket, *shutdown, timings, handlers);
  };
  return run_channel_reconnect(*shutdown, timings, attempt, [&](const std::string& error) {
    log_emit(LogLevel::Error, kWeiboTarget, "weibo: " + scrub_secrets(error, secrets), {{"instance", instance.id}});
  });
}

Status run_weibo_channel(ChannelInstanceConfig instance, InboundSender inbound,
                         std::shared_ptr<ShutdownSignal> shutdown) {
  return run_weibo_channel_with(std::move(instance), std::move(inbound), std::move(shutdown), {});
}

}  // namespace morvet
