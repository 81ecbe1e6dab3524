// The QQ Bot gateway connection: token, gateway address, heartbeats, Identify and dispatches.
#include "remote_im/channels/qqbot_gateway.hpp"

#include <algorithm>

#include "core/json_members.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "net/reconnect.hpp"
#include "net/ws_loop.hpp"
#include "remote_im/channels/endpoints.hpp"
#include "remote_im/channels/instance.hpp"
#include "remote_im/channels/qqbot_token.hpp"
#include "remote_im/channels/token_client.hpp"
#include "remote_im/channels/ws_channel.hpp"

namespace morvet {

namespace {

constexpr const char* kQqbotTarget = "morvet_gui_lib::remote_im::channels::qqbot";
// How often the heartbeat schedule is looked at; a Hello may move it at any time.
constexpr std::chrono::milliseconds kQqbotBeatCheck{100};

class QqbotGateway {
 public:
  QqbotGateway(ChannelInstanceConfig instance, InboundSender inbound, std::shared_ptr<ShutdownSignal> shutdown,
               std::string app_id, std::string app_secret, const QqbotGatewayTimings& timings)
      : instance_(std::move(instance)),
        inbound_(std::move(inbound)),
        shutdown_(std::move(shutdown)),
        app_id_(std::move(app_id)),
        app_secret_(std::move(app_secret)),
        timings_(timings) {}

  Status run() {
    net::ReconnectHooks hooks;
    hooks.stopped = [this] { return shutdown_->triggered(); };
    hooks.wait = [this](std::chrono::milliseconds d) {
      return timings_.wait ? timings_.wait(d) : shutdown_->wait_for(d);
    };
    hooks.attempt = [this] { return attempt(); };
    hooks.on_error = [this](const std::string& error) {
      log_emit(LogLevel::Error, kQqbotTarget, "qqbot: " + error, {{"instance", instance_.id}});
    };
    return net::run_reconnect_loop(hooks);
  }

 private:
  using Clock = std::chrono::steady_clock;

  Status attempt() {
    auto token = qqbot_access_token(app_id_, app_secret_);
    if (!token) return fail(token.error());
    auto client = im_token_http_client();
    if (!client) return fail(client.error());
    const std::vector<std::string> secrets{*token, app_secret_};
    auto r = im_get(**client, im_endpoint("qqbot") + "/gateway", {{"Authorization", "QQBot " + *token}}, secrets);
    if (!r) return fail(r.error());
    auto parsed = parse_json(r->body);
    if (!parsed) return fail(parsed.error());
    auto url = json_string_member(*parsed, "url");
    if (!url) return fail("qqbot: no gateway url");
    auto connection = open_channel_socket(*url, {}, "qqbot ws: ", secrets, *shutdown_);
    if (!connection) return fail(connection.error());
    return connect(**connection, *token);
  }

  Status connect(net::WsConnection& ws, const std::string& token) {
    period_ = timings_.first_heartbeat;
    next_beat_ = Clock::now();
    answers_ = {};
    ended_ = false;
    net::WsLoopHooks hooks;
    hooks.stopped = [this] { return ended_ || shutdown_->triggered(); };
    // The loop beats at most every check; the beat itself goes out only when it is due, so that a
    // Hello restarting the timer takes effect at once.
    hooks.heartbeat_interval = [this] {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_beat_ - Clock::now());
      return std::clamp(left, std::chrono::milliseconds{1}, kQqbotBeatCheck);
    };
    hooks.on_heartbeat = [this](net::WsConnection& c) {
      return Clock::now() >= next_beat_ ? beat(c) : Status{};
    };
    hooks.on_message = [this, &token](net::WsConnection& c, const net::WsMessage& m) {
      return on_frame(c, m, token);
    };
    return net::run_ws_loop(ws, hooks);
  }

  // A beat that cannot be sent is not fatal: the read side notices a dead connection. A beat the
  // gateway did not acknowledge before the next one is due shows a connection that only looks alive.
  Status beat(net::WsConnection& c) {
    if (auto st = answers_.beat(); !st) return st;
    next_beat_ = Clock::now() + period_;
    (void)c.send_text(R"({"op":1,"d":null})");
    return {};
  }

  Status on_frame(net::WsConnection& c, const net::WsMessage& m, const std::string& token) {
    if (m.kind != net::WsMessage::Kind::Text) return {};
    auto parsed = parse_json(m.data);
    if (!parsed || !parsed->is_object()) return {};
    const Json* op = json_member(*parsed, "op");
    if (op == nullptr || !op->is_number_integer()) return {};
    const int64_t code = op->get<int64_t>();
    const Json* d = json_member(*parsed, "d");
    if (code == 10) {
      // Zero is no usable period: the current one stays, and so does its schedule.
      const Json* interval = d == nullptr ? nullptr : json_member(*d, "heartbeat_interval");
      if (interval != nullptr && interval->is_number_integer() && interval->get<int64_t>() > 0) {
        period_ = std::chrono::milliseconds(std::min<int64_t>(interval->get<int64_t>(), INT32_MAX));
        answers_.restart();
        if (auto st = beat(c); !st) return st;
      }
      const Json identify{{"op", 2},
                          {"d",
                           {{"token", "QQBot " + token},
                            {"intents", kQqbotIntents},
                            {"shard", Json::array({0, 1})}}}};
      return c.send_text(identify.dump());
    }
    if (code == 0) {
      const auto t = json_string_member(*parsed, "t").value_or("");
      if (t.find("MESSAGE") == std::string::npos) return {};
      if (auto msg = qqbot_event_to_message(instance_, d == nullptr ? Json::object() : *d);
          msg && inbound_.first_delivery(instance_.id, msg->message_id)) {
        (void)inbound_.send(std::move(*msg));
      }
      return {};
    }
    if (code == 11) answers_.answered();
    if (code == 7 || code == 9) ended_ = true;
    return {};
  }

  ChannelInstanceConfig instance_;
  InboundSender inbound_;
  std::shared_ptr<ShutdownSignal> shutdown_;
  std::string app_id_;
  std::string app_secret_;
  QqbotGatewayTimings timings_;
  std::chrono::milliseconds period_{0};
  Clock::time_point next_beat_{};
  net::HeartbeatAnswers answers_;
  // The gateway asked for a new session (Reconnect, Invalid Session).
  bool ended_ = false;
};

}  // namespace

std::optional<InboundMessage> qqbot_event_to_message(const ChannelInstanceConfig& instance, const Json& d) {
  if (!d.is_object() || d.empty()) return std::nullopt;
  auto content = json_string_member(d, "content");
  if (!content) return std::nullopt;
  InboundMessage m;
  m.channel = instance.channel;
  m.instance_id = instance.id;
  m.message_id = json_string_member(d, "id").value_or("");
  const Json* author = json_member(d, "author");
  m.sender_id = author == nullptr ? "" : json_string_member(*author, "id").value_or("");
  if (d.contains("group_id")) {
    m.chat_type = "group";
    m.chat_id = json_string_member(d, "group_id").value_or(m.sender_id);
  } else {
    m.chat_type = "p2p";
    m.chat_id = json_string_member(d, "channel_id").value_or(m.sender_id);
  }
  m.text = std::move(*content);
  m.mentioned = true;
  return m;
}

Status run_qqbot_channel_with(ChannelInstanceConfig instance, InboundSender inbound,
                              std::shared_ptr<ShutdownSignal> shutdown, const QqbotGatewayTimings& timings) {
  auto app_id = instance_value(instance, "app_id");
  if (!app_id) return fail("qqbot: missing app_id");
  auto app_secret = instance_value(instance, "app_secret");
  if (!app_secret) return fail("qqbot: missing app_secret");
  log_emit(LogLevel::Info, kQqbotTarget, "qqbot gateway starting", {{"instance", instance.id}});
  QqbotGateway gateway(std::move(instance), std::move(inbound), std::move(shutdown), std::move(*app_id),
                       std::move(*app_secret), timings);
  return gateway.run();
}

Status run_qqbot_channel(ChannelInstanceConfig instance, InboundSender inbound, std::shared_ptr<ShutdownSignal> shutdown) {
  return run_qqbot_channel_with(std::move(instance), std::move(inbound), std::move(shutdown), {});
}

}  // namespace morvet
