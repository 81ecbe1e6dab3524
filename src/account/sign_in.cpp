// The membership sign-in flows and sign-out. The flows block their worker (commands run on the
// blocking pool); waits are cut short by the cancel signal.
#include "account/sign_in.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "account/profiles.hpp"
#include "agent_env/open_links.hpp"
#include "app_config/service_hosts.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {
constexpr const char* kSignInLog = "morvet_gui_lib::account";
constexpr const char* kProfilesLog = "morvet_gui_lib::account_profiles";
using SteadyClock = std::chrono::steady_clock;

struct LoginState {
  std::mutex progress_mu;
  bool in_progress = false;
  // A broadcast without memory: waiters compare the generation they started with.
  std::mutex cancel_mu;
  std::condition_variable cancel_cv;
  uint64_t cancel_generation = 0;
  // The writer to a login process waiting for a pasted code; no sign-in method starts one.
  std::mutex sink_mu;
};

LoginState& login_state() {
  static LoginState s;
  return s;
}

// True when the cancel signal fired during the wait.
bool wait_or_cancelled(std::chrono::milliseconds d) {
  LoginState& s = login_state();
  std::unique_lock<std::mutex> lk(s.cancel_mu);
  const uint64_t start = s.cancel_generation;
  return s.cancel_cv.wait_for(lk, d, [&] { return s.cancel_generation != start; });
}

std::optional<std::string> str_member(const Json& o, const char* key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<int64_t> non_negative_member(const Json& o, const char* key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX));
  int64_t v = it->get<int64_t>();
  if (v < 0) return std::nullopt;
  return v;
}

bool ok_false(const Json& body) {
  return body.is_object() && body.contains("ok") && body["ok"].is_boolean() && !body["ok"].get<bool>();
}

std::string maker_api_host() {
  std::string_view h = kMakerApiOrigin;
  if (auto p = h.find("://"); p != std::string_view::npos) h.remove_prefix(p + 3);
  return std::string(h);
}

struct JsonReply {
  long status = 0;
  Json body;
};

// POST of a JSON body to the membership service; errors carry the step's prefix.
Result<JsonReply> post_membership(std::string_view path, const Json& body, std::string_view what) {
  auto client = membership_http_client();
  if (!client) return fail(client.error());
  auto r = (*client)->post(membership_api_base() + std::string(path),
                           {{"Accept", "application/json"}, {"Content-Type", "application/json"}}, body.dump());
  if (!r) return fail(fmt::format("{} network: {}", what, r.error().text));
  if (r->body_error) return fail(fmt::format("{} network: {}", what, *r->body_error));
  auto parsed = parse_json(r->body);
  if (!parsed) return fail(fmt::format("{} body: {}", what, parsed.error()));
  return JsonReply{r->head.status, std::move(*parsed)};
}

LoginResult failure(std::string method, std::string message) {
  LoginResult r;
  r.method = std::move(method);
  r.message = std::move(message);
  return r;
}

DevicePollOutcome poll_outcome(DevicePollOutcome::Kind kind, int64_t wait_secs = 5) {
  DevicePollOutcome o;
  o.kind = kind;
  o.wait_secs = wait_secs;
  return o;
}

DevicePollOutcome pending_check(const Json& body) {
  DevicePollOutcome o;
  if (ok_false(body)) {
    auto err = str_member(body, "error");
    if (err == "expired_token") return poll_outcome(DevicePollOutcome::Kind::Expired);
    if (err == "access_denied") return poll_outcome(DevicePollOutcome::Kind::Denied);
  }
  o.kind = DevicePollOutcome::Kind::Pending;
  o.wait_secs = non_negative_member(body, "interval").value_or(5);
  return o;
}

// Finishes a sign-in whose session came back: saved, greeted by name.
LoginResult finish_signed_in(LoginResult r, const MembershipSession& s) {
  if (auto st = save_membership_session(s); !st) {
    r.message = "Login ok but failed to save session: " + st.error();
    return r;
  }
  AccountProfile p = read_auth_json();
  r.ok = true;
  r.timedOut = false;
  r.message = "Signed in to Morvet as " + signed_in_name(p, s);
  r.profile = std::move(p);
  return r;
}

LoginResult membership_device_login(const std::string& label) {
  log::info(kSignInLog, "account: starting membership login method={}", label);
  if (label == "password") {
    return failure("password", "Use device/browser login, or account_login_password for email/password");
  }
  auto start_failed = [&](const std::string& detail) {
    return failure(label, fmt::format("Morvet membership device start failed: {}. Check network / {}.", detail,
                                      maker_api_host()));
  };
  auto start = post_membership("/api/membership/auth/device/start", Json{{"client", kMembershipClient}}, "device start");
  if (!start) return start_failed(start.error());
  const Json& sb = start->body;
  if (start->status < 200 || start->status > 299 || ok_false(sb)) {
    return start_failed(membership_http_error(sb, start->status, "device start failed"));
  }
  auto device_code = str_member(sb, "device_code");
  auto user_code = str_member(sb, "user_code");
  if (!device_code || device_code->empty() || !user_code || user_code->empty()) {
    return start_failed("device start missing codes");
  }
  const std::string uri = str_member(sb, "verification_uri").value_or("");
  const std::string complete = str_member(sb, "verification_uri_complete").value_or(uri);
  const std::string address = complete.empty() ? uri : complete;
  const int64_t expires_in = non_negative_member(sb, "expires_in").value_or(900);
  int64_t wait = std::max<int64_t>(non_negative_member(sb, "interval").value_or(5), 2);

  LoginResult r;
  r.method = label;
  r.deviceUrl = address;
  r.deviceCode = *user_code;
  if (!address.empty()) {
    if (auto st = check_open_url(address); !st) log::warn(kSignInLog, "account: open membership URL failed: {}", st.error());
  }
  const auto deadline = SteadyClock::now() + std::chrono::seconds(device_login_deadline_secs(expires_in));
  auto ended = [&](std::string message, bool timed_out) {
    r.message = std::move(message);
    r.timedOut = timed_out;
    return r;
  };
  for (;;) {
    if (SteadyClock::now() >= deadline) {
      return ended(fmt::format("Login timed out. Open {} and approve code {} then try again.", address, *user_code), true);
    }
    if (wait_or_cancelled(std::chrono::milliseconds(50))) return ended("Login cancelled", false);
    DevicePollOutcome o;
    auto poll = post_membership("/api/membership/auth/device/poll", Json{{"device_code", *device_code}}, "device poll");
    if (!poll) {
      o.kind = DevicePollOutcome::Kind::Transient;
      o.text = poll.error();
    } else {
      o = classify_device_poll(poll->status, poll->body);
    }
    switch (o.kind) {
      case DevicePollOutcome::Kind::Pending:
        wait = std::max<int64_t>(o.wait_secs, 2);
        break;
      case DevicePollOutcome::Kind::Transient:
        log::warn(kSignInLog, "account: device poll error: {}", o.text);
        break;
      case DevicePollOutcome::Kind::Expired:
        return ended("Device code expired — start login again", true);
      case DevicePollOutcome::Kind::Denied:
        return ended("Login denied in browser", false);
      case DevicePollOutcome::Kind::Failed:
        return ended(o.text, false);
      case DevicePollOutcome::Kind::SignedIn:
        return finish_signed_in(r, *o.session);
    }
    if (wait_or_cancelled(std::chrono::seconds(std::min<int64_t>(wait, 24 * 3600)))) return ended("Login cancelled", false);
  }
}
}  // namespace

Json login_result_json(const LoginResult& r) {
  return Json{{"ok", r.ok},
              {"method", r.method},
              {"message", r.message},
              {"deviceUrl", json_or_null(r.deviceUrl)},
              {"deviceCode", json_or_null(r.deviceCode)},
              {"profile", r.profile ? account_profile_json(*r.profile) : Json(nullptr)},
              {"timedOut", r.timedOut}};
}

DevicePollOutcome classify_device_poll(long status, const Json& body) {
  using K = DevicePollOutcome::Kind;
  const bool success = status >= 200 && status <= 299;
  const auto st = str_member(body, "status");
  const auto err = str_member(body, "error");
  if (st == "pending") return pending_check(body);
  if (success && (!body.is_object() || body.empty())) return poll_outcome(K::Pending, 5);
  if (success && !body.contains("sessionToken")) return pending_check(body);
  if (st == "expired" || err == "expired_token") return poll_outcome(K::Expired);
  if (st == "denied" || err == "access_denied") return poll_outcome(K::Denied);
  if (auto tok = str_member(body, "sessionToken"); tok && !tok->empty()) {
    DevicePollOutcome o = poll_outcome(K::SignedIn);
    o.session = parse_membership_me(*tok, body);
    return o;
  }
  DevicePollOutcome o = poll_outcome(K::Failed);
  o.text = err.value_or("missing sessionToken");
  return o;
}

std::string login_method_label(std::optional<std::string_view> method) {
  if (method && ascii_lower(trim_unicode(*method)) == "password") return "password";
  return "device";
}

uint64_t device_login_deadline_secs(int64_t expires_in) {
  uint64_t limit = 120;
  if (const char* v = std::getenv("MORVET_GUI_LOGIN_TIMEOUT_SECS"); v != nullptr && is_valid_utf8(v)) {
    std::string_view t(v);
    if (t.starts_with('+')) t.remove_prefix(1);
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec == std::errc() && p == t.data() + t.size() && !t.empty() && n != 0) limit = n;
  }
  const uint64_t from_reply = static_cast<uint64_t>(std::max<int64_t>(expires_in, 60));
  // Capped at ten years so the monotonic clock can always represent the deadline.
  return std::min<uint64_t>({from_reply, limit, 10ull * 365 * 24 * 3600});
}

LoginResult account_login(std::optional<std::string_view> method) {
  const std::string label = login_method_label(method);
  LoginState& s = login_state();
  {
    std::lock_guard<std::mutex> g(s.progress_mu);
    if (s.in_progress) return failure(label, "Another login is already in progress");
    s.in_progress = true;
  }
  LoginResult r = membership_device_login(label);
  {
    std::lock_guard<std::mutex> g(s.progress_mu);
    s.in_progress = false;
    std::lock_guard<std::mutex> sink(s.sink_mu);  // the code sink is emptied here; it is never filled
  }
  if (r.ok) {
    (void)sync_agent_home_auth_json();
    auto_snapshot_after_login();
  }
  return r;
}

LoginResult account_login_password(std::string_view identifier, std::string_view password) {
  const std::string id(trim_unicode(identifier));
  const std::string pw(trim_unicode(password));
  if (id.empty() || pw.empty()) return failure("password", "Email/phone and password required");
  Json body{{"identifier", id}, {"password", pw}, {"client", kMembershipClient}};
  if (id.find('@') != std::string::npos) body["email"] = id;
  auto reply = post_membership("/api/membership/auth/login", body, "login");
  if (!reply) return failure("password", reply.error());
  const Json& b = reply->body;
  if (reply->status < 200 || reply->status > 299 || ok_false(b)) {
    return failure("password", membership_http_error(b, reply->status, "login failed"));
  }
  std::optional<std::string> token;
  if (b.is_object() && b.contains("sessionToken")) {
    token = str_member(b, "sessionToken");
  } else {
    token = str_member(b, "token");
  }
  if (!token || token->empty()) return failure("password", "login response missing sessionToken");
  LoginResult r = finish_signed_in(failure("password", ""), parse_membership_me(*token, b));
  if (r.ok) {
    (void)sync_agent_home_auth_json();
    auto_snapshot_after_login();
    r.profile = read_auth_json();
  }
  return r;
}

void account_login_cancel() {
  LoginState& s = login_state();
  std::lock_guard<std::mutex> g(s.cancel_mu);
  ++s.cancel_generation;
  s.cancel_cv.notify_all();
}

Status account_login_submit_code(std::string_view code) {
  if (trim_unicode(code).empty()) return fail("verification code is empty");
  std::lock_guard<std::mutex> g(login_state().sink_mu);
  return fail("no active login waiting for a code — start Sign in first, then paste");
}

std::string signed_in_name(const AccountProfile& p, const MembershipSession& s) {
  if (p.email) return *p.email;
  if (p.displayName) return *p.displayName;
  return s.userId;
}

void auto_snapshot_after_login() {
  auto saved = save_account_snapshot(std::nullopt);
  if (saved) log::info(kProfilesLog, "account_profiles: auto-snapshot after login id={}", saved->id);
  else log::warn(kProfilesLog, "account_profiles: auto-snapshot skipped: {}", saved.error());
}

AccountProfile account_sign_out() {
  if (auto s = load_membership_session()) membership_logout(s->sessionToken);
  if (auto t = read_auth_json_token(cli_auth_json_path())) membership_logout(*t);
  clear_membership_state();
  clear_agent_home_auth_json();
  std::error_code ec;
  if (const fs::path p = cli_home_dir() / "auth.json"; fs::is_regular_file(p, ec)) fs::remove(p, ec);
  log::info(kSignInLog, "account: membership logout complete");
  return read_auth_json();
}

}  // namespace morvet
