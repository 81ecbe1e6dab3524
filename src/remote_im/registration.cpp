// The begin and poll records and the choice of registration flow by channel kind.
#include "remote_im/registration.hpp"

#include <fmt/format.h>

#include "remote_im/feishu_reg.hpp"
#include "remote_im/weixin_reg.hpp"

namespace morvet {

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
  j["appId"] = json_or_null(r.appId);
  j["appSecret"] = json_or_null(r.appSecret);
  j["ownerOpenId"] = json_or_null(r.ownerOpenId);
  j["platform"] = json_or_null(r.platform);
  j["error"] = json_or_null(r.error);
  j["verificationUri"] = json_or_null(r.verificationUri);
  j["deviceCode"] = json_or_null(r.deviceCode);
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
