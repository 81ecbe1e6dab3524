// The application's definition: identity and version, the one declared window, the fixed locations.
#include <gtest/gtest.h>

#include <pthread.h>

#include "app_config/app_definition.hpp"
#include "platform/shell.hpp"
#include "shell/app_setup.hpp"
#include "shell/definition_wiring.hpp"
#include "shell/startup_thread.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

// Checks the built definition field by field, so a change to the version, the window sizes or the
// identity must be made here too.
TEST(AppDefinition, IdentityAndWindows) {
  auto d = build_app_context(generated_asset_parts());
  ASSERT_TRUE(d) << d.error();
  ASSERT_TRUE(d->assets);
  EXPECT_EQ(d->assets->entries().size(), generated_asset_parts().files.size());
  // Comparing addresses, not bytes, catches a copy of the pixel data, which equal contents would
  // hide.
  EXPECT_EQ(d->icon.data(), builtin_window_icon().data()) << "the icon is lent, not copied";
  EXPECT_EQ(d->identity.version, (SemVer{0, 2, 6, "", ""}));
  EXPECT_EQ(semver_text(d->identity.version), d->config.version);
  EXPECT_EQ(d->config.identifier, "com.morvet.gui");
  EXPECT_EQ(d->identity.description, "Morvet GUI \u2014 desktop workbench for Morvet CLI");
  // The size is in bytes: the text has 45 characters, and the dash takes three bytes in UTF-8,
  // which gives 47.
  EXPECT_EQ(d->identity.description.size(), 47u);

  ASSERT_EQ(d->config.windows.size(), 1u);
  const WindowSettings* main = find_window(d->config, "main");
  ASSERT_NE(main, nullptr);
  // Labels are matched with case, and session windows are not declared in the configuration.
  EXPECT_EQ(find_window(d->config, "Main"), nullptr);
  EXPECT_EQ(find_window(d->config, "session-1"), nullptr);
  EXPECT_FALSE(main->opened_by_shell);
  EXPECT_FALSE(main->visible);
  EXPECT_TRUE(main->center);
  EXPECT_EQ(main->width, 1200);
  EXPECT_EQ(main->height, 800);
  EXPECT_EQ(main->min_width, 900);
  EXPECT_EQ(main->min_height, 600);
  // No value means no upper limit; the resize to a height of 2000 further down relies on the same
  // rule for height.
  EXPECT_FALSE(main->max_width);

  EXPECT_EQ(d->config.dev_url_port, 1421);
  EXPECT_EQ(d->config.dev_url_host, "localhost");
  EXPECT_EQ(d->config.facility_settings.size(), 1u);
  EXPECT_EQ(d->config.facility_settings.at("updater").dump(), R"({"endpoints":[]})");
}

// std::nullopt stands for no saved state, so size, minimum and centring must come from the
// definition. The window stays hidden.
TEST(AppDefinition, SetupOpensMainAtItsSizeWithoutSavedState) {
  const auto opened = restore_main_window(main_window_definition(), std::nullopt, {{0, 0, 2880, 1800, 2.0, true}});
  EXPECT_EQ(opened.label, "main");
  EXPECT_EQ(opened.width, 1200);
  EXPECT_EQ(opened.height, 800);
  EXPECT_EQ(opened.min_width, 900);
  EXPECT_EQ(opened.min_height, 600);
  EXPECT_TRUE(opened.center);
  EXPECT_FALSE(opened.visible);
}

TEST(AppDefinition, BuiltOnTheLargeStartupStack) {
  size_t stack = 0;
  // A failed ASSERT inside the lambda leaves just the lambda. The size then remains 0, and the
  // check after the call reports it.
  ASSERT_TRUE(run_on_stack(kStartupStackBytes, [&] {
    // pthread_getattr_np reads the attributes of the running thread, so this measures the stack
    // actually in use, not the size asked for.
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    ASSERT_EQ(pthread_attr_getstacksize(&attr, &stack), 0);
    pthread_attr_destroy(&attr);
  }));
  // 8 << 20 is 8388608 bytes, or 8 MiB, as the lower bound.
  EXPECT_GE(stack, size_t{8} << 20);
  auto d = build_app_context_on_startup_thread(generated_asset_parts());
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->config.version, "0.2.6");
  // A definition the thread could not build ends the process with 101, with the builder's text.
  auto broken = build_app_context_on_startup_thread(
      generated_asset_parts(), [](EmbeddedAssetParts) { return Result<AppDefinition>(fail("dev url: no port")); });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().status, 101);
  EXPECT_EQ(broken.error().message, "dev url: no port");
}

class AppliedDefinitionTest : public test::HomeTest {};

TEST_F(AppliedDefinitionTest, TheShellKeepsTheWindowSettingsAndTheIcon) {
  auto d = build_app_context(generated_asset_parts());
  ASSERT_TRUE(d) << d.error();
  // The definition is moved out of the result into shared ownership, so everything after this line
  // reads it through the pointer and not through d.
  auto definition = std::make_shared<const AppDefinition>(std::move(*d));
  platform::Shell shell(home_.app_home());
  apply_app_definition(shell, definition);
  EXPECT_TRUE(shell.window_labels().empty()) << "the shell opens no window by itself";
  // Applying the definition opened nothing; the window appears through this explicit call, built
  // from the declared settings and the shell's displays.
  ASSERT_TRUE(shell.create_window(
      restore_main_window(main_window_definition(*find_window(definition->config, "main")), std::nullopt, shell.displays())));
  auto w = shell.window("main");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->width, 1200);
  EXPECT_EQ(w->height, 800);
  EXPECT_FALSE(w->visible);
  EXPECT_TRUE(w->centered);
  EXPECT_EQ(w->icon.data(), builtin_window_icon().data());
  EXPECT_EQ(w->icon_width, 32u);
  ASSERT_TRUE(shell.set_window_size("main", 400, 300));
  // The minimum of 900 x 600 applies to a drag by the user: a width of 100 is raised to 900, while
  // a height of 2000 is kept.
  shell.user_resize_window("main", 100, 2000);
  w = shell.window("main");
  EXPECT_EQ(w->width, 900) << "no narrower than the minimum";
  EXPECT_EQ(w->height, 2000) << "no maximum";
  EXPECT_EQ(shell.app_info().version, "0.2.6");
  for (const char* scheme : {"morvet-gui", "asset"}) {
    const auto schemes = shell.uri_schemes();
    EXPECT_NE(std::find(schemes.begin(), schemes.end(), scheme), schemes.end()) << scheme;
  }
}

TEST(AppDefinition, SemverText) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The refused rows cover a missing part, a part too many, a leading zero, an empty pre-release,
  // letters for numbers and a trailing blank. An accepted text must come back from semver_text
  // unchanged.
  for (const auto& c : std::vector<Case>{{"0.2.6", true}, {"1.0.0-rc.1+b5", true}, {"1.2", false}, {"1.2.3.4", false},
                                         {"01.2.3", false}, {"1.2.3-", false}, {"a.b.c", false}, {"1.2.3 ", false}}) {
    auto v = parse_semver(c.text);
    EXPECT_EQ(static_cast<bool>(v), c.ok) << c.text;
    if (v) {
      EXPECT_EQ(semver_text(*v), c.text);
    }
  }
}

}  // namespace
}  // namespace morvet
