// The loopback listener of an MCP OAuth sign-in: waits for the browser's redirect to /callback, answers
// it, checks the redirect and exchanges the code for a token that it stores.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "core/form_decode.hpp"
#include "core/file_io.hpp"
#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "mcp/bearer.hpp"
#include "mcp/credentials.hpp"
#include "mcp/oauth_discovery.hpp"
#include "mcp/oauth_signin.hpp"

namespace morvet {

namespace {

constexpr const char* kCallbackLog = "morvet_gui_lib::mcp_oauth";
constexpr size_t kCallbackRequestMax = 8192;
constexpr size_t kCallbackConnectionsMax = 16;
constexpr std::chrono::seconds kCallbackReceiveLimit{30};
constexpr std::chrono::milliseconds kCallbackPoll{200};
constexpr std::chrono::seconds kConsentLimitDefault{300};

std::atomic<int64_t> g_consent_limit_ms{std::chrono::duration_cast<std::chrono::milliseconds>(kConsentLimitDefault).count()};

void close_callback_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The whole answer, on a blocking socket; a browser that has gone away raises no signal.
void send_callback_page(int fd, int status, std::string_view reason, const std::string& page) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{5, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const std::string answer = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, reason, page.size(), page);
  size_t sent = 0;
  while (sent < answer.size()) {
    const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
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

struct CallbackConnection {
  int fd = -1;
  std::string received;
  std::chrono::steady_clock::time_point since;
};

// The request target of the first line ("" when there is none).
std::string callback_request_target(std::string_view request) {
  const std::string text = utf8_lossy(request);
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  size_t i = 0;
  auto skip_ws = [&] {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  };
  auto word = [&] {
    const size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    return std::string(line.substr(start, i - start));
  };
  skip_ws();
  (void)word();
  skip_ws();
  return word();
}

bool callback_request_complete(const std::string& r) {
  return r.size() >= kCallbackRequestMax || r.find("\r\n\r\n") != std::string::npos ||
         r.find("\n\n") != std::string::npos;
}

class CallbackRun {
 public:
  explicit CallbackRun(OAuthCallbackTask task) : task_(std::move(task)) {}

  void run() {
    const int lfd = task_.listener.fd();
    const int flags = ::fcntl(lfd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(lfd, F_SETFL, flags | O_NONBLOCK) != 0) return end_error(errno_text(errno));
    const auto limit = std::chrono::milliseconds(g_consent_limit_ms.load());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        return end_error(fmt::format("OAuth consent timed out after {}s — reopen 授权 and try again",
                                     std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
      }
      std::vector<pollfd> fds{{lfd, POLLIN, 0}};
      for (const auto& c : conns_) fds.push_back({c.fd, POLLIN, 0});
      const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(kCallbackPoll.count()));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return end_error("waiting for OAuth callback: " + errno_text(errno));
      }
      // Reads go by index into the connections polled: a finished request ends the run, an ended
      // connection is dropped; new connections are taken only after that.
      std::vector<size_t> drop;
      for (size_t i = 1; i < fds.size() && i - 1 < conns_.size(); ++i) {
        auto& c = conns_[i - 1];
        const bool stale = std::chrono::steady_clock::now() - c.since > kCallbackReceiveLimit;
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0 && !stale) continue;
        bool ended = stale;
        if (!stale) {
          char buf[kCallbackRequestMax];
          const ssize_t n = ::recv(c.fd, buf, kCallbackRequestMax - c.received.size(), 0);
          if (n > 0) {
            c.received.append(buf, static_cast<size_t>(n));
          } else if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
            ended = true;
          }
        }
        if (callback_request_complete(c.received) || (ended && !c.received.empty())) {
          if (handle_request(c)) return;
          ended = true;
        }
        if (ended) drop.push_back(i - 1);
      }
      for (auto it = drop.rbegin(); it != drop.rend(); ++it) {
        close_callback_fd(conns_[*it].fd);
        conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(*it));
      }
      if (fds[0].revents & POLLIN) {
        if (auto st = accept_waiting(); !st) return end_error(st.error());
      }
    }
  }

  ~CallbackRun() { close_all(); }

 private:
  Status accept_waiting() {
    for (;;) {
      const int fd = ::accept4(task_.listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
        return fail("waiting for OAuth callback: " + errno_text(errno));
      }
      if (conns_.size() >= kCallbackConnectionsMax) {
        close_callback_fd(conns_.front().fd);
        conns_.erase(conns_.begin());
      }
      conns_.push_back({fd, {}, std::chrono::steady_clock::now()});
    }
  }

  // True once the sign-in has ended; a request to another path is answered and the wait goes on.
  bool handle_request(CallbackConnection& c) {
    const std::string target = callback_request_target(c.received);
    const std::string path = target.substr(0, target.find('?'));
    if (path != "/callback") {
      send_callback_page(c.fd, 404, "Not Found", kNotFoundPage);
      return false;
    }
    const OAuthCallbackParams params = parse_oauth_callback_target(target);
    // Without this sign-in's state the request is not the browser's redirect (any local process can
    // reach the port): it is refused and the wait goes on.
    if (params.state.value_or("") != task_.expected_state) {
      log::warn(kCallbackLog, "OAuth callback with a wrong or missing state ignored");
      send_callback_page(c.fd, 400, "Bad Request", kStateMismatchPage);
      return false;
    }
    std::optional<std::string> problem;
    if (params.error) {
      problem = "provider error: " + *params.error;
    } else if (!params.code) {
      problem = "callback missing code";
    }
    send_callback_page(c.fd, 200, "OK", problem ? std::string(kFailurePage) : callback_success_page(task_.server_name));
    close_all();
    if (problem) {
      end_error(*problem);
    } else {
      exchange(*params.code);
    }
    return true;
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
    close_all();
    set_mcp_oauth_status(task_.server_name, McpOAuthStatus{McpOAuthStatus::Phase::Error, utf8_first_chars(text, 400), {}});
  }

  void close_all() {
    for (auto& c : conns_) close_callback_fd(c.fd);
    conns_.clear();
    task_.listener.close();
  }

  OAuthCallbackTask task_;
  std::vector<CallbackConnection> conns_;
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
      const bool ascii = static_cast<unsigned char>(a) < 0x80 && static_cast<unsigned char>(b) < 0x80;
      if (!ascii) {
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
