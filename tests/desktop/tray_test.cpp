// The tray menu, its usage line, and what tray and application menu items do.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "stores/ui_locale.hpp"
#include "stores/projects.hpp"
#include "stores/sessions_index.hpp"
#include "stores/settings.hpp"
#include "core/time_format.hpp"
#include "desktop/menus.hpp"
#include "shell/fixture.hpp"
#include "desktop/tray.hpp"

namespace morvet {
namespace {

using platform::MenuItem;

// Builds the tray menu from sessions, projects and settings saved in a temporary home, then passes
// menu ids to the handlers and watches the shell's windows and events. build_tray_menu() takes no
// arguments and reads the stores, so a test writes its data first and builds or refreshes
// afterwards. The usage line comes from a billing cache file in the same home. The handler tests
// create the main window first, because that is the window the menu actions show or address.
class TrayTest : public test::ShellTest {
 protected:
  void write_sessions(int n, std::vector<int> pinned, std::vector<int> archived = {}) {
    std::vector<SessionMeta> records;
    for (int i = 0; i < n; ++i) {
      SessionMeta m;
      m.id = fmt::format("s{}", i);
      // Session 1 is the one that belongs to a project, and session 2 gets a blank title, so one
      // data set covers both label rules.
      if (i == 1) m.projectId = "p1";
      m.title = i == 2 ? std::string("   ") : fmt::format("Chat {}", i);
      // Higher numbers are newer: s0 is dated 2026-01-01 and s11 2026-01-12. The day is i + 1, so
      // n has to stay within the 31 days of January.
      m.updatedAt = *parse_rfc3339(fmt::format("2026-01-{:02}T10:00:00Z", i + 1));
      m.createdAt = m.updatedAt;
      m.archived = std::find(archived.begin(), archived.end(), i) != archived.end();
      m.pinned = std::find(pinned.begin(), pinned.end(), i) != pinned.end();
      records.push_back(std::move(m));
    }
    // Written out of order: the loader sorts pinned first, then by updatedAt, newest first.
    ASSERT_TRUE(save_sessions_index(records));
    Project web;
    web.id = "p1";
    web.name = "web";
    web.path = (home_.root() / "web").string();
    ASSERT_TRUE(save_projects({web}));
  }
};

// Flattens one menu level so its order can be compared as a list. Separators become "-" and
// submenus are not entered, so children need a call of their own.
std::vector<std::string> ids(const std::vector<MenuItem>& menu) {
  std::vector<std::string> out;
  for (const auto& m : menu) out.push_back(m.kind == MenuItem::Kind::Separator ? "-" : m.id);
  return out;
}

TEST_F(TrayTest, TwelveSessionsShowEightPinnedFirst) {
  // Pinned s5 and s3 come first, newest first, and the six newest others, s11 down to s6, fill the
  // list to eight. s4, s2, s1 and s0 are left out.
  write_sessions(12, {3, 5});
  auto menu = build_tray_menu();
  ASSERT_TRUE(menu);
  EXPECT_EQ(ids(*menu), (std::vector<std::string>{"recent_header", "session:s5", "session:s3", "session:s11",
                                                  "session:s10", "session:s9", "session:s8", "session:s7",
                                                  "session:s6", "-", "more", "usage", "-", "new_chat", "open_app",
                                                  "-", "quit"}));
  EXPECT_FALSE((*menu)[0].enabled);
  EXPECT_EQ((*menu)[0].text, "Recent");
  EXPECT_EQ((*menu)[1].text, "Chat 5");
  // Index 10 follows from the layout: the header is 0, the sessions are 1 to 8, the separator is
  // 9, and the usage line comes after this entry at 11.
  EXPECT_EQ(ids((*menu)[10].children), (std::vector<std::string>{"more_settings", "more_doctor", "more_account"}));
  // No billing cache was written, so the line shows a dash instead of a percentage.
  EXPECT_EQ((*menu)[11].text, "Usage  ·  —");
  EXPECT_FALSE((*menu)[11].enabled);
  EXPECT_EQ((*menu).back().text, "Quit Morvet");
}

TEST_F(TrayTest, LabelsUntitledProjectsAndArchived) {
  write_sessions(3, {}, {0});
  auto menu = build_tray_menu();
  ASSERT_TRUE(menu);
  // s0 is archived and s1 is older, so s2 leads the list.
  EXPECT_EQ((*menu)[1].id, "session:s2");
  EXPECT_EQ((*menu)[1].text, "Untitled");
  EXPECT_EQ((*menu)[2].text, "Chat 1  ·  web");
  EXPECT_EQ((*menu)[3].kind, MenuItem::Kind::Separator) << "the archived session is not shown";
}

TEST_F(TrayTest, EmptyIndexAndLanguages) {
  ASSERT_TRUE(update_settings([](AppSettings& s) {
    // Spaces, upper case and an underscore together show that the stored locale is normalised
    // before a language is chosen.
    s.locale = " ZH_TW ";
    return Status{};
  }));
  auto menu = build_tray_menu();
  ASSERT_TRUE(menu);
  EXPECT_EQ((*menu)[1].id, "recent_empty");
  EXPECT_EQ((*menu)[1].text, "尚無最近對話");
  EXPECT_FALSE((*menu)[1].enabled);
  EXPECT_EQ(app_menu_items(resolve_ui_locale())[1].children[0].text, "關閉");
  // This title stays English although the close item above is translated.
  EXPECT_EQ(app_menu_items(resolve_ui_locale())[4].text, "Window");
}

TEST_F(TrayTest, QuotaLine) {
  test::ScopedEnv tz("TZ", "Asia/Shanghai");
  // Makes the C library take up the changed TZ, so that 08:00 UTC prints as 16:00 local time.
  tzset();
  struct Case {
    std::string cache;
    std::string want;
  };
  // Remaining values are rounded but not capped: 37.6 gives 38 and 150 stays 150. Used values are
  // subtracted from 100 with a floor of 0, so 25 gives 75 and 120 gives 0. A string is skipped in
  // favour of the next key, but an explicit null gives the dash even with remaining_percent beside
  // it. An unusable reset time drops only the time, while a reset time without a percentage shows
  // nothing.
  const std::vector<Case> cases = {
      {R"({"remainingPercent":37.6,"resetsAt":"2026-01-05T08:00:00Z"})", "Usage  ·  38% left  ·  01-05 16:00"},
      {R"({"remainingPercent":37.6,"resetsAt":"2026-01-05T09:00:00+01:00"})", "Usage  ·  38% left  ·  01-05 16:00"},
      {R"({"creditUsagePercent":120})", "Usage  ·  0% left"},
      {R"({"used_percent":25})", "Usage  ·  75% left"},
      {R"({"remainingPercent":150})", "Usage  ·  150% left"},
      {R"({"remainingPercent":"x","usedPercent":10})", "Usage  ·  90% left"},
      {R"({"remainingPercent":null,"remaining_percent":50})", "Usage  ·  —"},
      {R"({"remainingPercent":50,"resetsAt":"soon"})", "Usage  ·  50% left"},
      {R"({"remainingPercent":50,"resetsAt":12})", "Usage  ·  50% left"},
      {R"({"resetsAt":"2026-01-05T08:00:00Z"})", "Usage  ·  —"},
      {"not json", "Usage  ·  —"},
  };
  for (const auto& c : cases) {
    test::write_file(app_home_dir() / "account_billing_cache.json", c.cache);
    EXPECT_EQ(build_quota_line(tray_labels(UiLocale::En)), c.want) << c.cache;
  }
  // A missing cache file reads the same as one that is not JSON.
  std::filesystem::remove(app_home_dir() / "account_billing_cache.json");
  EXPECT_EQ(build_quota_line(tray_labels(UiLocale::En)), "Usage  ·  —");
  // 2.4 rounds to 2 and both {pct} marks are filled. Without a time, {time} stays in the text as
  // it is.
  EXPECT_EQ(fill_quota_template("{pct}/{pct} {time}", std::nullopt, 2.4), "2/2 {time}");
}

TEST_F(TrayTest, MenuIdsMapToEvents) {
  create_main(false);
  struct Case {
    std::string id;
    std::string event;
    Json payload;
  };
  // The payload kind matters: opening settings without a section sends an empty object, while a
  // new chat sends null. A repeated "session:" prefix is stripped completely, so
  // "session:session:x" opens x.
  const std::vector<Case> cases = {
      {"new_chat", "tray://new-chat", nullptr},
      {"more_settings", "tray://open-settings", Json::object()},
      {"more_account", "tray://open-settings", Json{{"section", "account"}}},
      {"more_doctor", "tray://open-doctor", nullptr},
      {"session:abc", "tray://open-session", Json{{"sessionId", "abc"}}},
      {"session:session:x", "tray://open-session", Json{{"sessionId", "x"}}},
  };
  for (const auto& c : cases) {
    // Hides the dock icon and the window again before each id, so that finding them visible
    // afterwards is the work of that id and not of the previous one.
    shell_->set_dock_visible(false);
    (void)shell_->hide_window("main");
    events_.clear();
    handle_menu_event(app_, c.id);
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u) << c.id;
    EXPECT_EQ(ev[0].name, c.event);
    EXPECT_EQ(ev[0].payload, c.payload) << c.id;
    EXPECT_TRUE(shell_->window("main")->visible) << c.id;
    EXPECT_TRUE(shell_->dock_visible());
  }
  events_.clear();
  // The header, the empty note and the usage line only display text, and an unknown id is ignored
  // in the same way.
  for (auto id : {"recent_header", "recent_empty", "usage", "other"}) handle_menu_event(app_, id);
  EXPECT_TRUE(events().empty());
  // Opening the app shows and focuses the window without telling the frontend anything.
  handle_menu_event(app_, "open_app");
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(shell_->window("main")->focused);
}

TEST_F(TrayTest, CloseItemTargetsTheFocusedWindow) {
  create_main();
  platform::WindowConfig s;
  s.label = "session-1";
  ASSERT_TRUE(shell_->create_window(s));
  ASSERT_TRUE(shell_->focus_window("session-1"));
  // A focused session window is closed directly, with no event. For main the handler emits an
  // event instead and leaves the window open.
  on_app_menu_event(app_, "close-tab-or-window");
  EXPECT_FALSE(shell_->has_window("session-1"));
  EXPECT_TRUE(events().empty());
  on_app_menu_event(app_, "close-tab-or-window-window");  // nothing focused now: the target is main
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].name, "app://close-tab-or-window");
  EXPECT_TRUE(shell_->has_window("main"));
  // The two ids used above are accepted as whole words, not by prefix: one extra letter and the
  // event count stays at 1.
  on_app_menu_event(app_, "close-tab-or-windowx");
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(TrayTest, TrayIconAndBusyCount) {
  create_main();
  ASSERT_TRUE(create_tray_icon(app_));
  auto tray = shell_->tray(kTrayId);
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Morvet");
  EXPECT_TRUE(tray->icon_as_template);
  EXPECT_EQ(tray->image_width, 32);
  write_sessions(1, {});
  // The menu was first built before the session was saved, so the new entry appears only after a
  // refresh.
  ASSERT_TRUE(refresh_tray_menu(*app_));
  EXPECT_EQ(shell_->tray(kTrayId)->menu[1].id, "session:s0");
  auto bad = decode_tray_icon("not a png");
  ASSERT_FALSE(bad);
  // rfind with position 0 tests for a prefix, which leaves the decoder's own text after it open.
  EXPECT_EQ(bad.error().rfind("tray icon decode: ", 0), 0u);

  tray_set_busy_count(*app_, 3);
  EXPECT_EQ(shell_->window("main")->badge_count, std::optional<int64_t>(3));
  EXPECT_EQ(shell_->window("main")->badge_label, std::optional<std::string>("3"));
  // Zero clears both the count and the label rather than showing a "0" badge.
  tray_set_busy_count(*app_, 0);
  EXPECT_FALSE(shell_->window("main")->badge_count.has_value());
  EXPECT_FALSE(shell_->window("main")->badge_label.has_value());
  shell_->destroy_window("main");
  tray_set_busy_count(*app_, 2);  // no window: nothing happens
}

}  // namespace
}  // namespace morvet
