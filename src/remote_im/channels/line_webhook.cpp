// The LINE webhook receiver: path test, signature check, replay and age checks, text message events to the bridge.
#include "remote_im/channels/line_webhook.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

#include "core/base64.hpp"
#include "core/ids.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "remote_im/channels/instance.hpp"
#include "core/json_path.hpp"

namespace morvet {

namespace {

constexpr const char* kLineTarget = "morvet_gui_lib::remote_im::channels::line";
constexpr std::string_view kLine404 = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kLine401 = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kLine200 = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK";

// An event is taken within this long after it happened (and this far ahead, for a clock set a little
// fast); the delivery ids are kept longer than both together, so a replay inside the window is known.
constexpr std::chrono::minutes kLineEventMaxAge{10};
constexpr std::chrono::minutes kLineEventMaxAhead{5};

struct LineReceiverContext {
  ChannelInstanceConfig instance;
  std::string path;
  std::string secret;
  InboundSender inbound;
};

// The event's "timestamp" (milliseconds since 1970) lies within the window around now.
bool line_event_is_current(const Json& event, std::chrono::system_clock::time_point now) {
  const Json* at = json_at(event, "/timestamp");
  if (at == nullptr || !at->is_number_integer()) return false;
  const std::chrono::system_clock::time_point when{std::chrono::milliseconds(at->get<int64_t>())};
  return when >= now - kLineEventMaxAge && when <= now + kLineEventMaxAhead;
}

std::string answer_line_call(const LineReceiverContext& ctx, const WebhookRequest& req) {
  if (!req.contains(ctx.path)) return std::string(kLine404);
  const std::string body = utf8_lossy(req.body);
  const std::optional<std::string> signature = req.header("x-line-signature");
  if (!verify_line_signature(ctx.secret, body, signature)) {
    log_emit(LogLevel::Warn, kLineTarget, "line: bad or missing X-Line-Signature", {{"instance", ctx.instance.id}});
    return std::string(kLine401);
  }
  const auto now = std::chrono::system_clock::now();
  auto parsed = parse_json(body);
  const Json* events = parsed ? json_at(*parsed, "/events") : nullptr;
  // The call is as old as its oldest event: a call made before what the ids kept can tell is refused.
  std::optional<std::chrono::system_clock::time_point> sent_at;
  if (events != nullptr && events->is_array()) {
    for (const Json& event : *events) {
      const Json* at = json_at(event, "/timestamp");
      if (at == nullptr || !at->is_number_integer()) continue;
      const std::chrono::system_clock::time_point when{std::chrono::milliseconds(at->get<int64_t>())};
      if (!sent_at || when < *sent_at) sent_at = when;
    }
  }
  // The signature is the body's: the same signed call again is a replay (a redelivery is marked in its
  // body, so it is signed anew and its events are known by their ids).
  const std::string call_id = "call:" + *signature;
  if (const DeliveryCheck check = ctx.inbound.first_delivery(ctx.instance.id, call_id, sent_at); !check) {
    log_emit(LogLevel::Warn, kLineTarget,
             check.kind == DeliveryCheck::Seen
                 ? "line: a signed call seen before was dropped"
                 : "line: a signed call older than the calls still remembered was dropped (it may be one forgotten)",
             {{"instance", ctx.instance.id}});
    return std::string(kLine200);
  }
  if (events == nullptr || !events->is_array()) return std::string(kLine200);
  for (const Json& event : *events) {
    const Json* type = json_at(event, "/type");
    const Json* text = json_at(event, "/message/text");
    if (type == nullptr || *type != "message" || text == nullptr || !text->is_string() ||
        text->get_ref<const std::string&>().empty()) {
      continue;
    }
    if (!line_event_is_current(event, now)) {
      log_emit(LogLevel::Warn, kLineTarget, "line: event outside the accepted time window dropped",
               {{"instance", ctx.instance.id}});
      continue;
    }
    InboundMessage m;
    m.channel = ctx.instance.channel;
    m.instance_id = ctx.instance.id;
    m.message_id = json_text(json_at(event, "/replyToken"));
    m.chat_id = json_text(json_at(event, "/source/userId"));
    m.chat_type = "p2p";
    m.sender_id = m.chat_id;
    m.text = text->get<std::string>();
    m.mentioned = true;
    // LINE redelivers an event under the same webhookEventId.
    const std::string event_id = json_text(json_at(event, "/webhookEventId"));
    if (!ctx.inbound.first_delivery(m.instance_id, event_id)) continue;
    // An id counts as seen once the bridge has the message: one not handed on (a stop) is taken back,
    // so the platform's redelivery after the restart is taken.
    if (!ctx.inbound.send(std::move(m))) {
      ctx.inbound.forget_delivery(ctx.instance.id, event_id);
      ctx.inbound.forget_delivery(ctx.instance.id, call_id);
    }
  }
  return std::string(kLine200);
}

}  // namespace

bool verify_line_signature(std::string_view channel_secret, std::string_view body,
                           const std::optional<std::string>& header) {
  if (!header) return false;
  const std::string_view given = trim_unicode(*header);
  if (given.empty()) return false;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha256(), channel_secret.data(), static_cast<int>(channel_secret.size()),
           reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &mac_len) == nullptr) {
    return false;
  }
  const std::string expected = base64_encode(std::string_view(reinterpret_cast<const char*>(mac), mac_len));
  return secrets_equal(given, expected);
}

Status run_line_channel_with(ChannelInstanceConfig instance, InboundSender inbound,
                             std::shared_ptr<ShutdownSignal> shutdown, const WebhookServeHooks& hooks) {
  auto secret = instance_value(instance, "channel_secret");
  if (!secret) return fail("line: missing channel_secret");
  if (!instance_value(instance, "channel_access_token")) return fail("line: missing channel_access_token");
  const uint16_t port = webhook_port(instance, false);
  const std::string path = instance_value(instance, "callback_path").value_or("/line/callback");
  const bool external = webhook_allow_external(instance.options);
  log_emit(LogLevel::Info, kLineTarget, "line webhook server starting",
           {{"instance", instance.id}, {"port", std::to_string(port)}, {"path", path},
            {"allow_external", external ? "true" : "false"}});
  WebhookReceiverOptions options = hooks.limits;
  options.address = external ? "0.0.0.0" : "127.0.0.1";
  options.port = port;
  auto ctx = std::make_shared<LineReceiverContext>(LineReceiverContext{instance, path, std::move(*secret), std::move(inbound)});
  auto served = serve_webhook_until_shutdown(
      instance, options, [ctx](const WebhookRequest& req) { return answer_line_call(*ctx, req); }, *shutdown,
      [&](uint16_t bound) {
        (void)set_instance_status(instance.id, std::nullopt);
        log_emit(LogLevel::Info, kLineTarget, "line webhook listening",
                 {{"instance", instance.id}, {"addr", options.address + ":" + std::to_string(bound)}});
        if (hooks.on_listening) hooks.on_listening(bound);
      });
  if (!served) return fail("line bind " + std::to_string(port) + ": " + served.error());
  return {};
}

Status run_line_channel(ChannelInstanceConfig instance, InboundSender inbound, std::shared_ptr<ShutdownSignal> shutdown) {
  return run_line_channel_with(std::move(instance), std::move(inbound), std::move(shutdown), {});
}

}  // namespace morvet
