// The WPS token, WebSocket attempts, frame conversion and the health loop.
#include "remote_im/channels/wps_ws.hpp"

#include "core/json_members.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "net/reconnect.hpp"
#include "remote_im/channels/endpoints.hpp"
#include "remote_im/channels/instance.hpp"
#include "remote_im/channels/token_client.hpp"

namespace morvet {

namespace {

constexpr const char* kWpsWsTarget = "morvet_gui_lib::remote_im::channels::wps_xiezuo";

// The WebSocket base of an https or http base (wss and ws).
std::string wps_ws_scheme(const std::string& base) {
  if (starts_with(base, "https://")) return "wss://" + base.substr(8);
  if (starts_with(base, "http://")) return "ws://" + base.substr(7);
  return base;
}

class WpsChannel {
 public:
  WpsChannel(ChannelInstanceConfig instance, InboundSender inbound, std::shared_ptr<ShutdownSignal> shutdown,
             std::string app_id, std::string app_secret, std::string base, const WpsTimings& timings)
      : instance_(std::move(instance)),
        inbound_(std::move(inbound)),
        shutdown_(std::move(shutdown)),
        app_id_(std::move(app_id)),
        app_secret_(std::move(app_secret)),
        base_(std::move(base)),
        timings_(timings) {}

  Status run() {
    net::ReconnectHooks hooks;
    hooks.stopped = [this] { return shutdown_->triggered(); };
    hooks.wait = [this](std::chrono::milliseconds d) { return wait(d); };
    hooks.attempt = [this] { return attempt(); };
    hooks.on_error = [this](const std::string& error) {
      log_emit(LogLevel::Error, kWpsWsTarget, "wps-xiezuo: " + error, {{"instance", instance_.id}});
    };
    return net::run_reconnect_loop(hooks);
  }

 private:
  bool wait(std::chrono::milliseconds d) { return timings_.wait ? timings_.wait(d) : shutdown_->wait_for(d); }

  Status attempt() {
    auto client = im_token_http_client();
    if (!client) return fail(client.error());
    auto reply = im_post_form(**client, base_ + "/oauth2/token",
                              {{"grant_type", "client_credentials"}, {"client_id", app_id_}, {"client_secret", app_secret_}},
                              {app_secret_});
    if (!reply) return fail(reply.error());
    auto parsed = parse_json(reply->body);
    if (!parsed) return fail(parsed.error());
    auto token = json_string_member(*parsed, "access_token");
    if (!token) return fail(scrub_secrets("wps token: " + compact_json(*parsed), {app_secret_}));
    const std::vector<std::string> secrets{*token, app_secret_};

    const std::string first = url_with_query(
        url_with_query(wps_ws_scheme(im_endpoint("wps")) + "/kopen/woa/v2/dev/bot/websocket", "app_id", app_id_),
        "access_token", *token);
    const std::string second = url_with_query(im_endpoint("wps_ws") + "/socket", "access_token", *token);
    std::string last_error;
    for (const std::string& address : {first, second}) {
      auto connection = open_channel_socket(address, {}, "", secrets, *shutdown_);
      if (!connection) {
        last_error = connection.error();
        continue;
      }
      return receive(**connection);
    }
    log_emit(LogLevel::Warn, kWpsWsTarget, "wps-xiezuo WS failed (" + last_error + "); REST health loop",
             {{"instance", instance_.id}});
    health_loop(**client, *token);
    return {};
  }

  Status receive(net::WsConnection& ws) {
    ChannelSocketHandlers handlers;
    handlers.on_text = [this](net::WsConnection&, const std::string& text) -> Result<bool> {
      if (auto msg = wps_frame_to_message(instance_, frame_json(text)); msg && inbound_.first_delivery(instance_.id, msg->message_id)) {
        (void)inbound_.send(std::move(*msg));
      }
      return true;
    };
    return run_channel_socket(ws, *shutdown_, {}, handlers);
  }

  // Keeps the platform polled until shutdown; never tries the WebSocket again.
  void health_loop(HttpFetcher& client, const std::string& token) {
    const std::string url = url_with_query(base_ + "/oauth2/userinfo", "access_token", token);
    for (;;) {
      if (shutdown_->triggered()) return;
      (void)im_get(client, url, {}, {token});
      if (wait(timings_.health_step)) return;
    }
  }

  ChannelInstanceConfig instance_;
  InboundSender inbound_;
  std::shared_ptr<ShutdownSignal> shutdown_;
  std::string app_id_;
  std::string app_secret_;
  std::string base_;
  WpsTimings timings_;
};

}  // namespace

std::optional<InboundMessage> wps_frame_to_message(const ChannelInstanceConfig& instance, const Json& frame) {
  const Json* content = json_member(frame, "content");
  const Json* text = content == nullptr ? nullptr : json_member(*content, "text");
  if (text == nullptr) text = json_member(frame, "text");
  if (text == nullptr || !text->is_string() || text->get_ref<const std::string&>().empty()) return std::nullopt;
  InboundMessage m;
  m.channel = instance.channel;
  m.instance_id = instance.id;
  m.message_id = json_string_member(frame, "msg_id").value_or("");
  const Json* from = json_member(frame, "from");
  const Json* user = from == nullptr ? nullptr : json_member(*from, "user_id");
  if (user == nullptr) user = json_member(frame, "user_id");
  m.sender_id = user != nullptr && user->is_string() ? user->get<std::string>() : "";
  const Json* chat = json_member(frame, "chat_id");
  if (chat == nullptr) chat = json_member(frame, "conversation_id");
  m.chat_id = chat != nullptr && chat->is_string() ? chat->get<std::string>() : m.sender_id;
  m.chat_type = "p2p";
  m.text = text->get<std::string>();
  m.mentioned = true;
  return m;
}

Status run_wps_channel_with(ChannelInstanceConfig instance, InboundSender inbound,
                            std::shared_ptr<ShutdownSignal> shutdown, const WpsTimings& timings) {
  auto app_id = instance_value(instance, "app_id");
  if (!app_id) return fail("wps-xiezuo: missing app_id");
  auto app_secret = instance_value(instance, "app_secret");
  if (!app_secret) return fail("wps-xiezuo: missing app_secret");
  const std::string base = trim_trailing_slashes(instance_value(instance, "base_url").value_or(im_endpoint("wps")));
  log_emit(LogLevel::Info, kWpsWsTarget, "wps-xiezuo WS starting", {{"instance", instance.id}});
  WpsChannel channel(std::move(instance), std::move(inbound), std::move(shutdown), std::move(*app_id),
                     std::move(*app_secret), base, timings);
  return channel.run();
}

Status run_wps_channel(ChannelInstanceConfig instance, InboundSender inbound, std::shared_ptr<ShutdownSignal> shutdown) {
  return run_wps_channel_with(std::move(instance), std::move(inbound), std::move(shutdown), {});
}

}  // namespace morvet
