// An OAuth provider on 127.0.0.1 for the MCP sign-in tests: protected-resource and authorization-server
// metadata, client registration, a consent endpoint that redirects as a provider would, and a token
// endpoint; canned replies per path (the last one repeating) and every request recorded.
#pragma once
#include <deque>
#include <map>
#include <memory>
#include <chrono>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/fake_upstream.hpp"

namespace morvet::test {

struct OAuthReply {
  int status = 200;
  std::string body;
};

class FakeOAuthServer {
 public:
  // How the consent endpoint answers: the code with the state it was given, a wrong state, or a denial.
  enum class Consent { Grant, WrongState, Deny };

  FakeOAuthServer()
      : state_(std::make_shared<State>()),
        server_([s = state_](const UpstreamRequest& r, const FakeUpstream::Send& send) {
          const std::string path = r.target.substr(0, r.target.find('?'));
          if (path == "/authorize") {
            send(consent_reply(*s, r.target));
            return;
          }
          OAuthReply reply{404, R"({"error":"no route"})"};
          int delay_ms = 0;
          {
            std::lock_guard<std::mutex> g(s->mu);
            if (path == "/token") delay_ms = s->token_delay_ms;
            if (auto it = s->routes.find(path); it != s->routes.end() && !it->second.empty()) {
              reply = it->second.front();
              if (it->second.size() > 1) it->second.pop_front();
            }
          }
          if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
          if (path == "/token") reply.body = apply_openid_offline_rule(*s, reply.body);
          send(FakeUpstream::response(reply.status, "application/json", reply.body));
        }) {
    const std::string b = base();
    route("/.well-known/oauth-protected-resource/mcp",
          {{200, Json{{"authorization_servers", {b}}, {"scopes_supported", {"read", "write"}}}.dump()}});
    route("/.well-known/oauth-authorization-server",
          {{200, Json{{"authorization_endpoint", b + "/authorize"},
                      {"token_endpoint", b + "/token"},
                      {"registration_endpoint", b + "/register"}}
                     .dump()}});
    route("/register", {{201, R"({"client_id":"cid-1","client_secret":"sec-1"})"}});
    route("/token", {{200, R"({"access_token":"at-1","token_type":"Bearer","expires_in":3600,"refresh_token":"rt-1"})"}});
  }

  void route(const std::string& path, std::vector<OAuthReply> replies) {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->routes[path] = std::deque<OAuthReply>(replies.begin(), replies.end());
  }
  // The token endpoint answers this much later (to hold two refreshes side by side).
  void token_delay(int ms) {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->token_delay_ms = ms;
  }
  void consent(Consent c) {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->consent = c;
  }
  // Behave as an OpenID provider with its default settings: `offline_access` is ignored, and no
  // refresh token issued, unless the authorization request asked for consent (prompt=consent).
  void openid_offline_rule(bool on) {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->openid_offline_rule = on;
  }

  std::string base() const { return server_.base(); }
  std::vector<UpstreamRequest> requests() const { return server_.requests(); }
  std::vector<UpstreamRequest> requests_to(const std::string& path) const {
    std::vector<UpstreamRequest> out;
    for (auto& r : server_.requests()) {
      if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
    }
    return out;
  }
  // The targets requested, in order.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (auto& r : server_.requests()) out.push_back(r.target);
    return out;
  }

  // A form or query value, percent-decoded ('+' as a space).
  static std::string form_value(const std::string& form, const std::string& key) {
    size_t start = 0;
    while (start <= form.size()) {
      size_t amp = form.find('&', start);
      if (amp == std::string::npos) amp = form.size();
      const std::string piece = form.substr(start, amp - start);
      const auto eq = piece.find('=');
      if (piece.substr(0, eq) == key) return decode(eq == std::string::npos ? "" : piece.substr(eq + 1));
      start = amp + 1;
    }
    return "\x01" "absent";
  }

 private:
  struct State {
    std::mutex mu;
    std::map<std::string, std::deque<OAuthReply>> routes;
    Consent consent = Consent::Grant;
    int token_delay_ms = 0;
    bool openid_offline_rule = false;
    bool consent_prompted = false;
  };

  static std::string apply_openid_offline_rule(State& s, const std::string& body) {
    std::lock_guard<std::mutex> g(s.mu);
    if (!s.openid_offline_rule || s.consent_prompted) return body;
    Json j = Json::parse(body, nullptr, false);
    if (!j.is_object()) return body;
    j.erase("refresh_token");
    return j.dump();
  }

  static std::string decode(const std::string& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '+') {
        out.push_back(' ');
      } else if (v[i] == '%' && i + 2 < v.size()) {
        out.push_back(static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(v[i]);
      }
    }
    return out;
  }

  static std::string consent_reply(State& s, const std::string& target) {
    const std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
    const std::string redirect = form_value(query, "redirect_uri");
    const std::string state = form_value(query, "state");
    Consent c;
    {
      std::lock_guard<std::mutex> g(s.mu);
      c = s.consent;
      s.consent_prompted = form_value(query, "prompt") == "consent";
    }
    std::string location = redirect + "?";
    if (c == Consent::Deny) {
      location += "error=access_denied&error_description=User+denied&state=" + state;
    } else {
      location += "code=code-1&state=" + (c == Consent::WrongState ? std::string("forged") : state);
    }
    return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }

  std::shared_ptr<State> state_;
  FakeUpstream server_;
};

}  // namespace morvet::test
