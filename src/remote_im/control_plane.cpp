// Telegram menu pages, the help text and the compaction size line.
#include "remote_im/control_plane.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/text_util.hpp"

namespace morvet {

namespace {
Json telegram_button(std::string text, std::string callback) {
  return Json{{"text", std::move(text)}, {"callback_data", std::move(callback)}};
}
}  // namespace

std::string truncate_chars(std::string_view text, size_t n) {
  if (utf8_char_count(text) <= n) return std::string(text);
  return utf8_first_chars(text, n) + "\u2026";
}

Json telegram_menu_page(std::string_view body, const std::vector<MenuItem>& items, std::string_view reply_language,
                        std::string_view menu_kind, uint64_t page) {
  const bool en = reply_language == "en";
  const uint64_t pages = (std::max<uint64_t>(items.size(), 1) + kTelegramPageSize - 1) / kTelegramPageSize;
  const uint64_t p = std::min(page, pages - 1);
  Json rows = Json::array();
  const size_t first = static_cast<size_t>(p * kTelegramPageSize);
  for (size_t i = first; i < items.size() && i < first + kTelegramPageSize; ++i) {
    std::string cb = card_action_callback_text(items[i].action);
    // Telegram refuses longer callback data; the entry keeps its place so the numbering holds.
    if (cb.size() > kTelegramCallbackMaxBytes) continue;
    rows.push_back(Json::array({telegram_button(truncate_chars(items[i].label, kTelegramLabelMaxChars), std::move(cb))}));
  }
  if (pages > 1) {
    Json nav = Json::array();
    if (p > 0) {
      nav.push_back(telegram_button(en ? "\u2190 Previous" : "\u2190 \u4e0a\u4e00\u9875",
                                    card_action_callback_text(CardAction::page_of(std::string(menu_kind), p - 1))));
    }
    if (p + 1 < pages) {
      nav.push_back(telegram_button(en ? "Next \u2192" : "\u4e0b\u4e00\u9875 \u2192",
                                    card_action_callback_text(CardAction::page_of(std::string(menu_kind), p + 1))));
    }
    if (!nav.empty()) rows.push_back(std::move(nav));
  }
  rows.push_back(Json::array({telegram_button(en ? "Cancel" : "\u53d6\u6d88", "cancel")}));
  std::string footer = en ? fmt::format("Page {} / {}", p + 1, pages) : fmt::format("\u7b2c {} / {} \u9875", p + 1, pages);
  std::string text = truncate_chars(fmt::format("{}\n\n_{}_", body, footer), kTelegramTextMaxChars);
  return Json{{"text", std::move(text)}, {"reply_markup", Json{{"inline_keyboard", std::move(rows)}}}};
}

std::string help_text(std::string_view reply_language) {
  static const std::vector<std::string> kEnglish{
      "**Zivo Remote IM** \u2014 local Morvet via IM (built-in bridge)",
      "",
      "Commands (Telegram: type `/` for the native menu):",
      "- `/start` \u00b7 `/help` \u2014 this message",
      "- `/p` \u00b7 `/project` \u2014 list / bind a trusted project",
      "- `/p <name|n>` \u2014 bind by name or number",
      "- `/r` \u00b7 `/resume` \u2014 list / resume a prior session",
      "- `/r <n>` \u2014 resume by number",
      "- `/new` \u2014 fresh session (keep project)",
      "- `/account` \u00b7 `/quota` \u2014 list accounts & remaining Morvet quota",
      "- `/account <n|label>` \u00b7 `/switch <n>` \u2014 switch Morvet account",
      "- `/whoami` \u2014 show your sender id",
      "- `/status` \u2014 snapshot",
      "- `/context` \u2014 current context usage (agent-reported or clearly marked estimate)",
      "- `/compact [note]` \u2014 compact the current session context",
      "- `/stop` \u2014 cancel in-flight turn",
      "- `0` \u2014 cancel number-pick mode",
  };
  static const std::vector<std::string> kChinese{
      "**Zivo Remote IM** \u2014 本地 Morvet 远程 IM 桥（进程内置）",
      "",
      "命令（Telegram 输入 `/` 可唤起原生命令菜单）：",
      "- `/start` \u00b7 `/help` \u2014 显示帮助",
      "- `/p` \u00b7 `/project` \u2014 列出 / 绑定已信任项目",
      "- `/p <名|序号>` \u2014 按名称或序号绑定",
      "- `/r` \u00b7 `/resume` \u2014 列出 / 恢复历史会话",
      "- `/r <序号>` \u2014 按序号恢复",
      "- `/new` \u2014 保持项目，开启新会话",
      "- `/account` \u00b7 `/quota` \u2014 查看已保存账号与剩余额度",
      "- `/account <序号|标签>` \u00b7 `/switch <序号>` \u2014 切换 Morvet 账号",
      "- `/whoami` \u2014 查看发送者 id",
      "- `/status` \u2014 状态快照",
      "- `/context` \u2014 当前会话上下文用量（上报值或明确标注的估算值）",
      "- `/compact [备注]` \u2014 压缩当前会话上下文",
      "- `/stop` \u2014 中断当前任务",
      "- `0` \u2014 取消序号选择",
  };
  return join_lines(reply_language == "en" ? kEnglish : kChinese);
}

std::string compact_delta_line(std::optional<uint64_t> before, std::optional<uint64_t> after) {
  if (before && after) {
    return fmt::format("\n- context: {} \u2192 {} tokens", format_thousands(*before), format_thousands(*after));
  }
  if (before) return fmt::format("\n- before: {} tokens", format_thousands(*before));
  if (after) return fmt::format("\n- after: {} tokens", format_thousands(*after));
  return {};
}

std::string format_thousands(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

}  // namespace morvet
