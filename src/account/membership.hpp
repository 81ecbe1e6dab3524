// The membership service: its addresses, the auth/me and logout requests, the session record and its
// write-through into the agent CLI's login files and configuration.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "core/result.hpp"
#include "net/http_fetcher.hpp"

namespace morvet {

struct MembershipSession {
  std::string sessionToken;
  std::string userId;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> planId;
  std::optional<std::string> planTitle;
  std::string apiBaseUrl;
  std::string client;
  std::string loggedInAt;

  bool operator==(const MembershipSession&) const = default;
};

inline constexpr const char* kMembershipClient = "morvet-gui";
inline constexpr const char* kMembershipProfileId = "morvet-cloud";

// MORVET_MEMBERSHIP_API_BASE, else MORVET_BASE_URL (only while the first is unset), trimmed and
// without trailing "/"; blank gives the maker's address.
std::string membership_api_base();
// MORVET_MEMBERSHIP_WEB_ORIGIN under the same rules, else the maker's web site.
std::string membership_web_origin();
// The maker's membership API as recorded in sessions (no environment override).
std::string membership_fixed_api_url();

// The 30-second, proxy-aware client with the membership user agent.
Result<std::unique_ptr<HttpFetcher>> membership_http_client();

// GET auth/me with the token: the session and the reply, or "unauthorized", "auth/me network: …", …
Result<std::pair<MembershipSession, Json>> fetch_membership_me(const std::string& token);
MembershipSession parse_membership_me(const std::string& token, const Json& reply);
// POST auth/logout for the token; every failure is ignored.
void membership_logout(const std::string& token);
// "{error or fallback} (HTTP 404 Not Found)" for a failed membership reply.
std::string membership_http_error(const Json& body, long status, std::string_view fallback);

std::filesystem::path membership_session_path();
Json membership_session_json(const MembershipSession& s);
std::optional<MembershipSession> load_membership_session();
// Writes the session file and then the CLI login files and configuration.
Status save_membership_session(const MembershipSession& s);
Status sync_membership_cli_config(const MembershipSession& s);
// Removes the session file, the membership keys of the configuration and both auth.json copies;
// with `only_token`, an auth.json is removed only while it still holds that token.
void clear_membership_state(const std::optional<std::string>& only_token = std::nullopt);
// Replaces the file atomically with a 0600 file (the token files' one writer).
Status write_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace morvet
