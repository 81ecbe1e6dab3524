// A scriptable chat platform on 127.0.0.1 for the channel and reply tests: every platform base of the
// endpoint table points at it, requests are recorded, canned replies are played in order.
#pragma once
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "remote_im/channels/endpoints.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_home.hpp"

namespace morvet::test {

struct CannedReply {
  int status = 200;
  std::string body = "{}";
  // Held until release_holds() (or the end of the test): a reply that never comes on its own.
  bool hold = false;
  std::string content_type = "application/json";
  // Extra header lines, each ended by CRLF.
  std::string headers = {};
};

class FakePlatform {
 public:
  FakePlatform()
      : server_([this](const UpstreamRequest& r, const FakeUpstream::Send& send) { answer(r, send); },
                [this](const UpstreamRequest& r, UpstreamWsPeer& peer) {
                  if (ws_handler_) ws_handler_(r, peer);
                }),
        endpoints_env_(kImEndpointsFileEnv, write_endpoints()),
        no_proxy_(std::string("no_proxy"), std::string("127.0.0.1")),
        no_proxy_upper_(std::string("NO_PROXY"), std::string("127.0.0.1")),
        http_proxy_(std::string("http_proxy"), std::nullopt),
        https_proxy_(std::string("https_proxy"), std::nullopt),
        http_proxy_upper_(std::string("HTTP_PROXY"), std::nullopt),
        https_proxy_upper_(std::string("HTTPS_PROXY"), std::nullopt),
        all_proxy_(std::string("ALL_PROXY"), std::nullopt) {}

  ~FakePlatform() { release_holds(); }

  std::string base() const { return server_.base(); }
  std::string ws_base() const { return server_.ws_base(); }

  // Requests of `method` whose target contains `needle` get these replies in turn, the last one again
  // and again; a later script wins over an earlier one that matches too. Unscripted requests get 404.
  void reply(const std::string& method, const std::string& needle, std::vector<CannedReply> replies) {
    std::lock_guard<std::mutex> g(mu_);
    routes_.push_back({method, needle, std::move(replies), 0});
  }

  void on_ws(FakeUpstream::WsHandler handler) { ws_handler_ = std::move(handler); }

  // A platform with state of its own: `answer` is asked first and replies when it gives one; set before
  // the first request.
  void on_request(std::function<std::optional<CannedReply>(const UpstreamRequest&)> answer) {
    std::lock_guard<std::mutex> g(mu_);
    dynamic_ = std::move(answer);
  }

  // The recorded requests whose target contains `needle`, in arrival order.
  std::vector<UpstreamRequest> requests(const std::string& needle = "") const {
    std::vector<UpstreamRequest> out;
    for (auto& r : server_.requests()) {
      if (r.target.find(needle) != std::string::npos) out.push_back(r);
    }
    return out;
  }

  // Waits (up to ten seconds) for `count` requests containing `needle`.
  bool wait_for_requests(const std::string& needle, size_t count) const {
    for (int i = 0; i < 1000; ++i) {
      if (requests(needle).size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void release_holds() {
    std::lock_guard<std::mutex> g(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  struct Route {
    std::string method;
    std::string needle;
    std::vector<CannedReply> replies;
    size_t next = 0;
  };

  std::string write_endpoints() {
    Json table = Json::object();
    for (const char* p : {"telegram", "discord", "slack", "wecom", "line", "weibo", "wps", "feishu", "lark", "dingtalk",
                          "qqbot", "qqbot_token", "weixin", "feishu_accounts", "lark_accounts"}) {
      table[p] = server_.base();
    }
    table["weibo_ws"] = server_.ws_base();
    table["wps_ws"] = server_.ws_base();
    table["wecom_ws"] = server_.ws_base();
    const auto path = dir_.path() / "endpoints.json";
    std::ofstream(path) << table.dump();
    return path.string();
  }

  void answer(const UpstreamRequest& r, const FakeUpstream::Send& send) {
    CannedReply reply{404, "{}"};
    std::function<std::optional<CannedReply>(const UpstreamRequest&)> dynamic;
    {
      std::lock_guard<std::mutex> g(mu_);
      dynamic = dynamic_;
    }
    if (dynamic) {
      if (auto own = dynamic(r)) {
        send(FakeUpstream::response(own->status, own->content_type, own->body));
        return;
      }
    }
    {
      std::unique_lock<std::mutex> lk(mu_);
      for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
        auto& route = *it;
        if (route.method == r.method && r.target.find(route.needle) != std::string::npos && !route.replies.empty()) {
          reply = route.replies[std::min(route.next, route.replies.size() - 1)];
          ++route.next;
          break;
        }
      }
      if (reply.hold) cv_.wait(lk, [&] { return released_; });
    }
    std::string response = FakeUpstream::response(reply.status, reply.content_type, reply.body);
    response.insert(response.find("\r\n") + 2, reply.headers);
    send(response);
  }

  // Declared before the server, which joins its connection threads (that use these) when it goes.
  TempDir dir_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Route> routes_;
  bool released_ = false;
  FakeUpstream::WsHandler ws_handler_;
  std::function<std::optional<CannedReply>(const UpstreamRequest&)> dynamic_;
  FakeUpstream server_;
  ScopedEnv endpoints_env_;
  ScopedEnv no_proxy_, no_proxy_upper_, http_proxy_, https_proxy_, http_proxy_upper_, https_proxy_upper_, all_proxy_;
};

}  // namespace morvet::test
