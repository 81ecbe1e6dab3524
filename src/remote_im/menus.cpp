// Builders of the project, session and account menus.
#include "remote_im/menus.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/text_util.hpp"
#include "remote_im/card_action.hpp"
#include "remote_im/control_plane.hpp"

namespace morvet {

namespace {

// Turns lists of projects, sessions and accounts into chat menus, as numbered text or as button
// layouts for Feishu, DingTalk and Telegram. The Feishu and DingTalk builders first reduce their
// rows to labels with actions and then wrap them in the platform's card; the Telegram ones pass
// all their items to telegram_menu_page along with the wanted page. Numbers are list positions
// counted from 1 in every form, so a number means the same row in text and on buttons as long as
// the caller passes the same list. Nothing is stored or sent here.
bool is_en(std::string_view lang) { return lang == "en"; }
// The match is exact: "en" gives English, and anything else, such as "en-US" or an empty string,
// gives Chinese.
std::string pick_text(std::string_view lang, std::string_view zh, std::string_view en) {
  return std::string(is_en(lang) ? en : zh);
}

// One button before it takes a platform's form: the label shown and the action a press sends back.
struct CardEntry {
  std::string label;
  CardAction action;
};

// The title is sent as lark_md, so its markup is rendered, while the header and button labels are
// plain_text and show a name's asterisks as they are. Without entries the card still has its
// cancel button.
Json feishu_card(std::string_view header, std::string_view title, const std::vector<CardEntry>& entries,
                 std::string_view lang) {
  Json actions = Json::array();
  for (const auto& e : entries) {
    actions.push_back(Json{{"tag", "button"},
                           {"text", {{"tag", "plain_text"}, {"content", e.label}}},
                           {"type", "primary"},
                           {"value", {{"action", card_action_callback_text(e.action)}}}});
  }
  // Cancel sends the bare word "cancel" instead of an encoded action, so whatever reads the
  // presses has to accept that word as well.
  actions.push_back(Json{{"tag", "button"},
                         {"text", {{"tag", "plain_text"}, {"content", pick_text(lang, "取消", "Cancel")}}},
                         {"type", "default"},
                         {"value", {{"action", "cancel"}}}});
  return Json{{"config", {{"wide_screen_mode", true}}},
              {"header", {{"title", {{"tag", "plain_text"}, {"content", header}}}}},
              {"elements", Json::array({Json{{"tag", "div"}, {"text", {{"tag", "lark_md"}, {"content", title}}}},
                                        Json{{"tag", "action"}, {"actions", actions}}})}};
}

// Differs from the Feishu card in how a press is encoded: the whole action travels as JSON text in
// actionId, and cancel is an ordinary action encoded the same way as the rest.
Json dingtalk_card(std::string_view header, std::string_view title, const std::vector<CardEntry>& entries,
                   std::string_view lang) {
  Json actions = Json::array();
  for (const auto& e : entries) {
    actions.push_back(
        Json{{"title", e.label}, {"actionType", "action"}, {"actionId", card_action_json(e.action)}, {"status", "normal"}});
  }
  actions.push_back(Json{{"title", pick_text(lang, "取消", "Cancel")},
                         {"actionType", "action"},
                         {"actionId", card_action_json(CardAction::cancel())},
                         {"status", "normal"}});
  return Json{{"config", {{"autoLayout", true}}},
              {"header", {{"title", {{"type", "text"}, {"text", header}}}}},
              {"contents", Json::array({Json{{"type", "markdown"}, {"text", title}},
                                        Json{{"type", "action"}, {"actions", actions}}})}};
}

// The number is only for the reader. The action carries the project's id, so a press still names
// the right project if the list has changed order since the card was sent.
std::vector<CardEntry> project_entries(const std::vector<TrustedProject>& projects) {
  std::vector<CardEntry> out;
  for (size_t i = 0; i < projects.size(); ++i)
    out.push_back({fmt::format("{}. {}", i + 1, projects[i].name), CardAction::project(projects[i].id)});
  return out;
}

// Stops after kCardSessionEntries rows, so later sessions appear in the text and Telegram menus
// but not on a card. Titles are cut by characters and not bytes, which keeps Chinese text from
// being split inside a character.
std::vector<CardEntry> session_entries(const std::vector<SessionListEntry>& sessions, size_t title_chars) {
  std::vector<CardEntry> out;
  for (size_t i = 0; i < sessions.size() && i < kCardSessionEntries; ++i)
    out.push_back({fmt::format("{}. {}", i + 1, utf8_first_chars(sessions[i].title, title_chars)),
                   CardAction::session(sessions[i].id)});
  return out;
}

// Takes a value already in percent, not a fraction: 37.6 gives 38%, and 0.5 gives 0%. In the
// default rounding mode halves go to the even neighbour, so 42.5 gives 42% and 43.5 gives 44%.
std::string percent(double v) { return fmt::format("{:.0f}%", std::nearbyint(v)); }

}  // namespace

std::string project_menu_text(const std::vector<TrustedProject>& projects, std::string_view lang) {
  // An empty list returns a hint on what to do next, without the cancel line, since there is
  // nothing to choose.
  if (projects.empty())
    return pick_text(lang, "没有已信任项目。请先在 Morvet GUI 中信任项目目录。", "No trusted projects. Trust a folder in Morvet GUI first.");
  std::vector<std::string> lines{pick_text(lang, "**已信任项目** — 回复序号或名称：", "**Trusted projects** — reply with number or name:")};
  for (size_t i = 0; i < projects.size(); ++i) lines.push_back(fmt::format("{}. {}", i + 1, projects[i].name));
  lines.push_back(pick_text(lang, "0 — 取消", "0 — cancel"));
  return join_lines(lines);
}

Json project_menu_feishu_card(const std::vector<TrustedProject>& projects, std::string_view lang) {
  return feishu_card("Zivo Remote IM · /p", pick_text(lang, "选择已信任项目", "Select trusted project"),
                     project_entries(projects), lang);
}

Json project_menu_dingtalk_card(const std::vector<TrustedProject>& projects, std::string_view lang) {
  return dingtalk_card("Zivo · /p", pick_text(lang, "选择已信任项目", "Select trusted project"), project_entries(projects), lang);
}

Json project_menu_telegram(const std::vector<TrustedProject>& projects, std::string_view lang, uint64_t page) {
  // The whole list is numbered before it is split into pages, so numbers run on from one page to
  // the next and a number typed by hand does not depend on the page shown.
  std::vector<MenuItem> items;
  for (size_t i = 0; i < projects.size(); ++i)
    items.push_back({fmt::format("{}. {}", i + 1, projects[i].name), CardAction::project(projects[i].id)});
  return telegram_menu_page(pick_text(lang, "**已信任项目**\n点击下方按钮选择，也可发送 `/p <名称>`。",
                                      "**Trusted projects**\nChoose below, or send `/p <name>`."),
                            items, lang, "project", page);
}

std::string session_menu_text(const std::vector<SessionListEntry>& sessions, std::string_view lang) {
  if (sessions.empty())
    return pick_text(lang, "该项目下没有可恢复会话。直接发送消息将开启新会话。",
                     "No sessions in this project. Send a message to start a new one.");
  std::vector<std::string> lines{pick_text(lang, "**会话** — 回复序号：", "**Sessions** — reply with number:")};
  // Every session is listed here with its full title, so a number can be higher than any on the
  // cards. The reply has to be resolved against the list in this same order.
  for (size_t i = 0; i < sessions.size(); ++i) {
    const auto& s = sessions[i];
    // Shows the agent's own session id when there is one, trimmed, and falls back to the stored id
    // when it is absent or only blanks.
    std::string ref = s.id;
    if (s.agentSessionId && !trim_unicode(*s.agentSessionId).empty()) ref = std::string(trim_unicode(*s.agentSessionId));
    // The separator belongs to the suffix, so a session without an update time does not end in a
    // stray dot.
    const std::string suffix = s.updatedAt.empty() ? "" : " · " + s.updatedAt;
    lines.push_back(fmt::format("{}. {} · `{}`{}", i + 1, s.title, ref, suffix));
  }
  lines.push_back(pick_text(lang, "0 — 取消", "0 — cancel"));
  return join_lines(lines);
}

Json session_menu_feishu_card(const std::vector<SessionListEntry>& sessions, std::string_view lang) {
  return feishu_card("Zivo Remote IM · /r", pick_text(lang, "恢复会话", "Resume a session"), session_entries(sessions, 40), lang);
}

Json session_menu_dingtalk_card(const std::vector<SessionListEntry>& sessions, std::string_view lang) {
  return dingtalk_card("Zivo · /r", pick_text(lang, "恢复会话", "Resume a session"), session_entries(sessions, 36), lang);
}

Json session_menu_telegram(const std::vector<SessionListEntry>& sessions, std::string_view lang, uint64_t page) {
  // Unlike the cards, this takes all sessions with uncut titles and leaves the division into pages
  // to telegram_menu_page.
  std::vector<MenuItem> items;
  for (size_t i = 0; i < sessions.size(); ++i)
    items.push_back({fmt::format("{}. {}", i + 1, sessions[i].title), CardAction::session(sessions[i].id)});
  return telegram_menu_page(pick_text(lang, "**会话**\n点击下方按钮恢复，也可发送 `/r <序号>`。",
                                      "**Sessions**\nChoose a session to resume, or send `/r <number>`."),
                            items, lang, "session", page);
}

// Each row is built from a name, a quota and an optional plan. An active account labelled Work
// with 42.4 remaining, 57.6 used and plan Pro reads "1. ★ Work — remaining 42% · used 58% · Pro",
// with the remaining figure in bold.
std::string account_menu_text(const std::vector<AccountRow>& rows, std::string_view lang) {
  if (rows.empty())
    return pick_text(lang,
                     "当前未登录，且没有已保存的多账号快照。\n请先在 Morvet GUI「设置 → 账号」登录，并用「添加账号」保存快照后再切换。",
                     "No Morvet account signed in, and no saved multi-account snapshots.\nSign in in Morvet GUI → "
                     "Settings → Account, then use **Add account** to save snapshots for switching.");
  std::vector<std::string> lines{pick_text(lang, "**Morvet 账号与 Morvet 额度**", "**Morvet accounts & Morvet quota**"), ""};
  for (size_t i = 0; i < rows.size(); ++i) {
    const AccountRow& r = rows[i];
    const std::string label(trim_unicode(r.account.label));
    std::string name = label;
    // The email is added only when it differs from the trimmed label, so an account labelled with
    // its own email does not show it twice.
    if (r.account.email && !r.account.email->empty() && *r.account.email != label) name = label + " · " + *r.account.email;
    std::string quota;
    // A known remaining figure wins over an error, and the error over the unknown text. The used
    // figure is shown only beside a remaining one; alone it is left out.
    if (r.remaining) {
      quota = is_en(lang) ? "remaining **" + percent(*r.remaining) + "**" : "剩余 **" + percent(*r.remaining) + "**";
      if (r.used) quota += (is_en(lang) ? " · used " : " · 已用 ") + percent(*r.used);
    } else if (r.error) {
      quota = *r.error;
    } else {
      quota = pick_text(lang, "额度未知", "quota unknown");
    }
    const std::string plan = r.plan && !r.plan->empty() ? " · " + *r.plan : "";
    lines.push_back(fmt::format("{}. {}{} — {}{}", i + 1, r.active ? "★ " : "", name, quota, plan));
  }
  lines.push_back("");
  // A single row with the id "_current" is the present login without a saved snapshot, so there is
  // nothing to switch to and the closing line explains how to add accounts. With two or more rows
  // the usual prompt appears, whatever their ids.
  if (rows.size() == 1 && rows[0].account.id == "_current")
    lines.push_back(pick_text(lang,
                              "当前仅显示 CLI 登录账号（尚无多账号快照）。\n在 Morvet GUI「设置 → 账号」添加账号后，可用 `/account 序号` 切换。",
                              "Only the current CLI session is shown (no multi-account snapshots).\nAdd more accounts in "
                              "Morvet GUI → Settings → Account to enable `/account n` switching."));
  else
    lines.push_back(pick_text(lang, "回复序号切换 · `0` 取消 · 或 `/account <序号>`",
                              "Reply with a number to switch · `0` cancel · or `/account <n>`"));
  return join_lines(lines);
}

Json account_menu_telegram(const std::string& text, const std::vector<SavedAccount>& accounts, std::string_view lang,
                           uint64_t page) {
  std::vector<MenuItem> items;
  for (size_t i = 0; i < accounts.size(); ++i)
    items.push_back({fmt::format("{}. {}", i + 1, accounts[i].label), CardAction::account(accounts[i].id)});
  return telegram_menu_page(text, items, lang, "account", page);
}

}  // namespace morvet
