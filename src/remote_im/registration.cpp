// The begin and poll records and the choice of registration flow by channel kind.
#include "remote_im/registration.hpp"

#include <fmt/format.h>

#include "remote_im/feishu_reg.hpp"
#include "remote_im/weixin_reg.hpp"

namespace morvet {

namespace {

Json rg_opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

void to_json(Json& j, const ScanBeginResult& r) {
  j = Json::object();
  j["deviceCode"] = r.deviceCode;
  j["verificationUri"] = r.verificationUri;
  j["intervalSec"] = r.intervalSec;
  j["expireInSec"] = r.expireInSec;
  j["platform"] = r.platform;
}

void to_json(Json& j, const ScanPollResult& r) {
  j = Json::object();
  j["status"] = r.status;
  j["appId"] = rg_opt(r.appId);
  j["appSecret"] = rg_opt(r.appSecret);
  j["ownerOpenId"] = rg_opt(r.ownerOpenId);
  j["platform"] = rg_opt(r.platform);
  j["error"] = rg_opt(r.error);
  j["verificationUri"] = rg_opt(r.verificationUri);
  j["deviceCode"] = rg_opt(r.deviceCode);
}

Result<ScanBeginResult> scan_begin(std::string_view channel, const std::optional<ScanOptions>& options,
                                   const ScanNetwork& net) {
  if (channel == "feishu" || channel == "lark") return feishu_registration_begin(channel, net);
  if (channel == "weixin") return weixin_registration_begin(options, net);
  return fail(fmt::format("scan not supported for channel {}; use paste credentials", channel));
}

Result<ScanPollResult> scan_poll(std::string_view channel, std::string_view device_code, const ScanNetwork& net) {
  if (channel == "feishu" || channel == "lark") return feishu_registration_poll(channel, device_code, net);
  if (channel == "weixin") return weixin_registration_poll(net);
  return fail(fmt::format("scan poll not supported for channel {}", channel));
}

}  // namespace morvet
