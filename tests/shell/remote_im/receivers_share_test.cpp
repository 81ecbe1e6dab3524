// Four webhook receivers of the built workbench (three LINE, one WeCom) flooded with slow heads at a limit
// of 4,096 open files: together they keep one share of the descriptors, so a project save and a new
// bridge connection are answered at once during the flood.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/open_file_limit.hpp"
#include "remote_im/channels/fake_platform.hpp"
#include "remote_im/channels/raw_http_client.hpp"
#include "shell/real_binary.hpp"
#include "support/fake_agent.hpp"
#include "support/reserved_port.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kAppOpenFiles = 4096;
constexpr int kHeadsEach = 1100;

size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

class ReceiversShare : public test::RealBinary {
 protected:
  // channels.json and channel-secrets.json with three LINE receivers and one WeCom receiver, each on a
  // reserved loopback port.
  void configure() {
    fs::create_directories(home_.app_home() / "remote");
    Json instances = Json::array();
    Json secrets = Json::object();
    auto add = [&](const std::string& id, const std::string& channel, Json options, Json secret) {
      instances.push_back({{"id", id},
                           {"channel", channel},
                           {"name", id},
                           {"enabled", true},
                           {"hasCredentials", true},
                           {"options", std::move(options)},
                           {"acl", {{"allowFrom", "U1"}}},
                           {"projectScope", Json::object()},
                           {"presenter", "auto"},
                           {"status", "configured"}});
      secrets[id] = std::move(secret);
    };
    for (int i = 0; i < 3; ++i) {
      add("ln" + std::to_string(i), "line", {{"port", ports_[size_t(i)].text()}},
          {{"channel_secret", "line-secret"}, {"channel_access_token", "tok"}});
    }
    add("wc0", "wecom", {{"port", ports_[3].text()}, {"connect_mode", "webhook"}},
        {{"callback_token", "wecom-token"}, {"encoding_aes_key", "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG"}});
    test::write_file(home_.app_home() / "remote" / "channels.json", Json{{"instances", instances}}.dump());
    test::write_file(home_.app_home() / "remote" / "channel-secrets.json", secrets.dump());
    test::write_file(project_ / "notes.txt", "before");
    test::write_file(
        home_.app_home() / "projects.json",
        Json::array({Json{{"id", "p1"}, {"name", "Alpha"}, {"path", project_.string()}, {"trusted", true}}}).dump());
  }
  bool listening(const test::ReservedPort& port) const {
    return test::raw_http_exchange(static_cast<unsigned short>(port.number()), {}).empty();
  }
  void TearDown() override {
    if (!app_) return;
    EXPECT_EQ(::kill(app_->pid, SIGTERM), 0);
    EXPECT_EQ(app_->wait_exit(30s), 0);
  }

  test::FakePlatform platform_;  // where the channels' outgoing calls would go
  std::vector<test::ReservedPort> ports_ = std::vector<test::ReservedPort>(4);
  fs::path project_ = home_.root() / "alpha";
  std::optional<test::Proc> app_;
};

TEST_F(ReceiversShare, FourFloodedReceiversLeaveASaveAndTheBridgeAnswered) {
  // The floods' own connections, in this process.
  if (raise_open_file_limit() < size_t(4 * kHeadsEach + 512)) GTEST_SKIP() << "no room for the floods' connections";
  fs::create_directories(project_);
  configure();
  auto fake = test::install_fake_cli({{"version", "morvet 9.9.9"}});
  app_.emplace(
      test::launch_argv({"/bin/sh", "-c", "ulimit -n " + std::to_string(kAppOpenFiles) + " && exec \"$0\" \"$@\"",
                         MORVET_GUI_EXE, "--start-in-tray"},
                        err_));
  ASSERT_TRUE(test::wait_for([&] { return fs::exists(key_path_) && test::BridgeClient(sock_).connected(); }, 20s))
      << test::read_file(err_);
  test::KeyedClient client(sock_, key());
  for (const auto& port : ports_) ASSERT_TRUE(test::wait_for([&] { return listening(port); }, 30s)) << port.number();

  std::vector<std::unique_ptr<test::HeadFlood>> floods;
  for (size_t i = 0; i < ports_.size(); ++i) {
    floods.push_back(std::make_unique<test::HeadFlood>(static_cast<unsigned short>(ports_[i].number()),
                                                       i < 3 ? "/line/callback" : "/wecom/callback", kHeadsEach, true));
  }
  ASSERT_TRUE(test::wait_for(
      [&] {
        for (const auto& f : floods)
          if (f->opened() < kHeadsEach) return false;
        return true;
      },
      30s));
  std::this_thread::sleep_for(1s);  // the receivers take what they keep of them

  // One share between them: a quarter of the limit, not a quarter each.
  EXPECT_LT(open_descriptors(app_->pid), size_t(kAppOpenFiles / 4 + 512)) << "descriptors of the app during the flood";
  const Json saved = client.call("fs_write_file",
                                 {{"projectPath", project_.string()}, {"relative", "notes.txt"}, {"content", "after"}});
  EXPECT_TRUE(saved.is_object() && saved.contains("result")) << saved.dump();
  EXPECT_EQ(test::read_file(project_ / "notes.txt"), "after");
  test::KeyedClient newcomer(sock_, key());
  const Json state = newcomer.call("session_get_state", Json::object(), 5s);
  EXPECT_TRUE(state.is_object() && state.contains("result")) << "a new bridge connection was not answered";
  floods.clear();
}

}  // namespace
}  // namespace morvet
