// The chat menus of projects, sessions and accounts in their forms (Feishu and DingTalk cards,
// Telegram pages, plain numbered text), and the account rows they list.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/profiles.hpp"
#include "core/json.hpp"
#include "remote_im/picks.hpp"

namespace morvet {

// One line of the account list.
struct AccountRow {
  std::optional<double> remaining;
  std::optional<double> used;
  SavedAccount account;
  std::optional<std::string> plan;
  std::optional<std::string> error;
  bool active = false;
};

inline constexpr size_t kCardSessionEntries = 20;

// The numbered text lists name the projects only: local paths are not shown in chats.
std::string project_menu_text(const std::vector<TrustedProject>& projects, std::string_view lang);
Json project_menu_feishu_card(const std::vector<TrustedProject>& projects, std::string_view lang);
Json project_menu_dingtalk_card(const std::vector<TrustedProject>& projects, std::string_view lang);
Json project_menu_telegram(const std::vector<TrustedProject>& projects, std::string_view lang, uint64_t page);
std::string session_menu_text(const std::vector<SessionListEntry>& sessions, std::string_view lang);
Json session_menu_feishu_card(const std::vector<SessionListEntry>& sessions, std::string_view lang);
Json session_menu_dingtalk_card(const std::vector<SessionListEntry>& sessions, std::string_view lang);
Json session_menu_telegram(const std::vector<SessionListEntry>& sessions, std::string_view lang, uint64_t page);
std::string account_menu_text(const std::vector<AccountRow>& rows, std::string_view lang);
Json account_menu_telegram(const std::string& text, const std::vector<SavedAccount>& accounts, std::string_view lang,
                           uint64_t page);

}  // namespace morvet
