// Signing in to the membership service (device flow and password), cancelling a device sign-in, and
// signing out; the caller recycles the agents after a change of login.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "account/membership.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "providers/agent_auth.hpp"

namespace morvet {

struct LoginResult {
  bool ok = false;
  std::string method;
  std::string message;
  std::optional<std::string> deviceUrl;
  std::optional<std::string> deviceCode;
  std::optional<AccountProfile> profile;
  bool timedOut = false;
};
Json login_result_json(const LoginResult& r);

// What one device poll reply means.
struct DevicePollOutcome {
  enum class Kind { Pending, SignedIn, Expired, Denied, Failed, Transient } kind = Kind::Pending;
  int64_t wait_secs = 5;
  std::optional<MembershipSession> session;
  std::string text;  // Failed: the message; Transient: the error
};
DevicePollOutcome classify_device_poll(long status, const Json& body);

// "password" for that method (trimmed, any case), else "device".
std::string login_method_label(std::optional<std::string_view> method);
// The device flow under the one-at-a-time guard; on success the login is saved, mirrored and
// snapshotted (the caller then recycles the agents).
LoginResult account_login(std::optional<std::string_view> method);
LoginResult account_login_password(std::string_view identifier, std::string_view password);
// Wakes a device sign-in that is waiting; remembered by nobody.
void account_login_cancel();
Status account_login_submit_code(std::string_view code);
// The device flow's deadline in seconds for the start reply's expires_in.
uint64_t device_login_deadline_secs(int64_t expires_in);

// Logout requests for the stored session and the CLI login, then every local trace removed; the
// login left afterwards.
AccountProfile account_sign_out();

// The name a sign-in greets with: e-mail, else display name, else the user id.
std::string signed_in_name(const AccountProfile& p, const MembershipSession& s);
void auto_snapshot_after_login();

}  // namespace morvet
