// The interface language from the setting and, for "system", from LC_ALL, LC_MESSAGES and LANG.
#include <gtest/gtest.h>

#include "stores/ui_locale.hpp"
#include "core/locale.hpp"
#include "stores/settings.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::HomeTest;
using test::ScopedEnv;

// LANG is set to a Chinese locale so that a setting which wrongly fell through to the environment
// would show: "fr" must give En, not ZhTw. Only the "SYSTEM" row may read LANG, which also shows
// that letter case is ignored for that word.
TEST(UiLocale, ExplicitSettings) {
  ScopedEnv lang("LANG", "zh_TW.UTF-8");
  struct Case {
    const char* setting;
    UiLocale want;
  } cases[] = {
      {" ZH_TW ", UiLocale::ZhTw}, {"zh-Hant", UiLocale::ZhTw}, {"zh_hant", UiLocale::ZhTw},
      {"zh", UiLocale::ZhCn},      {"ZH-CN", UiLocale::ZhCn},   {"zh_hans", UiLocale::ZhCn},
      {"zh-HK", UiLocale::En},     {"", UiLocale::En},          {"en-GB", UiLocale::En},
      {"fr", UiLocale::En},        {"SYSTEM", UiLocale::ZhTw},
  };
  for (const auto& c : cases) EXPECT_EQ(ui_locale_for_setting(c.setting), c.want) << c.setting;
}

TEST(UiLocale, SystemReadsTheEnvironment) {
  using V = std::optional<std::string>;
  // std::nullopt means unset, which differs from "": the empty LC_ALL in the first row ends the
  // search and gives En, although LANG says zh_CN. The "\xff" row is not valid UTF-8, so it is
  // passed over and LANG decides. Hong Kong gives ZhTw here, while the explicit setting "zh-HK"
  // gives En.
  struct Case {
    V lc_all, lc_messages, lang;
    UiLocale want;
  } cases[] = {
      {"", std::nullopt, "zh_CN.UTF-8", UiLocale::En},
      {std::nullopt, "zh_TW.Big5", "en_US.UTF-8", UiLocale::ZhTw},
      {std::nullopt, std::nullopt, "zh_Hant_TW.UTF-8", UiLocale::ZhTw},
      {std::nullopt, std::nullopt, "zh_HK.UTF-8", UiLocale::ZhTw},
      {std::nullopt, std::nullopt, "zh-MO", UiLocale::ZhTw},
      {std::nullopt, std::nullopt, "zh_SG.UTF-8", UiLocale::ZhCn},
      {std::nullopt, std::nullopt, "zh", UiLocale::ZhCn},
      {std::nullopt, std::nullopt, " zh_CN ", UiLocale::ZhCn},
      {std::nullopt, std::nullopt, std::nullopt, UiLocale::En},
      {std::nullopt, std::nullopt, "C", UiLocale::En},
      {std::nullopt, std::nullopt, "POSIX", UiLocale::En},
      {std::nullopt, std::nullopt, "en_US.UTF-8", UiLocale::En},
      {std::nullopt, std::nullopt, ".UTF-8", UiLocale::En},
      {"zh_TW", "zh_CN", "en", UiLocale::ZhTw},
      {"\xff", std::nullopt, "zh_TW", UiLocale::ZhTw},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so each row's guards end before the next row sets its own values.
    ScopedEnv a("LC_ALL", c.lc_all);
    ScopedEnv m("LC_MESSAGES", c.lc_messages);
    ScopedEnv l("LANG", c.lang);
    EXPECT_EQ(ui_locale_for_setting("system"), c.want)
        << c.lc_all.value_or("-") << " " << c.lc_messages.value_or("-") << " " << c.lang.value_or("-");
  }
}

TEST_F(HomeTest, ResolveLoadsTheSettingEachTime) {
  ScopedEnv a("LC_ALL", std::nullopt);
  ScopedEnv m("LC_MESSAGES", std::nullopt);
  ScopedEnv l("LANG", "zh_CN.UTF-8");
  // Nothing is saved yet, so LANG decides. The second call must see the saved "en" with no reset
  // in between; a remembered ZhCn would fail.
  EXPECT_EQ(resolve_ui_locale(), UiLocale::ZhCn);
  AppSettings s = default_app_settings();
  s.locale = "en";
  ASSERT_TRUE(save_settings(s).has_value());
  EXPECT_EQ(resolve_ui_locale(), UiLocale::En);
}

}  // namespace
}  // namespace morvet
