// Shared fixtures of the remote IM engine tests: a home with one trusted project and a channel
// instance, and an outbound dispatcher that records what the engine sends.
#pragma once
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "remote_im/bridge.hpp"
#include "remote_im/engine.hpp"
#include "remote_im/inbound_route.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_home.hpp"

namespace morvet::test {

struct SentText {
  std::string instance;
  std::string chat;
  std::string text;
  std::optional<std::string> reply_to;
  bool menu = false;
  Json menu_json;
};

// Records every text and menu; fails the chats listed in `failing`.
class RecordingOutbound {
 public:
  OutboundDispatchFn dispatch() {
    return [this](const OutboundContext&, const std::string& instance, const std::string& chat, const std::string& text,
                  const std::optional<std::string>& reply_to) -> Status {
      std::lock_guard<std::mutex> g(mu_);
      sent_.push_back({instance, chat, text, reply_to, false, nullptr});
      cv_.notify_all();
      if (failing_.count(chat)) return fail("chat refused");
      return {};
    };
  }
  SendMenuFn send_menu() {
    return [this](const OutboundContext&, const std::string& instance, const std::string& chat, const Json& menu,
                  const std::optional<std::string>& reply_to) -> Status {
      std::lock_guard<std::mutex> g(mu_);
      sent_.push_back({instance, chat, "", reply_to, true, menu});
      cv_.notify_all();
      return {};
    };
  }
  void fail_chat(const std::string& chat) {
    std::lock_guard<std::mutex> g(mu_);
    failing_.insert(chat);
  }
  std::vector<SentText> sent() const {
    std::lock_guard<std::mutex> g(mu_);
    return sent_;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (auto& s : sent()) if (!s.menu) out.push_back(s.text);
    return out;
  }
  bool wait_count(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, timeout, [&] { return sent_.size() >= n; });
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    sent_.clear();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<SentText> sent_;
  std::set<std::string> failing_;
};

// A home with the trusted project "p1" (Alpha) and the Telegram instance "i1" that admits u1 and u2.
class EngineTest : public HomeTest {
 protected:
  void SetUp() override {
    alpha_ = home_.root() / "alpha";
    fs::create_directories(alpha_);
    fs::create_directories(home_.app_home());
    write_file(home_.app_home() / "projects.json",
               Json::array({Json{{"id", "p1"}, {"name", "Alpha"}, {"path", alpha_.string()}, {"trusted", true}}}).dump());
    instance_.id = "i1";
    instance_.channel = "telegram";
    instance_.name = "Bot";
    instance_.options = Json::object();
    instance_.acl = Json{{"allowFrom", "u1,u2"}};
    instance_.project_scope = Json::object();
  }

  // Every engine made here ends its chat work before the home goes back (a running turn is stopped as the
  // bridge stop stops it): a turn writes its records after its last text is sent, and written after the
  // test they would go into whatever home the environment names by then.
  void TearDown() override {
    for (const auto& e : engines_) {
      stop_engine_work(e);
      EXPECT_TRUE(e->tasks->wait_idle_for(std::chrono::seconds(30))) << "an engine's chat work did not end";
    }
  }

  std::shared_ptr<ImEngine> make_engine() {
    EngineSeams seams;
    seams.dispatch = out_.dispatch();
    seams.send_menu = out_.send_menu();
    seams.events = events_;
    auto e = std::make_shared<ImEngine>(std::make_shared<ScopeBindingStore>(scope_bindings_path()), nullptr, seams, false);
    e->reply_language = "en";
    e->instances.put(instance_);
    engines_.push_back(e);
    return e;
  }

  InboundMessage message(std::string text, std::string chat = "u1", std::string sender = "u1",
                         std::string chat_type = "p2p", bool mentioned = true) {
    return InboundMessage{"telegram", "i1", "m1", std::move(chat), std::move(chat_type), std::move(sender),
                          std::move(text), mentioned};
  }

  // channels.json and channel-secrets.json with the instance, so that a bridge can start.
  void write_channel_files(bool with_secrets = true) {
    fs::create_directories(home_.app_home() / "remote");
    Json inst{{"id", "i1"},           {"channel", "telegram"}, {"name", "Bot"},
              {"enabled", true},      {"hasCredentials", true}, {"options", Json::object()},
              {"acl", instance_.acl}, {"projectScope", Json::object()}, {"presenter", "auto"},
              {"status", "configured"}};
    write_file(home_.app_home() / "remote" / "channels.json", Json{{"instances", Json::array({inst})}}.dump());
    if (with_secrets)
      write_file(home_.app_home() / "remote" / "channel-secrets.json", Json{{"i1", {{"bot_token", "t0k"}}}}.dump());
  }

  fs::path alpha_;
  ChannelInstanceConfig instance_;
  RecordingOutbound out_;
  std::shared_ptr<RecordingEmitter> events_ = std::make_shared<RecordingEmitter>();
  std::vector<std::shared_ptr<ImEngine>> engines_;
};

}  // namespace morvet::test
