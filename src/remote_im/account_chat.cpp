// The account rows and the guarded account switch of chats.
#include "remote_im/account_chat.hpp"

#include <cmath>
#include <future>

#include <fmt/format.h>

#include "account/quota.hpp"
#include "core/named_thread.hpp"
#include "core/text_util.hpp"
#include "providers/agent_auth.hpp"
#include "remote_im/allow_list.hpp"

namespace morvet {

namespace {

std::string percent_text(double v) { return fmt::format("{:.0f}%", std::nearbyint(v)); }

std::string account_label(const std::string& id) {
  for (const auto& a : load_accounts_index().profiles) {
    if (a.id == id) return a.label;
  }
  return id;
}

PremiumQuota quota_of(const ImEngine& e, const std::string& token) {
  return e.seams.premium_quota ? e.seams.premium_quota(token) : fetch_premium_quota(token);
}
AccountStatus status_of(const ImEngine& e) {
  return e.seams.account_status ? e.seams.account_status() : refresh_account(std::nullopt, true);
}

// The quota of a row, or why there is none.
void fill_quota(AccountRow& row, const PremiumQuota& q) {
  if (q.source == "error") {
    row.error = q.message.value_or("quota unavailable");
  } else {
    row.remaining = q.remaining_percent;
    row.used = q.used_percent;
  }
}

AccountRow saved_account_row(const ImEngine& e, const SavedAccount& c, bool active, bool en) {
  AccountRow row;
  row.account = c;
  row.active = active;
  auto path = account_snapshot_path(trim_unicode(c.id));
  auto token = path ? read_auth_json_token(*path) : std::nullopt;
  if (!token) {
    row.error = en ? "snapshot missing token" : "快照无 token";
    return row;
  }
  fill_quota(row, quota_of(e, *token));
  return row;
}

}  // namespace

bool sender_is_account_admin(const Json& acl, const std::string& sender_id) {
  if (!acl.is_object()) return false;
  auto it = acl.find("adminFrom");
  if (it == acl.end()) return false;
  return sender_in_allow_from(Json{{"allowFrom", *it}}, sender_id);
}

void request_account_switch(ImEngine& e, const InboundMessage& m, const std::string& scope_key, const std::string& id) {
  const auto instance = find_engine_instance(e, m.instance_id);
  if (!instance || !sender_is_account_admin(instance->acl, m.sender_id)) {
    (void)send_reply(e, m, e.text("无权从聊天切换本机账号（需要在实例的 adminFrom 名单中）。",
                                  "Switching this machine's account from chat is not allowed for you (not on adminFrom)."));
    return;
  }
  PendingPick confirm;
  confirm.kind = PendingPick::Kind::ConfirmAccount;
  confirm.account_id = id;
  remember_pending_pick(e, scope_key, m, confirm);
  (void)send_reply(e, m, e.english() ? fmt::format("Switch this machine's account to **{}**? Reply `yes` to confirm, `0` to cancel.", account_label(id))
                                     : fmt::format("确认把本机账号切换到 **{}**？回复 `yes` 确认，`0` 取消。", account_label(id)));
}

std::string quota_line(const AccountStatus& status, std::string_view lang) {
  const bool en = lang == "en";
  const BillingSnapshot& b = status.billing;
  const std::string plan = b.subscriptionTier && !b.subscriptionTier->empty() ? *b.subscriptionTier : "-";
  if (!b.remainingPercent) {
    if (!b.available) {
      const std::string msg = b.message ? *b.message : (en ? "no data" : "无数据");
      return en ? fmt::format("Quota: unavailable ({})", msg) : fmt::format("额度：暂不可用（{}）", msg);
    }
    return en ? fmt::format("Quota loaded · plan {}", plan) : fmt::format("额度已加载 · 套餐 {}", plan);
  }
  const std::string rem = percent_text(*b.remainingPercent);
  if (!b.creditUsagePercent)
    return en ? fmt::format("Quota: **{} remaining** · plan {}", rem, plan) : fmt::format("额度：**剩余 {}** · 套餐 {}", rem, plan);
  const std::string used = percent_text(*b.creditUsagePercent);
  return en ? fmt::format("Quota: **{} remaining** · used {} · plan {}", rem, used, plan)
            : fmt::format("额度：**剩余 {}** · 已用 {} · 套餐 {}", rem, used, plan);
}

void switch_account_from_chat(ImEngine& e, const std::string& id, const InboundMessage& m) {
  auto profile = switch_account_profile(id);
  if (!profile) {
    (void)send_reply(e, m, e.english() ? fmt::format("Switch failed: {}", profile.error()) : fmt::format("切换失败：{}", profile.error()));
    return;
  }
  if (e.seams.recycle_agents) e.seams.recycle_agents("account_auth");
  if (e.seams.events) e.seams.events->emit("account://changed", Json{{"source", "remote_im"}});
  const std::string label = profile->email ? *profile->email : profile->displayName ? *profile->displayName : id;
  const AccountStatus status = status_of(e);
  const std::string quota = quota_line(status, e.reply_language);
  (void)send_reply(e, m, e.english() ? fmt::format("Switched to **{}**\n{}\nNext Remote IM / App turns use this account.", label, quota)
                                     : fmt::format("已切换到 **{}**\n{}\n后续 Remote IM / App 对话将使用此账号。", label, quota));
}

std::vector<AccountRow> collect_account_rows(const std::optional<std::string>& active_id,
                                             const std::vector<SavedAccount>& accounts, const ImEngine& e) {
  const bool en = e.english();
  if (!accounts.empty()) {
    std::vector<std::future<AccountRow>> rows;
    for (const auto& a : accounts) {
      const bool active = active_id && *active_id == a.id;
      // Every row has ended before this returns, so the engine may be shared by reference.
      rows.push_back(
          spawn_for_result("account-row", [&e, a, active, en] { return saved_account_row(e, a, active, en); }));
    }
    // All have ended before the first result is taken, so a row that throws leaves none running.
    for (auto& r : rows) r.wait();
    std::vector<AccountRow> out;
    for (auto& r : rows) out.push_back(r.get());
    return out;
  }
  const AccountProfile login = read_auth_json();
  if (!login.signedIn) return {};
  AccountRow row;
  row.active = true;
  row.account.id = "_current";
  row.account.label = login.email ? *login.email : login.displayName ? *login.displayName : "Current";
  row.account.email = login.email;
  row.account.displayName = login.displayName;
  auto token = read_auth_json_token(cli_auth_json_path());
  if (!token) {
    row.error = en ? "not signed in / no token" : "未登录或无 token";
    return {row};
  }
  fill_quota(row, quota_of(e, *token));
  const AccountStatus status = status_of(e);
  row.plan = status.billing.subscriptionTier;
  if (!row.remaining) {
    row.remaining = status.billing.remainingPercent;
    row.used = status.billing.creditUsagePercent;
  }
  return {row};
}

}  // namespace morvet
