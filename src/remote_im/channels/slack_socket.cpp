// The Slack Socket Mode loop: opening the socket, acknowledging envelopes, handing on user messages.
#include "remote_im/channels/slack_socket.hpp"

#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "remote_im/channels/endpoints.hpp"
#include "remote_im/channels/http_calls.hpp"
#include "remote_im/channels/instance.hpp"

namespace morvet {

namespace {

constexpr const char* kSlackTarget = "morvet_gui_lib::remote_im::channels::slack";

class SlackSocketChannel {
 public:
  SlackSocketChannel(ChannelInstanceConfig instance, InboundSender inbound, std::shared_ptr<ShutdownSignal> shutdown,
                     std::string app_token, const SlackTimings& timings)
      : instance_(std::move(instance)),
        inbound_(std::move(inbound)),
        shutdown_(std::move(shutdown)),
        app_token_(std::move(app_token)),
        timings_(timings) {}

  Status run() {
    log_emit(LogLevel::Info, kSlackTarget, "slack socket mode starting", {{"instance", instance_.id}});
    return run_channel_reconnect(
        *shutdown_, timings_.socket, [this] { return connect_once(); },
        [this](const std::string& error) {
          log_emit(LogLevel::Error, kSlackTarget, "slack socket: " + scrub_secrets(error, {app_token_}),
                   {{"instance", instance_.id}});
        });
  }

 private:
  Result<std::string> socket_url() {
    auto client = im_http_client();
    if (!client) return fail(client.error());
    auto r = im_post(**client, im_endpoint("slack") + "/api/apps.connections.open",
                     {{"Authorization", "Bearer " + app_token_}}, "", {app_token_});
    if (!r) return fail(r.error());
    auto body = parse_json(r->body);
    if (!body) return fail(body.error());
    const Json* ok = json_member(*body, "ok");
    if (ok == nullptr || *ok != true) {
      const Json* error = json_member(*body, "error");
      return fail("apps.connections.open: " +
                  (error != nullptr && error->is_string() ? error->get<std::string>() : std::string("fail")));
    }
    const Json* url = json_member(*body, "url");
    if (url == nullptr || !url->is_string()) return fail("no socket url");
    return url->get<std::string>();
  }

  Status connect_once() {
    auto url = socket_url();
    if (!url) return fail(url.error());
    auto socket = open_channel_socket(*url, {}, "slack ws: ", {app_token_}, *shutdown_);
    if (!socket) return fail(socket.error());
    ChannelSocketHandlers handlers;
    handlers.on_text = [this](net::WsConnection& c, const std::string& text) { return on_envelope(c, text); };
    return run_channel_socket(**socket, *shutdown_, timings_.socket, handlers);
  }

  Result<bool> on_envelope(net::WsConnection& c, const std::string& text) {
    const Json envelope = frame_json(text);
    const std::string type = member_string(envelope, "type");
    if (type == "disconnect") return false;
    if (type != "events_api") return true;
    // Slack redelivers an envelope that is not acknowledged, also one whose event is then dropped.
    if (const Json* id = json_member(envelope, "envelope_id"); id != nullptr && id->is_string()) {
      (void)c.send_text(compact_json(Json{{"envelope_id", *id}}));
    }
    const Json* payload = json_member(envelope, "payload");
    // A retried event keeps its event_id; an envelope without one is known by its own id.
    std::string delivery = payload != nullptr ? member_string(*payload, "event_id") : std::string();
    if (delivery.empty()) delivery = member_string(envelope, "envelope_id");
    if (auto m = slack_event_to_message(instance_, payload != nullptr ? *payload : Json::object());
        m && inbound_.first_delivery(instance_.id, delivery)) {
      (void)inbound_.send(std::move(*m));
    }
    return true;
  }

  ChannelInstanceConfig instance_;
  InboundSender inbound_;
  std::shared_ptr<ShutdownSignal> shutdown_;
  std::string app_token_;
  SlackTimings timings_;
};

Status run_slack_credential_checks(const ChannelInstanceConfig& instance, ShutdownSignal& shutdown,
                                   const std::string& bot_token, const SlackTimings& timings) {
  log_emit(LogLevel::Warn, kSlackTarget, "slack: no app_token \u2014 Socket Mode disabled; only credential health checks",
           {{"instance", instance.id}});
  auto client = im_http_client();
  if (!client) return fail(client.error());
  while (!shutdown.triggered()) {
    (void)im_get(**client, im_endpoint("slack") + "/api/auth.test", {{"Authorization", "Bearer " + bot_token}},
                 {bot_token});
    shutdown.wait_for(timings.check_interval);
  }
  return {};
}

}  // namespace

std::optional<InboundMessage> slack_event_to_message(const ChannelInstanceConfig& instance, const Json& payload) {
  const Json* event = json_member(payload, "event");
  if (event == nullptr || !event->is_object() || member_string(*event, "type") != "message") return std::nullopt;
  if (event->contains("bot_id") || event->contains("subtype")) return std::nullopt;
  std::string text = member_string(*event, "text");
  if (text.empty()) return std::nullopt;
  InboundMessage m;
  m.channel = instance.channel;
  m.instance_id = instance.id;
  m.message_id = member_string(*event, "ts");
  m.chat_id = member_string(*event, "channel");
  m.chat_type = member_string(*event, "channel_type") == "im" ? "p2p" : "group";
  m.sender_id = member_string(*event, "user");
  m.mentioned = m.chat_type == "p2p" || text.find("<@") != std::string::npos;
  m.text = std::move(text);
  return m;
}

Status run_slack_channel_with(ChannelInstanceConfig instance, InboundSender inbound,
                              std::shared_ptr<ShutdownSignal> shutdown, const SlackTimings& timings) {
  auto bot_token = instance_value(instance, "bot_token");
  if (!bot_token) bot_token = instance_value(instance, "token");
  if (!bot_token) return fail("missing bot_token");
  auto app_token = instance_value(instance, "app_token");
  if (!app_token) app_token = instance_value(instance, "app_level_token");
  if (!app_token) return run_slack_credential_checks(instance, *shutdown, *bot_token, timings);
  SlackSocketChannel channel(std::move(instance), std::move(inbound), std::move(shutdown), std::move(*app_token),
                             timings);
  return channel.run();
}

Status run_slack_channel(ChannelInstanceConfig instance, InboundSender inbound,
                         std::shared_ptr<ShutdownSignal> shutdown) {
  return run_slack_channel_with(std::move(instance), std::move(inbound), std::move(shutdown), {});
}

}  // namespace morvet
