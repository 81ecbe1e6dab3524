// The bridge's pure text handling: error classes, slash commands, card action payloads, Telegram menu
// pages, the help text and the compaction line.
#include <gtest/gtest.h>

#include "core/text_util.hpp"
#include "remote_im/card_action.hpp"
#include "remote_im/control_plane.hpp"
#include "remote_im/error_class.hpp"
#include "remote_im/slash.hpp"

namespace morvet {
namespace {

TEST(BridgeErrorClasses, OrderedSubstringTests) {
  struct Case {
    std::string text;
    std::string label;
  };
  for (const Case& c : std::vector<Case>{
           {"HTTP/1.1 429 Too Many Requests", "rate_limit"},
           {"RATE LIMIT reached", "rate_limit"},
           {"403 Forbidden: monthly quota exceeded", "rate_limit"},
           {"request timed out after 401 retries", "auth"},
           {"Unauthorized client", "auth"},
           {"no enabled channel with credentials", "config"},
           {"missing_credentials", "config"},
           {"missing bot token", "config"},
           {"missingtoken", "unknown"},
           {"bridge connectors exited unexpectedly", "crash"},
           {"PANIC in worker", "crash"},
           {"TIMEOUT", "network"},
           {"dnsmasq failed", "network"},
           {"bad settlsetting", "network"},
           {"", "unknown"},
           {" \t\n", "unknown"},
           {"something odd", "unknown"},
       }) {
    EXPECT_EQ(bridge_error_label(classify_bridge_error(c.text)), c.label) << c.text;
  }
}

TEST(SlashParser, Table) {
  using K = SlashCommand::Kind;
  struct Case {
    std::string text;
    std::optional<SlashCommand> want;
  };
  for (const Case& c : std::vector<Case>{
           {"hello", std::nullopt},
           {"", std::nullopt},
           {"   ", std::nullopt},
           {"2", std::nullopt},
           {" /status ", SlashCommand{K::Status, {}}},
           {"/", SlashCommand{K::Unknown, ""}},
           {"/@mybot", SlashCommand{K::Unknown, ""}},
           {"/ help", SlashCommand{K::Unknown, ""}},
           {"/START@bot", SlashCommand{K::Help, {}}},
           {"/Status extra words", SlashCommand{K::Status, {}}},
           {"/help@a@b", SlashCommand{K::Help, {}}},
           {"/p", SlashCommand{K::Project, {}}},
           {"/p    ", SlashCommand{K::Project, {}}},
           {"/p 2", SlashCommand{K::Project, "2"}},
           {"/P  My App  ", SlashCommand{K::Project, "My App"}},
           {"/compact\tkeep the API notes ", SlashCommand{K::Compact, "keep the API notes"}},
           {"/r\u30002", SlashCommand{K::Resume, "2"}},
           {"/help me", SlashCommand{K::Help, {}}},
           {"/stop now", SlashCommand{K::Stop, {}}},
           {"/cancel", SlashCommand{K::Stop, {}}},
           {"/switch 2", SlashCommand{K::Account, "2"}},
           {"/quota", SlashCommand{K::Account, {}}},
           {"/ctx", SlashCommand{K::Context, {}}},
           {"/reset", SlashCommand{K::New, {}}},
           {"/id", SlashCommand{K::Whoami, {}}},
           {"/stat", SlashCommand{K::Unknown, "stat"}},
           {"/projects", SlashCommand{K::Unknown, "projects"}},
           {"/\uff28\uff25\uff2c\uff30", SlashCommand{K::Unknown, "\uff28\uff25\uff2c\uff30"}},
           {"//x", SlashCommand{K::Unknown, "/x"}},
       }) {
    EXPECT_EQ(parse_slash(c.text), c.want) << c.text;
  }
  EXPECT_EQ(slash_command_log_text(SlashCommand{K::Project, "2"}), "Project { query: 2 }");
  EXPECT_EQ(slash_command_log_text(SlashCommand{K::Stop, {}}), "Stop");
}

TEST(CardActions, ParseTable) {
  using A = CardAction;
  struct Case {
    std::string text;
    std::optional<CardAction> want;
  };
  for (const Case& c : std::vector<Case>{
           {" cancel ", A::cancel()},
           {"Cancel", std::nullopt},
           {"CANCEL", std::nullopt},
           {"0", A::cancel()},
           {"00", std::nullopt},
           {"42", std::nullopt},
           {"", std::nullopt},
           {"project:", A::project("")},
           {"project: p1", A::project(" p1")},
           {"project:a:b", A::project("a:b")},
           {"session:s1", A::session("s1")},
           {"account:acc", A::account("acc")},
           {"page:session:2", A::page_of("session", 2)},
           {"page:session:+2", A::page_of("session", 2)},
           {"page:session:-1", std::nullopt},
           {"page:session:", std::nullopt},
           {"page:foo:2", std::nullopt},
           {"page:Session:2", std::nullopt},
           {"page:project:18446744073709551616", std::nullopt},
           {R"({"kind":"page","menu":"other","page":3})", A::page_of("other", 3)},
           {R"({"kind":"page","menu":"session","page":-1})", std::nullopt},
           {R"({"kind":"project","id":""})", A::project("")},
           {R"({"kind":"project","id":5})", std::nullopt},
           {R"({"kind":"project"})", std::nullopt},
           {R"({"id":"p1"})", std::nullopt},
           {R"({"kind":"cancel","id":"x","more":1})", A::cancel()},
           {R"(["cancel"])", A::cancel()},
           {R"(["project","p9"])", A::project("p9")},
           {R"({"value":{"kind":"session","id":"s2"}})", A::session("s2")},
           {R"({"value":"nothing","action":"cancel"})", A::cancel()},
           {R"({"value":"project:p3"})", A::project("p3")},
           {R"({"action":"page:account:1"})", A::page_of("account", 1)},
           {R"({"kind":"session:s7"})", A::session("s7")},
           {R"({"kind":"page:project:4"})", A::page_of("project", 4)},
           {"[1,2]", std::nullopt},
           {"true", std::nullopt},
           {R"("project:p1")", std::nullopt},
           {R"({"kind":"cancel"} x)", std::nullopt},
       }) {
    EXPECT_EQ(parse_card_action(c.text), c.want) << c.text;
  }
}

TEST(CardActions, WrittenFormsReadBack) {
  for (const CardAction& a : {CardAction::project("p\"1"), CardAction::session("s:1"), CardAction::account("a"),
                              CardAction::page_of("session", 7), CardAction::cancel()}) {
    EXPECT_EQ(parse_card_action(card_action_json(a)), a) << card_action_json(a);
    EXPECT_EQ(parse_card_action(card_action_callback_text(a)), a) << card_action_callback_text(a);
  }
  EXPECT_EQ(card_action_json(CardAction::page_of("session", 7)), R"({"kind":"page","menu":"session","page":7})");
  EXPECT_EQ(card_action_json(CardAction::project("p1")), R"({"kind":"project","id":"p1"})");
  EXPECT_EQ(card_action_json(CardAction::cancel()), R"({"kind":"cancel"})");
  EXPECT_EQ(card_action_callback_text(CardAction::page_of("project", 1)), "page:project:1");
}

std::vector<MenuItem> numbered_items(size_t n) {
  std::vector<MenuItem> items;
  for (size_t i = 0; i < n; ++i) items.push_back({std::to_string(i + 1) + ". s" + std::to_string(i), CardAction::session("s" + std::to_string(i))});
  return items;
}

std::vector<std::string> row_callbacks(const Json& row) {
  std::vector<std::string> out;
  for (const auto& b : row) out.push_back(b["callback_data"].get<std::string>());
  return out;
}

TEST(TelegramPages, PagingAndNavigation) {
  const auto items = numbered_items(45);
  struct Case {
    uint64_t page;
    size_t item_rows;
    std::vector<std::string> nav;
    std::string footer;
  };
  for (const Case& c : std::vector<Case>{{0, 20, {"page:session:1"}, "_Page 1 / 3_"},
                                         {1, 20, {"page:session:0", "page:session:2"}, "_Page 2 / 3_"},
                                         {2, 5, {"page:session:1"}, "_Page 3 / 3_"},
                                         {7, 5, {"page:session:1"}, "_Page 3 / 3_"}}) {
    Json page = telegram_menu_page("Sessions", items, "en", "session", c.page);
    const Json& rows = page["reply_markup"]["inline_keyboard"];
    ASSERT_EQ(rows.size(), c.item_rows + 2) << c.page;
    EXPECT_EQ(row_callbacks(rows[c.item_rows]), c.nav) << c.page;
    EXPECT_EQ(rows.back(), Json::array({Json{{"text", "Cancel"}, {"callback_data", "cancel"}}}));
    EXPECT_TRUE(ends_with(page["text"].get<std::string>(), c.footer)) << page["text"];
  }
  Json second = telegram_menu_page("Sessions", items, "en", "session", 1);
  EXPECT_EQ(second["reply_markup"]["inline_keyboard"][0][0]["text"], "21. s20") << "numbers of the whole list";
  EXPECT_EQ(second["reply_markup"]["inline_keyboard"][20][0]["text"], "\u2190 Previous");
}

TEST(TelegramPages, SinglePagesLimitsAndChinese) {
  Json twenty = telegram_menu_page("b", numbered_items(20), "en", "project", 0);
  EXPECT_EQ(twenty["reply_markup"]["inline_keyboard"].size(), 21u) << "no navigation row";
  EXPECT_EQ(twenty["text"], "b\n\n_Page 1 / 1_");
  Json empty = telegram_menu_page("b", {}, "en", "project", 0);
  EXPECT_EQ(empty["reply_markup"]["inline_keyboard"].size(), 1u);

  std::vector<MenuItem> items{{std::string(60, 'x'), CardAction::project("a")},
                              {std::string(52, 'y'), CardAction::project("b")},
                              {"long", CardAction::project(std::string(57, 'z'))},  // 65-byte callback
                              {"short", CardAction::project("c")}};
  const Json limited = telegram_menu_page("b", items, "en", "project", 0);
  const Json& rows = limited["reply_markup"]["inline_keyboard"];
  ASSERT_EQ(rows.size(), 4u) << "the long callback has no button";
  EXPECT_EQ(rows[0][0]["text"], std::string(52, 'x') + "\u2026");
  EXPECT_EQ(rows[1][0]["text"], std::string(52, 'y'));
  EXPECT_EQ(rows[2][0]["callback_data"], "project:c");

  auto many = numbered_items(21);
  many[0].action = CardAction::session(std::string(60, 'q'));
  EXPECT_EQ(telegram_menu_page("b", many, "en", "session", 0)["reply_markup"]["inline_keyboard"].size(), 19u + 2u)
      << "the gap is not filled from the next page";

  std::string body(4000, 'b');
  std::string text = telegram_menu_page(body, {}, "en", "project", 0)["text"];
  EXPECT_EQ(utf8_char_count(text), 3501u);
  EXPECT_TRUE(ends_with(text, "b\u2026"));

  Json zh = telegram_menu_page("b", numbered_items(45), "zh", "project", 1);
  const Json& zrows = zh["reply_markup"]["inline_keyboard"];
  EXPECT_EQ(zrows[20][0]["text"], "\u2190 \u4e0a\u4e00\u9875");
  EXPECT_EQ(zrows[20][1]["text"], "\u4e0b\u4e00\u9875 \u2192");
  EXPECT_EQ(zrows[21][0]["text"], "\u53d6\u6d88");
  EXPECT_TRUE(ends_with(zh["text"].get<std::string>(), "_\u7b2c 2 / 3 \u9875_"));
}

TEST(ControlPlaneTexts, HelpAndCompactLine) {
  const std::string en = help_text("en");
  auto lines = text_lines(en);
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_TRUE(lines[0].starts_with("**Zivo Remote IM** \u2014 local Morvet via IM ("));
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[3], "- `/start` \u00b7 `/help` \u2014 this message");
  EXPECT_EQ(lines[16], "- `0` \u2014 cancel number-pick mode");
  EXPECT_FALSE(en.ends_with("\n"));
  for (const char* lang : {"zh", "EN", ""}) {
    const std::string text = help_text(lang);  // the lines are views of it
    auto zh = text_lines(text);
    ASSERT_EQ(zh.size(), 17u) << lang;
    EXPECT_TRUE(zh[0].ends_with("\u5185\u7f6e\uff09")) << lang;
    EXPECT_EQ(zh[16], "- `0` \u2014 \u53d6\u6d88\u5e8f\u53f7\u9009\u62e9");
  }

  EXPECT_EQ(compact_delta_line(120000, 45000), "\n- context: 120,000 \u2192 45,000 tokens");
  EXPECT_EQ(compact_delta_line(999, std::nullopt), "\n- before: 999 tokens");
  EXPECT_EQ(compact_delta_line(std::nullopt, 1000), "\n- after: 1,000 tokens");
  EXPECT_EQ(compact_delta_line(std::nullopt, std::nullopt), "");
  for (auto [n, text] : std::vector<std::pair<uint64_t, std::string>>{
           {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {UINT64_MAX, "18,446,744,073,709,551,615"}}) {
    EXPECT_EQ(format_thousands(n), text);
  }
}

}  // namespace
}  // namespace morvet
