// Saved account profiles: byte copies of the agent CLI's login under <app home>/accounts, an index
// with labels and the active id, and switching the CLI back to one of them.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "providers/agent_auth.hpp"

namespace morvet {

struct SavedAccount {
  std::string id;
  std::optional<std::string> email;
  std::optional<std::string> displayName;
  std::string label;
  std::string updatedAt;
};

struct AccountsIndex {
  std::optional<std::string> activeId;
  std::vector<SavedAccount> profiles;
};

Json saved_account_json(const SavedAccount& a);

std::filesystem::path accounts_index_path();
// <app home>/accounts/<id>/auth.json; none for an id that is not exactly one plain path component.
std::optional<std::filesystem::path> account_snapshot_path(std::string_view id);
AccountsIndex load_accounts_index();
Status save_accounts_index(const AccountsIndex& index);
std::string default_account_label(const AccountProfile& p);

Result<SavedAccount> save_account_snapshot(std::optional<std::string_view> label);
// Restores a snapshot as the CLI login; a snapshot that does not read as signed in leaves the
// working login as it was.
Result<AccountProfile> switch_account_profile(std::string_view id);
Result<SavedAccount> rename_account_profile(std::string_view id, std::string_view label);
Status remove_account_profile(std::string_view id);

}  // namespace morvet
