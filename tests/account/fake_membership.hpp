// A membership service on 127.0.0.1 for the account tests: canned replies per path (a queue, the last
// one repeating), every request recorded, reached through MORVET_MEMBERSHIP_API_BASE.
#pragma once
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_upstream.hpp"
#include "support/temp_home.hpp"

namespace morvet::test {

struct MembershipReply {
  int status = 200;  // 0: the connection is closed without a reply
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // held this long before the reply (to make callers overlap)
};

class FakeMembership {
 public:
  FakeMembership()
      : state_(std::make_shared<State>()),
        server_([s = state_](const UpstreamRequest& r, const FakeUpstream::Send& send) {
          MembershipReply reply{404, R"({"ok":false,"error":"no route"})"};
          {
            std::lock_guard<std::mutex> g(s->mu);
            std::string path = r.target.substr(0, r.target.find('?'));
            if (auto it = s->routes.find(path); it != s->routes.end() && !it->second.empty()) {
              reply = it->second.front();
              if (it->second.size() > 1) it->second.pop_front();
            }
          }
          if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
          if (reply.status != 0) send(FakeUpstream::response(reply.status, reply.content_type, reply.body));
        }),
        env_("MORVET_MEMBERSHIP_API_BASE", server_.base()) {}

  // Replies for one path ("/api/membership/auth/me"), served in order; the last one repeats.
  void route(const std::string& path, std::vector<MembershipReply> replies) {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->routes[path] = std::deque<MembershipReply>(replies.begin(), replies.end());
  }
  void me(const std::string& body, int status = 200) { route("/api/membership/auth/me", {{status, body}}); }

  std::vector<UpstreamRequest> requests() const { return server_.requests(); }
  std::vector<UpstreamRequest> requests_to(const std::string& path) const {
    std::vector<UpstreamRequest> out;
    for (auto& r : server_.requests()) {
      if (r.target == path) out.push_back(r);
    }
    return out;
  }
  std::string base() const { return server_.base(); }

 private:
  struct State {
    std::mutex mu;
    std::map<std::string, std::deque<MembershipReply>> routes;
  };
  std::shared_ptr<State> state_;
  FakeUpstream server_;
  ScopedEnv env_;
};

// A reply of auth/me for a signed-in user.
inline std::string me_reply(const std::string& id = "u1", const std::string& email = "ada@example.com") {
  return R"({"ok":true,"user":{"id":")" + id + R"(","email":")" + email +
         R"(","name":"Ada"},"plan":{"id":"pro","title":"Pro"}})";
}

}  // namespace morvet::test
