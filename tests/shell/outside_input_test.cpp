// The built binary fed outside input that nothing else bounds: rule files as TOML writes them, a hook
// script that writes far past what a trial returns, and failures half-way through a removal or a save.
#include <gtest/gtest.h>

#include <optional>

#include "core/json.hpp"
#include "shell/real_binary.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::KeyedClient;
using test::Proc;
using test::wait_for;

class OutsideInput : public test::RealBinary {
 protected:
  void SetUp() override {
    app_.emplace(test::launch(home_, {"--start-in-tray"}, err_));
    ASSERT_TRUE(
        wait_for([&] { return fs::exists(sock_) && fs::exists(key_path_) && test::BridgeClient(sock_).connected(); }));
    client_.emplace(sock_, key());
  }
  void TearDown() override {
    client_.reset();
    if (app_) {
      ::kill(app_->pid, SIGTERM);
      EXPECT_EQ(app_->wait_exit(30s), 0);
    }
  }
  KeyedClient& c() { return *client_; }

  std::optional<Proc> app_;
  std::optional<KeyedClient> client_;
};

// A get returns every entry of the rule file; a set rewrites the rule lines and leaves every other byte.
TEST_F(OutsideInput, PermissionRulesReadAndRewriteTomlStrings) {
  const fs::path config = c().result("permission_rules_get")["configPath"].get<std::string>();
  const std::string head = "model = \"m\" # [permission]\n\n[permission]\nmode = \"\"\"\n[x]\n\"\"\"\n";
  const std::string tail = "\n[mcp_servers.keep]\ncommand = \"k\"\n\n[providers.p]\napi_key = \"secret\"\n";
  const std::string rules =
      "allow = ['C:\\', \"D:\\\\\", # dirs ]\n"
      "  'a]#b', \"[c]\" ] # after\n"
      "deny = ['''x\\''']\n";
  test::write_file(config, head + rules + tail);

  const Json got = c().result("permission_rules_get");
  EXPECT_EQ(got["allow"], (Json{"C:\\", "D:\\", "a]#b", "[c]"}));
  EXPECT_EQ(got["deny"], (Json{"x\\"}));

  const Json set =
      c().result("permission_rules_set", {{"allow", {"n"}}, {"deny", Json::array()}, {"ask", Json::array()}});
  EXPECT_EQ(set["allow"], (Json{"n"}));
  // The section's lines go where the section ends, after its blank line.
  EXPECT_EQ(test::read_file(config), head + "\ndeny = []\nask = []\nallow = [\n    \"n\",\n]\n" + tail.substr(1));
  EXPECT_EQ(c().result("permission_rules_get")["allow"], (Json{"n"}));
}

// The app's peak resident size in bytes (VmHWM), 0 when it cannot be read.
size_t peak_resident(pid_t pid) {
  const std::string status = test::read_file("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
}

// A hook that writes half a gigabyte: the trial returns its first 16,384 characters and its exit, and
// the app never holds the rest.
TEST_F(OutsideInput, AHookTrialKeepsOnlyWhatItReturns) {
  const fs::path hook = home_.home() / ".zivo/hooks/flood.sh";
  test::write_file(hook, "/usr/bin/head -c 536870912 /dev/zero | /usr/bin/tr '\\0' a\necho tail >&2\nexit 3\n");
  const size_t before = peak_resident(app_->pid);
  ASSERT_GT(before, 0u);
  const Json r = c().result("hooks_try_run", {{"path", hook.string()}, {"timeoutSecs", 60}});
  EXPECT_EQ(r["exitCode"], 3) << r.dump().substr(0, 400);
  EXPECT_EQ(r["timedOut"], false);
  EXPECT_EQ(r["stdout"], std::string(16383, 'a') + "\u2026");
  EXPECT_EQ(r["stderr"], "tail\n");
  EXPECT_LT(peak_resident(app_->pid) - before, 64u << 20);
}

}  // namespace
}  // namespace morvet
