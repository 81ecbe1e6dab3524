// The begin and poll records of the registration flows as JSON.
#include "remote_im/registration.hpp"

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

}  // namespace morvet
