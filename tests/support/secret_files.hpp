// Every secret file a subsystem writes into the application home, for the tests of its readers and
// of the reset.
#pragma once
#include <vector>

namespace morvet::test {

struct SecretFileRow {
  const char* path;  // below the application home
  bool reset_wipes;  // gone after a reset without keepSecrets
};

// The bridge key and sockets belong to the running app, the membership session is the account: the
// reset keeps them; no reader hands out any of them.
inline const std::vector<SecretFileRow>& app_home_secret_files() {
  static const std::vector<SecretFileRow> rows = {
      {"secrets.json", true},
      {"bridge.key", false},
      {"bridge.sock", false},
      {"single-instance.lock", false},
      {"single-instance.sock", false},
      {"membership_session.json", false},
      {"mcp_credentials.json", true},
      {"accounts/index.json", true},
      {"accounts/t1/auth.json", true},
      {"cloud_device.json", true},
      {"remote/channel-secrets.json", true},
      {"remote/channels.json", false},
      {"remote/bridge-config.json", false},
      {"remote/weixin/wx1/context_tokens.json", true},
      {"remote/dingtalk-webhooks/dt1.json", true},
      {"agent-home/auth.json", true},
      {"agent-home/config.toml", true},
      {"agent-home/.morvet.json", true},
      {"agent-home/mcp_credentials.json", true},
      {"agent-home-official/auth.json", true},
      {"agent-home-official/config.toml", true},
  };
  return rows;
}

}  // namespace morvet::test
