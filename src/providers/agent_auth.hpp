// The agent CLI's login files: where they lie, the profile and token read from auth.json, and the
// agent home's copy of it.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/whole_file.hpp"

namespace morvet {

// The agent CLI's login as the front-end sees it; to_json keeps this field order, absent as null.
struct AccountProfile {
  bool signedIn = false;
  std::optional<std::string> authMode;
  std::optional<std::string> email;
  std::optional<std::string> displayName;
  std::optional<std::string> userId;
  std::optional<std::string> teamId;
  std::optional<std::string> principalType;
  std::optional<std::string> expiresAt;
  bool expired = false;
  bool hasRefresh = false;
  std::optional<std::string> oidcIssuer;

  bool operator==(const AccountProfile&) const = default;
};
Json account_profile_json(const AccountProfile& p);

// $MORVET_HOME/auth.json when MORVET_HOME is set (valid UTF-8) and that is a regular file, else
// <cli home>/auth.json.
std::filesystem::path cli_auth_json_path();
// <app home>/agent-home/auth.json
std::filesystem::path agent_home_auth_json_path();

// The credential entry of a parsed login document: the first member (ascending key order) holding a
// non-empty key, access_token or refresh_token, else the first member whatever it is.
std::optional<SortedJson> find_auth_credential_entry(const SortedJson& doc);
// Absent when the file is missing or unusable (a warning for an unreadable or malformed one).
std::optional<AccountProfile> parse_auth_json_file(const std::filesystem::path& path);
// The CLI login's profile; the empty profile when there is none.
AccountProfile read_auth_json();
// The bearer token of one login file (`key`, else `access_token`; non-empty).
std::optional<std::string> read_auth_json_token(const std::filesystem::path& path);

// A login file's bytes for a copy into a home of the app's: the file at `path`, or a link whose target
// stays in the login's own folder (a login kept under another name beside it). A link that leads out of
// the folder (to the user's private key, say) is refused as Link and logged; the file is opened without
// blocking and judged on what was opened, as the whole-file door does, capped as a settings file.
WholeFile read_login_file(const std::filesystem::path& path);

// Mirrors the CLI login into the agent-home copy when the bytes differ; a missing source is no failure.
Status sync_agent_home_auth_json();
// Replaces `dest` with the bytes of the login `src` (read_login_file; 0600, atomically) unless they are
// already equal.
Status copy_auth_json_if_changed(const std::filesystem::path& src, const std::filesystem::path& dest);
// Deletes the agent-home copy when it is a regular file.
void clear_agent_home_auth_json();

}  // namespace morvet
