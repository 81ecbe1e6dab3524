// The QR-code exchange with the Weixin iLink bot service and the process-wide pending registration.
#include "remote_im/weixin_reg.hpp"

#include <fmt/format.h>

#include <mutex>

#include "core/json_members.hpp"
#include "core/json_strict.hpp"
#include "core/text_util.hpp"
#include "remote_im/channels/endpoints.hpp"
#include "remote_im/channels/http_calls.hpp"

namespace morvet {

namespace {

constexpr std::chrono::seconds kWeixinRequestTimeout{35};
constexpr std::chrono::seconds kWeixinQrMaxAge{90};
constexpr uint32_t kWeixinAgeRenewals = 5;
constexpr uint32_t kWeixinPollIntervalSec = 2;
constexpr uint32_t kWeixinExpireInSec = 480;
constexpr size_t kWeixinBodyPreview = 200;

struct WeixinSlot {
  std::mutex mu;
  std::optional<WeixinQrSession> session;
  uint64_t generations = 0;
};

WeixinSlot& wx_slot() {
  static WeixinSlot slot;
  return slot;
}

// The key when present (a non-string as empty), else its alternative.
std::string wx_text(const Json& j, const char* key, const char* alt) {
  const Json* v = json_first_member(j, {key, alt});
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

ScanPollResult wx_result(std::string status) {
  return ScanPollResult{.status = std::move(status), .platform = "weixin"};
}

ScanPollResult wx_renewed(const std::pair<std::string, std::string>& qr) {
  ScanPollResult r = wx_result("wait");
  r.error = "qr_refreshed";
  r.verificationUri = qr.second;
  r.deviceCode = qr.first;
  return r;
}

// Writes a renewed code into the slot when it still holds the registration the poll started from.
void wx_store_renewal(uint64_t generation, const std::string& qrcode, std::chrono::steady_clock::time_point now,
                      std::optional<uint32_t> refreshes) {
  auto& slot = wx_slot();
  std::lock_guard<std::mutex> g(slot.mu);
  if (!slot.session || slot.session->generation != generation) return;
  slot.session->qrcode = qrcode;
  slot.session->started_at = now;
  slot.session->refreshes = refreshes ? *refreshes : slot.session->refreshes + 1;
}

}  // namespace

Result<Json> weixin_get_json(const std::string& url, const std::string& route_tag, const ScanNetwork& net) {
  HttpClientOptions o;
  o.user_agent = kImUserAgent;
  o.total_timeout = kWeixinRequestTimeout;
  o.protocols = "http,https";
  auto client = net.clients(o);
  if (!client) return fail(client.error());
  HttpHeaders headers{{"iLink-App-ClientVersion", "1"}};
  if (!route_tag.empty()) headers.emplace_back("SKRouteTag", route_tag);
  auto r = (*client)->get(url, headers);
  if (!r) return fail("weixin http: " + r.error().text);
  if (r->body_error) return fail(*r->body_error);
  if (!r->head.success()) {
    return fail(fmt::format("weixin HTTP {}: {}", im_status_text(r->head.status),
                            utf8_first_chars(r->body, kWeixinBodyPreview)));
  }
  auto parsed = parse_json(r->body);
  if (!parsed) return fail("weixin json: " + parsed.error());
  return std::move(*parsed);
}

Result<std::pair<std::string, std::string>> weixin_fetch_qrcode(const std::string& base_url, const std::string& bot_type,
                                                                 const std::string& route_tag, const ScanNetwork& net) {
  auto answer =
      weixin_get_json(trim_trailing_slashes(base_url) + "/ilink/bot/get_bot_qrcode?bot_type=" + bot_type, route_tag, net);
  if (!answer) return fail(answer.error());
  return std::make_pair(wx_text(*answer, "qrcode", "qrCode"), wx_text(*answer, "qrcode_img_content", "qrcodeImgContent"));
}

Result<ScanBeginResult> weixin_registration_begin(const std::optional<ScanOptions>& options, const ScanNetwork& net) {
  auto option = [&](const char* key) -> std::optional<std::string> {
    if (!options) return std::nullopt;
    auto it = options->find(key);
    if (it == options->end()) return std::nullopt;
    return it->second;
  };
  std::string base_url(trim_unicode(option("base_url").value_or("")));
  if (base_url.empty()) base_url = im_endpoint("weixin");
  const std::string route_tag = option("route_tag").value_or("");
  std::string bot_type(trim_unicode(option("bot_type").value_or("")));
  if (bot_type.empty()) bot_type = "3";

  auto qr = weixin_fetch_qrcode(base_url, bot_type, route_tag, net);
  if (!qr) return fail(qr.error());
  if (qr->first.empty()) return fail("weixin: empty qrcode from get_bot_qrcode");
  if (qr->second.empty()) return fail("weixin: empty qrcode_img_content");
  {
    auto& slot = wx_slot();
    std::lock_guard<std::mutex> g(slot.mu);
    slot.session = WeixinQrSession{.qrcode = qr->first,
                                   .base_url = base_url,
                                   .route_tag = route_tag,
                                   .bot_type = bot_type,
                                   .started_at = net.now(),
                                   .refreshes = 0,
                                   .generation = ++slot.generations};
  }
  return ScanBeginResult{.deviceCode = qr->first,
                         .verificationUri = qr->second,
                         .intervalSec = kWeixinPollIntervalSec,
                         .expireInSec = kWeixinExpireInSec,
                         .platform = "weixin"};
}

Result<ScanPollResult> weixin_registration_poll(const ScanNetwork& net) {
  std::optional<WeixinQrSession> pending = weixin_pending_registration();
  if (!pending) return fail("weixin: no active QR session");
  const WeixinQrSession& s = *pending;

  if (net.now() - s.started_at > kWeixinQrMaxAge && s.refreshes < kWeixinAgeRenewals) {
    auto qr = weixin_fetch_qrcode(s.base_url, s.bot_type, s.route_tag, net);
    // A failed renewal is no failure: the old code may still be scanned.
    if (qr && !qr->first.empty()) {
      wx_store_renewal(s.generation, qr->first, net.now(), s.refreshes + 1);
      return wx_renewed(*qr);
    }
  }

  auto answer = weixin_get_json(trim_trailing_slashes(s.base_url) + "/ilink/bot/get_qrcode_status?qrcode=" + s.qrcode,
                                s.route_tag, net);
  if (!answer) return fail(answer.error());
  const std::string state = json_string_member(*answer, "status").value_or(std::string());
  if (state.empty() || state == "wait") return wx_result("wait");
  if (state == "scaned" || state == "scanned") return wx_result("scanned");
  if (state == "expired") {
    auto qr = weixin_fetch_qrcode(s.base_url, s.bot_type, s.route_tag, net);
    if (!qr) return fail(qr.error());
    wx_store_renewal(s.generation, qr->first, net.now(), std::nullopt);
    return wx_renewed(*qr);
  }
  if (state == "confirmed") {
    const std::string token = wx_text(*answer, "bot_token", "botToken");
    if (token.empty()) return fail("weixin: confirmed but empty bot_token");
    {
      auto& slot = wx_slot();
      std::lock_guard<std::mutex> g(slot.mu);
      if (slot.session && slot.session->generation == s.generation) slot.session.reset();
    }
    ScanPollResult done = wx_result("completed");
    const std::string bot_id = wx_text(*answer, "ilink_bot_id", "ilinkBotId");
    const std::string user_id = wx_text(*answer, "ilink_user_id", "ilinkUserId");
    done.appId = bot_id.empty() ? "default" : bot_id;
    done.appSecret = token;
    if (!user_id.empty()) done.ownerOpenId = user_id;
    return done;
  }
  return wx_result(state);
}

std::optional<WeixinQrSession> weixin_pending_registration() {
  auto& slot = wx_slot();
  std::lock_guard<std::mutex> g(slot.mu);
  return slot.session;
}

void weixin_registration_reset() {
  auto& slot = wx_slot();
  std::lock_guard<std::mutex> g(slot.mu);
  slot.session.reset();
}

}  // namespace morvet
