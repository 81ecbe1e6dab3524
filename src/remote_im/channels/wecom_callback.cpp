// The WeCom callback receiver: signature check, AES decryption, URL verification and callback posts.
#include "remote_im/channels/wecom_callback.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <vector>

#include "core/base64.hpp"
#include "core/decimal.hpp"
#include "core/form_decode.hpp"
#include "core/json_path.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "net/runtime.hpp"
#include "remote_im/channels/endpoints.hpp"
#include "remote_im/channels/http_calls.hpp"
#include "remote_im/channels/instance.hpp"
#include "remote_im/channels/wecom_xml.hpp"

namespace morvet {

namespace {

constexpr const char* kWecomCallbackTarget = "morvet_gui_lib::remote_im::channels::wecom";
constexpr std::string_view kWecomAccepted = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nsuccess";
constexpr std::string_view kWecom404 = "HTTP/1.1 404\r\n\r\n";
constexpr std::string_view kWecomRefused = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
// A signed call whose timestamp is further off than this is a replay (or a badly set clock).
constexpr std::chrono::seconds kWecomClockSkew{300};
constexpr std::string_view kWecomBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct WecomCallbackContext {
  ChannelInstanceConfig instance;
  std::string path;
  std::string token;
  std::string aes_key;
  // The receive id an application's messages are encrypted for; AI-bot messages carry an empty one.
  std::optional<std::string> corp_id;
  InboundSender inbound;
};

// The decoded value of a query parameter of the target, or nothing.
std::optional<std::string> wecom_query_value(std::string_view target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == name) return form_decode_bytes(piece.substr(eq + 1));
  }
  return std::nullopt;
}

bool wecom_timestamp_is_current(std::string_view timestamp) {
  const auto seconds = parse_decimal_u64(timestamp);
  if (!seconds || *seconds > static_cast<uint64_t>(INT64_MAX)) return false;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  const std::chrono::seconds at{static_cast<int64_t>(*seconds)};
  return at >= now - kWecomClockSkew && at <= now + kWecomClockSkew;
}

// The message of an encrypted text whose signature in the target's query is right, whose timestamp is
// current and which was encrypted for one of `receive_ids`, else nothing.
std::optional<std::string> wecom_open_signed(const WecomCallbackContext& ctx, std::string_view target,
                                             const std::string& encrypted, const std::vector<std::string>& receive_ids) {
  const auto signature = wecom_query_value(target, "msg_signature");
  const auto timestamp = wecom_query_value(target, "timestamp");
  const auto nonce = wecom_query_value(target, "nonce");
  if (!signature || !timestamp || !nonce || encrypted.empty() ||
      ascii_lower(*signature) != wecom_signature(ctx.token, *timestamp, *nonce, encrypted)) {
    log_emit(LogLevel::Warn, kWecomCallbackTarget, "wecom: bad or missing msg_signature", {{"instance", ctx.instance.id}});
    return std::nullopt;
  }
  if (!wecom_timestamp_is_current(*timestamp)) {
    log_emit(LogLevel::Warn, kWecomCallbackTarget, "wecom: callback timestamp is not current", {{"instance", ctx.instance.id}});
    return std::nullopt;
  }
  auto plain = wecom_decrypt(ctx.aes_key, encrypted);
  if (!plain) {
    log_emit(LogLevel::Warn, kWecomCallbackTarget, "wecom: callback does not decrypt: " + plain.error(),
             {{"instance", ctx.instance.id}});
    return std::nullopt;
  }
  if (std::find(receive_ids.begin(), receive_ids.end(), plain->receive_id) == receive_ids.end()) {
    log_emit(LogLevel::Warn, kWecomCallbackTarget,
             ctx.corp_id ? "wecom: callback is encrypted for another receive id"
                         : "wecom: callback is encrypted for another receive id (application callbacks need corp_id)",
             {{"instance", ctx.instance.id}});
    return std::nullopt;
  }
  return std::move(plain->message);
}

// An application posts XML (its messages are for the corporation id), an AI bot JSON (for no id).
bool wecom_is_xml(std::string_view text) { return trim_ascii(text).starts_with('<'); }

Json wecom_read_body(std::string_view text) {
  if (!wecom_is_xml(text)) return parse_json_or_discarded(text);
  auto fields = read_wecom_xml(text);
  return fields ? std::move(*fields) : Json(Json::value_t::discarded);
}

// A member given flat (an application's "FromUserName") or, in the AI-bot form, as a member of an
// object ("from": {"userid": …}); the first of the two names present decides.
std::string wecom_body_text(const Json& body, std::string_view flat, std::string_view object, std::string_view inner) {
  const Json* v = json_at_first(body, flat, object);
  if (v != nullptr && v->is_object()) v = json_at(*v, inner);
  return json_text(v);
}

std::string answer_wecom_call(const WecomCallbackContext& ctx, const WebhookRequest& req) {
  if (req.method == "GET") {
    const auto at = req.target.find("echostr=");
    if (at != std::string::npos) {
      std::string_view raw = std::string_view(req.target).substr(at + 8);
      raw = raw.substr(0, raw.find('&'));
      // The check of the address comes before the form is known: either receive id will do.
      std::vector<std::string> ids{""};
      if (ctx.corp_id) ids.push_back(*ctx.corp_id);
      auto echo = wecom_open_signed(ctx, req.target, form_decode_bytes(raw), ids);
      if (!echo) return std::string(kWecomRefused);
      return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(echo->size()) + "\r\n\r\n" + *echo;
    }
  }
  if (!req.contains(ctx.path)) return std::string(kWecom404);
  const std::string text = utf8_lossy(req.body);
  const bool xml = wecom_is_xml(text);
  const Json envelope = wecom_read_body(text);
  std::vector<std::string> ids;
  if (!xml) ids.push_back("");
  else if (ctx.corp_id) ids.push_back(*ctx.corp_id);
  auto plain = wecom_open_signed(ctx, req.target, json_text(json_at(envelope, xml ? "/Encrypt" : "/encrypt")), ids);
  if (!plain) return std::string(kWecomRefused);
  // The signature covers the timestamp, the nonce and the text: the same signed call again is a replay.
  const std::string signature = ascii_lower(wecom_query_value(req.target, "msg_signature").value_or(""));
  // The signed timestamp: a call made before what the ids kept can tell is refused.
  std::optional<std::chrono::system_clock::time_point> sent_at;
  if (auto ts = wecom_query_value(req.target, "timestamp")) {
    int64_t secs = 0;
    const auto [end, ec] = std::from_chars(ts->data(), ts->data() + ts->size(), secs);
    if (ec == std::errc() && end == ts->data() + ts->size() && secs >= 0 && secs < 4102444800)
      sent_at = std::chrono::system_clock::time_point(std::chrono::seconds(secs));
  }
  const std::string call_id = "call:" + signature;
  if (const DeliveryCheck check = ctx.inbound.first_delivery(ctx.instance.id, call_id, sent_at); !check) {
    log_emit(LogLevel::Warn, kWecomCallbackTarget,
             check.kind == DeliveryCheck::Seen
                 ? "wecom: a signed call seen before was dropped"
                 : "wecom: a signed call older than the calls still remembered was dropped (it may be one forgotten)",
             {{"instance", ctx.instance.id}});
    return std::string(kWecomAccepted);
  }
  const Json body = wecom_read_body(utf8_lossy(*plain));
  if (!body.is_object()) return std::string(kWecomAccepted);
  InboundMessage m;
  m.channel = ctx.instance.channel;
  m.instance_id = ctx.instance.id;
  m.message_id = json_text(json_at_first(body, "/MsgId", "/msgid"));
  m.sender_id = wecom_body_text(body, "/FromUserName", "/from", "/userid");
  m.chat_id = m.sender_id;
  m.chat_type = "p2p";
  m.text = wecom_body_text(body, "/Content", "/text", "/content");
  m.mentioned = true;
  // The platform posts a call again when the answer is slow; the message id is the same.
  if (m.text.empty()) return std::string(kWecomAccepted);
  const std::string message_id = m.message_id;
  if (!ctx.inbound.first_delivery(m.instance_id, message_id)) return std::string(kWecomAccepted);
  // An id counts as seen once the bridge has the message: one not handed on (a stop) is taken back, so
  // the platform's call again after the restart is taken.
  if (!ctx.inbound.send(std::move(m))) {
    ctx.inbound.forget_delivery(ctx.instance.id, message_id);
    ctx.inbound.forget_delivery(ctx.instance.id, call_id);
  }
  return std::string(kWecomAccepted);
}

// Asks for an access token once at start, so that wrong corporation credentials show up early in the
// platform's own logs; the answer is not used.
void wecom_gettoken_probe(const std::string& corp_id, const std::string& corp_secret) {
  runtime::spawn_blocking([corp_id, corp_secret] {
    auto client = im_http_client();
    if (!client) return;
    (void)im_get(**client,
                 im_endpoint("wecom") + "/cgi-bin/gettoken?corpid=" + url_part(corp_id) + "&corpsecret=" + url_part(corp_secret),
                 {}, {corp_secret});
  });
}

}  // namespace

std::string wecom_signature(std::string_view token, std::string_view timestamp, std::string_view nonce,
                            std::string_view encrypted) {
  std::array<std::string, 4> parts{std::string(token), std::string(timestamp), std::string(nonce), std::string(encrypted)};
  std::sort(parts.begin(), parts.end());
  const std::string joined = parts[0] + parts[1] + parts[2] + parts[3];
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (EVP_Digest(joined.data(), joined.size(), md, &md_len, EVP_sha1(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < md_len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xF]);
  }
  return out;
}

Result<std::string> wecom_aes_key(std::string_view encoding_aes_key) {
  if (encoding_aes_key.size() != 43) return fail("encoding_aes_key is not 43 characters");
  std::string text(encoding_aes_key);
  // The platform's keys are 43 random symbols: the last one's two spare bits need not be zero.
  const int last = base64_symbol_value(static_cast<unsigned char>(text.back()));
  if (last < 0) return fail("encoding_aes_key is not Base64");
  text.back() = kWecomBase64Alphabet[static_cast<size_t>(last & ~3)];
  auto key = decode_base64_strict(text + "=");
  if (!key) return fail("encoding_aes_key: " + key.error());
  if (key->size() != 32) return fail("encoding_aes_key does not give 32 bytes");
  return std::move(*key);
}

Result<WecomPlain> wecom_decrypt(std::string_view aes_key, std::string_view encrypted_base64) {
  auto cipher = decode_base64_strict(encrypted_base64);
  if (!cipher) return fail(cipher.error());
  if (aes_key.size() != 32 || cipher->empty() || cipher->size() % 16 != 0) return fail("bad cipher text length");
  std::string plain(cipher->size() + 16, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return fail("no cipher context");
  const auto* key = reinterpret_cast<const unsigned char*>(aes_key.data());
  int n = 0;
  int tail = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, key) == 1 && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n,
                              reinterpret_cast<const unsigned char*>(cipher->data()), static_cast<int>(cipher->size())) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return fail("decryption failed");
  plain.resize(static_cast<size_t>(n + tail));
  // PKCS#7 over 32-byte blocks.
  const auto pad = static_cast<unsigned char>(plain.back());
  if (pad < 1 || pad > 32 || pad > plain.size()) return fail("bad padding");
  plain.resize(plain.size() - pad);
  if (plain.size() < 20) return fail("message too short");
  const auto* p = reinterpret_cast<const unsigned char*>(plain.data()) + 16;
  const size_t len = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | size_t{p[3]};
  if (len > plain.size() - 20) return fail("bad message length");
  return WecomPlain{plain.substr(20, len), plain.substr(20 + len)};
}

Status run_wecom_callback_server(ChannelInstanceConfig instance, InboundSender inbound,
                                 std::shared_ptr<ShutdownSignal> shutdown, const WebhookServeHooks& hooks) {
  const uint16_t port = webhook_port(instance, true);
  const std::string path = instance_value(instance, "callback_path").value_or("/wecom/callback");
  auto token = instance_value(instance, "callback_token");
  if (!token) return fail("wecom webhook: missing callback_token");
  auto encoding_key = instance_value(instance, "encoding_aes_key");
  if (!encoding_key) return fail("wecom webhook: missing encoding_aes_key");
  auto aes_key = wecom_aes_key(*encoding_key);
  if (!aes_key) return fail("wecom webhook: " + aes_key.error());
  log_emit(LogLevel::Info, kWecomCallbackTarget, "wecom webhook server starting",
           {{"instance", instance.id}, {"port", std::to_string(port)}, {"path", path}});
  WebhookReceiverOptions options = hooks.limits;
  options.address = webhook_allow_external(instance.options) ? "0.0.0.0" : "127.0.0.1";
  options.port = port;
  auto ctx = std::make_shared<WecomCallbackContext>(WecomCallbackContext{
      instance, path, std::move(*token), std::move(*aes_key), instance_value(instance, "corp_id"), std::move(inbound)});
  const auto corp_id = instance_value(instance, "corp_id");
  const auto corp_secret = instance_value(instance, "corp_secret");
  auto served = serve_webhook_until_shutdown(
      instance, options, [ctx](const WebhookRequest& req) { return answer_wecom_call(*ctx, req); }, *shutdown,
      [&](uint16_t bound) {
        if (corp_id && corp_secret) wecom_gettoken_probe(*corp_id, *corp_secret);
        if (hooks.on_listening) hooks.on_listening(bound);
      });
  if (!served) return fail("wecom bind: " + served.error());
  return {};
}

}  // namespace morvet
