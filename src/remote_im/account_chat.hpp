// Listing and switching the machine's saved accounts from a chat.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "account/status.hpp"
#include "remote_im/engine.hpp"
#include "remote_im/menus.hpp"

namespace morvet {

// The instance's "adminFrom" list (the allow-list form; empty or absent admits nobody).
bool sender_is_account_admin(const Json& acl, const std::string& sender_id);
// A switch asked for from a chat: refused unless the sender is an admin of the instance; otherwise the
// switch waits for the sender to confirm it with "yes".
void request_account_switch(ImEngine& engine, const InboundMessage& m, const std::string& scope_key,
                            const std::string& account_id);
// Switches, recycles the agents, emits "account://changed" and replies with the new quota.
void switch_account_from_chat(ImEngine& engine, const std::string& account_id, const InboundMessage& m);
// One row per saved account with its quota, or the CLI login's row when none is saved.
std::vector<AccountRow> collect_account_rows(const std::optional<std::string>& active_id,
                                             const std::vector<SavedAccount>& accounts, const ImEngine& engine);
std::string quota_line(const AccountStatus& status, std::string_view lang);

}  // namespace morvet
