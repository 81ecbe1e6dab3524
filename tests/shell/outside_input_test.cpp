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

// The files that hold an MCP server, as they are before a removal.
struct ServerFiles {
  std::vector<std::pair<fs::path, std::string>> files;
  void write() const {
    for (const auto& [path, text] : files) test::write_file(path, text);
  }
  // The files that differ from what was written.
  std::vector<std::string> changed() const {
    std::vector<std::string> out;
    for (const auto& [path, text] : files) {
      if (test::read_file(path) != text) out.push_back(path.string());
    }
    return out;
  }
};

// A removal that fails at any step leaves the server whole; one that succeeds leaves none of it.
TEST_F(OutsideInput, AnMcpRemovalGoesWholeOrNotAtAll) {
  const fs::path agent_home = home_.app_home() / "agent-home";
  const fs::path user_home = home_.home() / ".zivo";
  const std::string section = "[mcp_servers.srv]\ncommand = \"run\"\nenabled = true\n";
  const std::string creds = R"({"servers": {"srv": {"access_token": "tok"}}})";
  ServerFiles whole{{{agent_home / "config.toml", "model = \"m\"\n\n" + section},
                     {agent_home / "mcp_credentials.json", creds},
                     {user_home / "config.toml", section},
                     {user_home / "mcp_credentials.json", creds},
                     {home_.app_home() / "extensions.json", R"({"mcp": {"srv": true}, "skills": {}})"}}};
  struct Case {
    const char* name;
    size_t broken;  // the file made unreadable for its step
    std::string text;
  } cases[] = {
      {"the user's credentials are not JSON", 3, "not json"},
      {"the user's config is not UTF-8", 2, "\xff" + section},
  };
  for (const auto& k : cases) {
    ServerFiles files = whole;
    files.files[k.broken].second = k.text;
    files.write();
    const Json r = c().call("mcp_remove", {{"name", "srv"}});
    EXPECT_TRUE(r.contains("error")) << k.name << ": " << r.dump();
    EXPECT_EQ(files.changed(), std::vector<std::string>{}) << k.name;
  }

  whole.write();
  EXPECT_EQ(c().result("mcp_remove", {{"name", "srv"}})["ok"], true);
  EXPECT_EQ(test::read_file(agent_home / "config.toml").find("srv"), std::string::npos);
  for (size_t i = 1; i < whole.files.size(); ++i)
    EXPECT_EQ(test::read_file(whole.files[i].first).find("srv"), std::string::npos) << whole.files[i].first;
}

// A settings save that fails leaves the proxy password that settings.json names.
TEST_F(OutsideInput, AFailedSettingsSaveKeepsTheStoredProxyPassword) {
  Json s = c().result("settings_get");
  s["proxyUrl"] = "http://user:old-secret@127.0.0.1:9";
  (void)c().result("settings_set", {{"settings", s}});
  const fs::path secrets = home_.app_home() / "secrets.json";
  const std::string stored = test::read_file(secrets);
  ASSERT_NE(stored.find("old-secret"), std::string::npos) << stored;

  // The settings file's lock cannot be opened, so the save fails (also for root).
  const fs::path lock = home_.app_home() / "settings.json.lock";
  fs::remove(lock);
  fs::create_directory(lock);
  s["proxyUrl"] = "http://user:new-secret@127.0.0.1:9";
  const Json r = c().call("settings_set", {{"settings", s}});
  EXPECT_TRUE(r.contains("error")) << r.dump();
  EXPECT_EQ(test::read_file(secrets), stored);
  fs::remove(lock);
}

}  // namespace
}  // namespace morvet
