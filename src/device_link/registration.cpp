// Registering this computer as a device of the membership account.
#include "device_link/registration.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "app_config/service_hosts.hpp"
#include "core/json_path.hpp"
#include "core/json_strict.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"
#include "device_link/device_client.hpp"
#include "device_link/host_label.hpp"

namespace morvet {

namespace {

// The string at `path` of the reply ("/device/id"), else null.
const std::string* registration_text(const Json& doc, std::string_view path) {
  const Json* v = json_at(doc, path);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

}  // namespace

// Reads and replaces the stored record without locking. sync_cloud_device calls it with
// device_link_mutex held, and locking that non-recursive mutex again in here would deadlock.
Result<DeviceLink> register_device(const MembershipSession& session, bool rotate_secret) {
  const std::string url = membership_api_base() + kDevicesPath;
  auto client = cloud_device_http_client();
  if (!client) return fail(client.error());
  const std::optional<DeviceLink> existing = load_device_link();
  // A stored name wins over the computed one, so a changed host name does not rename a registered
  // device.
  const std::string name = existing ? existing->name : computed_device_name();
  std::optional<std::string> requested_id;
  if (existing) requested_id = existing->deviceId;
  const HttpHeaders headers = {{"Content-Type", "application/json"},
                               {"Authorization", "Bearer " + session.sessionToken}};

  // The second pass is reached only through the id conflict below; every other outcome returns
  // from the first.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Json body = Json::object();
    body["name"] = name;
    body["platform"] = "macos";
    body["appVersion"] = kMorvetGuiVersion;
    body["hostLabel"] = name;
    // With a record and rotate_secret false, the first attempt sends false. The retry sends true,
    // because it asks for a new device and the old secret belongs to the id just given up.
    body["rotateSecret"] = rotate_secret || !existing || attempt == 1;
    if (requested_id) body["deviceId"] = *requested_id;
    auto reply = (*client)->post(url, headers, body.dump());
    if (!reply) return fail(reply.error().text);
    if (reply->body_error) return fail(*reply->body_error);
    const std::string text = utf8_lossy(reply->body);
    const long status = reply->head.status;
    // Both the status and the marker in the body are required. Another 409, or a conflict on the
    // second attempt, falls through to the HTTP error text.
    if (status == 409 && attempt == 0 && text.find("DEVICE_ID_CONFLICT") != std::string::npos) {
      requested_id.reset();
      continue;
    }
    if (status == 401) return fail("signed_out");
    if (!reply->head.success()) return fail(fmt::format("device register HTTP {}: {}", status, utf8_first_chars(text, 200)));

    auto doc = parse_json(text);
    if (!doc) return fail(doc.error());
    DeviceLink link;
    const std::string* id = registration_text(*doc, "/device/id");
    if (id == nullptr) return fail("device register: missing device id");
    link.deviceId = *id;
    if (const std::string* secret = registration_text(*doc, "/deviceSecret")) {
      link.deviceSecret = *secret;
    } else if (existing) {
      // A reply without a secret keeps the stored one; with no record there is nothing to keep,
      // and registration fails.
      link.deviceSecret = existing->deviceSecret;
    } else {
      return fail("device register: missing device secret");
    }
    const std::string* given_name = registration_text(*doc, "/device/name");
    link.name = given_name ? *given_name : name;
    // The link starts anew: linkedAt is the present time and lastHeartbeatAt stays empty until a
    // heartbeat succeeds.
    link.linkedAt = format_rfc3339_utc_offset(utc_now());
    // Until this point the file is untouched. If saving fails, the new link is not returned
    // either, so the caller never goes on with credentials that were not stored.
    if (auto st = save_device_link(link); !st) return fail(st.error());
    return link;
  }
  return fail("device register: retry exhausted");
}

}  // namespace morvet
