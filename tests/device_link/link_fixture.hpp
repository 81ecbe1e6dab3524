// The device link tests' fixture: a temporary home, the membership service on 127.0.0.1, a stored
// session and record, and the replies the service gives a registration.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account/fake_membership.hpp"
#include "account/membership.hpp"
#include "core/json.hpp"
#include "device_link/device_record.hpp"
#include "support/temp_home.hpp"

namespace morvet::test {

inline constexpr const char* kDevicesRoute = "/api/membership/devices";
inline constexpr const char* kHeartbeatRoute = "/api/membership/devices/heartbeat";
inline constexpr const char* kPollRoute = "/api/membership/devices/poll";

class DeviceLinkTest : public HomeTest {
 protected:
  void sign_in(const std::string& token = "tok-1") {
    MembershipSession s;
    s.sessionToken = token;
    s.userId = "u1";
    s.apiBaseUrl = "https://api.example/api/membership/v1";
    s.client = "morvet-gui";
    s.loggedInAt = "2025-01-01T00:00:00+00:00";
    write_file(membership_session_path(), membership_session_json(s).dump(2));
  }
  void store_link(const std::string& id = "dev-old", const std::string& secret = "sec-old",
                  const std::string& name = "Stored · Morvet GUI") {
    ASSERT_TRUE(save_device_link({id, secret, name, "2025-01-01T00:00:00+00:00", "2025-01-02T00:00:00+00:00"}));
  }
  // The requests that reached `path` (query left out), in order.
  std::vector<UpstreamRequest> sent_to(const std::string& path) const {
    std::vector<UpstreamRequest> out;
    for (auto& r : svc_.requests()) {
      if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
    }
    return out;
  }
  static Json body_of(const UpstreamRequest& r) { return Json::parse(r.body); }

  ScopedEnv no_computer_name_{"COMPUTERNAME", std::nullopt};
  FakeMembership svc_;
};

// A registration reply with the device's id and secret (and its name when given).
inline MembershipReply registered(const std::string& id, const std::string& secret, const std::string& name = "") {
  Json device = {{"id", id}};
  if (!name.empty()) device["name"] = name;
  return {200, Json{{"device", device}, {"deviceSecret", secret}}.dump()};
}

}  // namespace morvet::test
