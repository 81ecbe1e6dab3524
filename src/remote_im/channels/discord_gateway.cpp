// The Discord gateway loop: address lookup, heartbeats, Identify, and message events.
#include "remote_im/channels/discord_gateway.hpp"

#include "core/json_path.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "remote_im/channels/endpoints.hpp"
#include "remote_im/channels/http_calls.hpp"
#include "remote_im/channels/instance.hpp"

namespace morvet {

namespace {

constexpr const char* kDiscordTarget = "morvet_gui_lib::remote_im::channels::discord";
// The close of a zombie connection: any code but 1000 and 1001 leaves the session resumable.
constexpr uint16_t kDiscordZombieClose = 4000;

// One gateway connection: its sequence number and heartbeat timer.
class DiscordConnection {
 public:
  using Clock = std::chrono::steady_clock;

  DiscordConnection(const ChannelInstanceConfig& instance, const InboundSender& inbound, ShutdownSignal& shutdown,
                    const std::string& token, const DiscordTimings& timings)
      : instance_(instance), inbound_(inbound), shutdown_(shutdown), token_(token), timings_(timings),
        period_(timings.first_heartbeat_period) {}

  Status run(net::WsConnection& socket) {
    // The timer's first tick comes as the connection opens.
    if (auto st = beat(socket); !st) return st;
    ChannelSocketHandlers handlers;
    handlers.on_text = [this](net::WsConnection& c, const std::string& text) { return on_frame(c, text); };
    // The receive loop wakes this often; the timer itself lives here, because a Hello restarts it.
    handlers.heartbeat_interval = [this] { return timings_.socket.stop_poll; };
    handlers.on_heartbeat = [this](net::WsConnection& c) -> Status {
      return Clock::now() >= next_beat_ ? beat(c) : Status{};
    };
    return run_channel_socket(socket, shutdown_, timings_.socket, handlers);
  }

 private:
  Status beat(net::WsConnection& c) {
    // The gateway acknowledges every heartbeat; none since the last one is a dead connection.
    if (auto st = answers_.beat(); !st) {
      c.close(kDiscordZombieClose);
      return st;
    }
    next_beat_ = Clock::now() + period_;
    const Json frame{{"op", 1}, {"d", seq_ ? Json(*seq_) : Json(nullptr)}};
    if (!c.send_text(compact_json(frame))) return fail("hb send failed");
    return {};
  }

  Result<bool> on_frame(net::WsConnection& c, const std::string& text) {
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return true;
    const Json& frame = *parsed;
    if (auto s = json_i64(json_member(frame, "s"))) seq_ = *s;
    const auto op = json_i64(json_member(frame, "op"));
    if (!op) return true;
    const Json* d = json_member(frame, "d");
    switch (*op) {
      case 0: {
        if (member_string(frame, "t") != "MESSAGE_CREATE") return true;
        if (auto m = parse_discord_message(instance_, d != nullptr ? *d : Json::object());
            m && inbound_.first_delivery(instance_.id, m->message_id)) {
          (void)inbound_.send(std::move(*m));
        }
        return true;
      }
      case 10: {
        // A zero period would beat without pause; it keeps the current one, as an unusable value does.
        const auto interval = d != nullptr ? json_i64(json_member(*d, "heartbeat_interval")) : std::nullopt;
        if (interval && *interval > 0) {
          period_ = std::chrono::milliseconds(*interval);
          answers_.restart();
          if (auto st = beat(c); !st) return fail(st.error());
        }
        const Json identify{{"op", 2},
                            {"d",
                             {{"token", token_},
                              {"intents", kDiscordIntents},
                              {"properties", {{"os", "macos"}, {"browser", "morvet-gui"}, {"device", "morvet-gui"}}}}}};
        if (auto st = c.send_text(compact_json(identify)); !st) return fail(st.error());
        return true;
      }
      case 11:
        answers_.answered();
        return true;
      case 7:
        return false;
      case 9:
        return fail("discord invalid session");
      default:
        return true;
    }
  }

  const ChannelInstanceConfig& instance_;
  const InboundSender& inbound_;
  ShutdownSignal& shutdown_;
  const std::string& token_;
  const DiscordTimings& timings_;
  std::chrono::milliseconds period_;
  Clock::time_point next_beat_{};
  net::HeartbeatAnswers answers_;
  std::optional<int64_t> seq_;
};

Result<std::string> discord_gateway_address() {
  auto client = im_http_client();
  if (!client) return fail(client.error());
  auto r = im_get(**client, im_endpoint("discord") + "/api/v10/gateway", {});
  if (!r) return fail(r.error());
  auto body = parse_json(r->body);
  if (!body) return fail(body.error());
  const Json* url = json_member(*body, "url");
  if (url == nullptr || !url->is_string()) return fail("no gateway url");
  return url->get<std::string>() + "/?v=10&encoding=json";
}

}  // namespace

std::optional<InboundMessage> parse_discord_message(const ChannelInstanceConfig& instance, const Json& d) {
  if (!d.is_object()) return std::nullopt;
  const Json* author = json_member(d, "author");
  if (const Json* bot = author != nullptr ? json_member(*author, "bot") : nullptr; bot != nullptr && *bot == true) {
    return std::nullopt;
  }
  std::string content = member_string(d, "content");
  if (content.empty()) return std::nullopt;
  InboundMessage m;
  m.channel = instance.channel;
  m.instance_id = instance.id;
  m.message_id = member_string(d, "id");
  m.chat_id = member_string(d, "channel_id");
  const Json* guild = json_member(d, "guild_id");
  m.chat_type = guild != nullptr && guild->is_string() ? "group" : "p2p";
  m.sender_id = author != nullptr ? member_string(*author, "id") : std::string();
  const Json* mentions = json_member(d, "mentions");
  m.mentioned = m.chat_type == "p2p" || (mentions != nullptr && mentions->is_array() && !mentions->empty()) ||
                content.find("<@") != std::string::npos;
  m.text = std::move(content);
  return m;
}

Status run_discord_channel_with(ChannelInstanceConfig instance, InboundSender inbound,
                                std::shared_ptr<ShutdownSignal> shutdown, const DiscordTimings& timings) {
  auto token = instance_value(instance, "bot_token");
  if (!token) token = instance_value(instance, "token");
  if (!token) return fail("missing bot_token");
  log_emit(LogLevel::Info, kDiscordTarget, "discord gateway starting", {{"instance", instance.id}});
  auto attempt = [&]() -> Status {
    auto address = discord_gateway_address();
    if (!address) return fail(address.error());
    auto socket = open_channel_socket(*address, {}, "discord ws: ", {*token}, *shutdown);
    if (!socket) return fail(socket.error());
    DiscordConnection connection(instance, inbound, *shutdown, *token, timings);
    return connection.run(**socket);
  };
  return run_channel_reconnect(*shutdown, timings.socket, attempt, [&](const std::string& error) {
    log_emit(LogLevel::Error, kDiscordTarget, "discord: " + scrub_secrets(error, {*token}), {{"instance", instance.id}});
  });
}

Status run_discord_channel(ChannelInstanceConfig instance, InboundSender inbound,
                           std::shared_ptr<ShutdownSignal> shutdown) {
  return run_discord_channel_with(std::move(instance), std::move(inbound), std::move(shutdown), {});
}

}  // namespace morvet
