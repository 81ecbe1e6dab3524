// The loopback listener of an MCP OAuth sign-in: serves the bound socket through net's HTTP server until
// the browser's redirect to /callback comes, answers it, checks it and exchanges the code for a token
// that it stores.
#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/file_io.hpp"
#include "core/form_decode.hpp"
#include "core/logging.hpp"
#include "core/scoped_fd.hpp"
#include "core/text_util.hpp"
#include "mcp/bearer.hpp"
#include "mcp/credentials.hpp"
#include "mcp/oauth_callback.hpp"
#include "mcp/oauth_discovery.hpp"
#include "net/http_server.hpp"

namespace morvet {

namespace {

constexpr const char* kCallbackLog = "morvet_gui_lib::mcp_oauth";
constexpr size_t kCallbackRequestMax = 8192;
constexpr size_t kCallbackConnectionsMax = 16;
constexpr std::chrono::seconds kCallbackReceiveLimit{30};
constexpr std::chrono::seconds kCallbackSendLimit{5};
constexpr std::chrono::seconds kConsentLimitDefault{300};

std::atomic<int64_t> g_consent_limit_ms{std::chrono::duration_cast<std::chrono::milliseconds>(kConsentLimitDefault).count()};

// The whole answer; the connection closes after it.
std::string callback_answer(int status, std::string_view reason, const std::string& page) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, reason, page.size(), page);
}

std::string callback_success_page(const std::string& server) {
  return "<html><body><h2>Vidrel authorization complete</h2><p>Signed in to " + html_escape(server) +
         ".</p><p>You can close this tab and return to Morvet GUI.</p></body></html>";
}

constexpr const char* kFailurePage =
    "<html><body><h2>Authorization failed</h2><p>Return to Morvet GUI and retry.</p></body></html>";
constexpr const char* kStateMismatchPage =
    "<html><body><h2>Authorization failed</h2><p>This sign-in link does not match the one in progress.</p></body></html>";
constexpr const char* kNotFoundPage = "<html><body><p>Not found.</p></body></html>";

// What the server's handler and the waiting run share: the first redirect that carries this sign-in's
// state, or the run's end without one.
struct CallbackWait {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::optional<OAuthCallbackParams> redirect;
};

net::HttpResponse raw_answer(std::string bytes) {
  net::HttpResponse r;
  r.raw = std::move(bytes);
  return r;
}

class CallbackRun {
 public:
  explicit CallbackRun(OAuthCallbackTask task) : task_(std::move(task)) {}

  void run() {
    auto wait = std::make_shared<CallbackWait>();
    ScopedFd listening(task_.listener.release());
    auto started = net::start_http_server(listening, server_options(),
                                          [wait, state = task_.expected_state, server = task_.server_name](
                                              const net::HttpRequest& req, net::HttpRespond respond) {
                                            auto [page, claimed] = answer(*wait, state, server, req);
                                            respond(net::HttpReply{std::move(page), std::nullopt});
                                            // The page goes before the run ends the sign-in.
                                            if (claimed) wait->cv.notify_all();
                                          });
    if (!started) return end_error("waiting for OAuth callback: " + started.error().message);
    const auto limit = std::chrono::milliseconds(g_consent_limit_ms.load());
    std::optional<OAuthCallbackParams> redirect;
    {
      std::unique_lock lock(wait->mu);
      wait->cv.wait_for(lock, limit, [&] { return wait->redirect.has_value(); });
      wait->ended = true;
      redirect = wait->redirect;
    }
    // The answer to the redirect is on its way: only connections still waiting for a request close.
    started->shutdown->fire();
    if (!redirect) {
      return end_error(fmt::format("OAuth consent timed out after {}s — reopen 授权 and try again",
                                   std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    }
    if (redirect->error) return end_error("provider error: " + *redirect->error);
    if (!redirect->code) return end_error("callback missing code");
    exchange(*redirect->code);
  }

 private:
  static net::HttpServerOptions server_options() {
    net::HttpServerOptions o;
    o.max_head_bytes = kCallbackRequestMax;
    o.max_body_bytes = kCallbackRequestMax;
    o.request_timeout = kCallbackReceiveLimit;
    o.write_timeout = kCallbackSendLimit;
    o.max_connections = kCallbackConnectionsMax;
    o.evict_waiting = true;
    o.log_target = kCallbackLog;
    o.log_name = "OAuth callback listener";
    return o;
  }

  // A request to another path is answered and the wait goes on; so is one without this sign-in's
  // state, which is not the browser's redirect (any local process can reach the port). After the
  // sign-in has ended a request is closed unanswered. True with the redirect that ends the wait.
  static std::pair<net::HttpResponse, bool> answer(CallbackWait& wait, const std::string& expected_state,
                                                   const std::string& server, const net::HttpRequest& req) {
    if (req.path != "/callback") return {raw_answer(callback_answer(404, "Not Found", kNotFoundPage)), false};
    const OAuthCallbackParams params = parse_oauth_callback_target(req.target);
    if (params.state.value_or("") != expected_state) {
      log::warn(kCallbackLog, "OAuth callback with a wrong or missing state ignored");
      return {raw_answer(callback_answer(400, "Bad Request", kStateMismatchPage)), false};
    }
    {
      std::lock_guard lock(wait.mu);
      if (wait.ended || wait.redirect) return {raw_answer(""), false};
      wait.redirect = params;
    }
    const bool failed = params.error || !params.code;
    return {raw_answer(callback_answer(200, "OK", failed ? std::string(kFailurePage) : callback_success_page(server))),
            true};
  }

  void exchange(const std::string& code) {
    FormPairs form{{"grant_type", "authorization_code"}, {"code", code},
                   {"redirect_uri", task_.redirect_uri}, {"client_id", task_.client_id},
                   {"code_verifier", task_.code_verifier}, {"resource", task_.resource}};
    if (task_.client_secret) form.emplace_back("client_secret", *task_.client_secret);
    auto reply = post_token_form(task_.token_endpoint, encode_form_pairs(form), task_.client_id, task_.client_secret);
    if (!reply) return end_error(reply.error());
    if (reply->status < 200 || reply->status > 299) {
      return end_error(fmt::format("token exchange HTTP {}: {}", oauth_status_text(reply->status),
                                   utf8_first_chars(reply->body, 240)));
    }
    auto token = parse_token_response(reply->body);
    if (!token) return end_error("token JSON: " + token.error());
    if (!token->refresh_token || trim_unicode(*token->refresh_token).empty()) {
      log::warn(kCallbackLog, "token response has no refresh_token — access will expire without re-auth");
    }
    if (auto st = write_mcp_bearer(task_.server_name, *token, task_.client_id, task_.client_secret, task_.token_endpoint,
                                   task_.resource, task_.headers);
        !st) {
      return end_error(st.error());
    }
    const auto stored = load_mcp_credentials(task_.server_name);
    const bool has_refresh = stored && stored->refresh_token && !trim_unicode(*stored->refresh_token).empty();
    set_mcp_oauth_status(task_.server_name,
                         McpOAuthStatus{McpOAuthStatus::Phase::Success,
                                        has_refresh ? "OAuth complete — access + refresh token stored for long-lived sessions"
                                                    : "OAuth complete — access token stored (no refresh_token; re-auth when it expires)",
                                        {}});
  }

  void end_error(const std::string& text) {
    task_.listener.close();
    set_mcp_oauth_status(task_.server_name,
                         McpOAuthStatus{McpOAuthStatus::Phase::Error, utf8_first_chars(text, 400), {}});
  }

  OAuthCallbackTask task_;
};

}  // namespace

void set_mcp_oauth_consent_limit(std::chrono::milliseconds limit) {
  g_consent_limit_ms = limit.count() > 0 ? limit.count()
                                         : std::chrono::duration_cast<std::chrono::milliseconds>(kConsentLimitDefault).count();
}

std::string decode_query_value(std::string_view v) {
  std::string bytes;
  for (size_t i = 0; i < v.size();) {
    const char c = v[i];
    if (c == '+') {
      bytes.push_back(' ');
      ++i;
    } else if (c == '%' && v.size() - i >= 3) {
      const char a = v[i + 1], b = v[i + 2];
      // Two bytes that are no UTF-8 of their own count as "00"; a character of two bytes is simply no
      // hex number.
      if (!is_valid_utf8(v.substr(i + 1, 2))) {
        bytes.push_back('\0');
      } else if (hex_digit_value(a) >= 0 && hex_digit_value(b) >= 0) {
        bytes.push_back(static_cast<char>(hex_digit_value(a) * 16 + hex_digit_value(b)));
      }
      i += 3;
    } else {
      bytes.push_back(c);
      ++i;
    }
  }
  return utf8_lossy(bytes);
}

OAuthCallbackParams parse_oauth_callback_target(std::string_view target) {
  OAuthCallbackParams p;
  const auto q = target.find('?');
  if (q == std::string_view::npos) return p;
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('?'));
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view piece = query.substr(start, amp - start);
    const auto eq = piece.find('=');
    const std::string_view key = piece.substr(0, eq);
    const std::string value = eq == std::string_view::npos ? std::string() : decode_query_value(piece.substr(eq + 1));
    if (key == "code") {
      p.code = value;
    } else if (key == "state") {
      p.state = value;
    } else if (key == "error") {
      p.error = value;
    } else if (key == "error_description") {
      p.error = p.error ? *p.error + ": " + value : value;
    }
    start = amp + 1;
  }
  return p;
}

void serve_oauth_callback(OAuthCallbackTask task) {
  CallbackRun run(std::move(task));
  run.run();
}

}  // namespace morvet
