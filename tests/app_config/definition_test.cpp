// The application's definition: identity and version, the one declared window, the fixed locations.
#include <gtest/gtest.h>

#include "app_config/app_definition.hpp"
#include "shell/app_setup.hpp"

namespace morvet {
namespace {

TEST(AppDefinition, IdentityAndWindows) {
  auto d = build_app_context();
  ASSERT_TRUE(d) << d.error();
  // The two empty strings are the pre-release and build parts. The parsed version must also print
  // back to the configured text, so the two places cannot drift apart.
  EXPECT_EQ(d->identity.version, (SemVer{0, 2, 6, "", ""}));
  EXPECT_EQ(semver_text(d->identity.version), d->config.version);
  EXPECT_EQ(d->config.identifier, "com.morvet.gui");
  EXPECT_EQ(d->identity.description, "Morvet GUI \u2014 desktop workbench for Morvet CLI");
  // The size is in bytes: 45 characters, of which the dash takes three bytes.
  EXPECT_EQ(d->identity.description.size(), 47u);

  ASSERT_EQ(d->config.windows.size(), 1u);
  const WindowSettings* main = find_window(d->config, "main");
  ASSERT_NE(main, nullptr);
  // Labels match by exact case, and a session window is not among the declared ones.
  EXPECT_EQ(find_window(d->config, "Main"), nullptr);
  EXPECT_EQ(find_window(d->config, "session-1"), nullptr);
  EXPECT_FALSE(main->opened_by_shell);
  EXPECT_FALSE(main->visible);
  EXPECT_TRUE(main->center);
  EXPECT_EQ(main->width, 1200);
  EXPECT_EQ(main->height, 800);
  EXPECT_EQ(main->min_width, 900);
  EXPECT_EQ(main->min_height, 600);
  EXPECT_FALSE(main->max_width);

  EXPECT_EQ(d->config.dev_url_port, 1421);
  EXPECT_EQ(d->config.dev_url_host, "localhost");
  EXPECT_EQ(d->config.facility_settings.size(), 1u);
  // The updater's settings are present but list no endpoints.
  EXPECT_EQ(d->config.facility_settings.at("updater").dump(), R"({"endpoints":[]})");
}

TEST(AppDefinition, SetupOpensMainAtItsSizeWithoutSavedState) {
  // With no saved state the declared size is used as it stands; the large display passed in does
  // not scale it.
  const auto opened = restore_main_window(main_window_definition(), std::nullopt, {{0, 0, 2880, 1800, 2.0, true}});
  EXPECT_EQ(opened.label, "main");
  EXPECT_EQ(opened.width, 1200);
  EXPECT_EQ(opened.height, 800);
  EXPECT_EQ(opened.min_width, 900);
  EXPECT_EQ(opened.min_height, 600);
  EXPECT_TRUE(opened.center);
  EXPECT_FALSE(opened.visible);
}

TEST(AppDefinition, SemverText) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Exactly three numeric parts are needed, without leading zeros, an empty pre-release after the
  // dash or trailing space.
  for (const auto& c : std::vector<Case>{{"0.2.6", true}, {"1.0.0-rc.1+b5", true}, {"1.2", false}, {"1.2.3.4", false},
                                         {"01.2.3", false}, {"1.2.3-", false}, {"a.b.c", false}, {"1.2.3 ", false}}) {
    auto v = parse_semver(c.text);
    EXPECT_EQ(static_cast<bool>(v), c.ok) << c.text;
    // Accepted text must come back unchanged, including `-rc.1+b5`.
    if (v) EXPECT_EQ(semver_text(*v), c.text);
  }
}

}  // namespace
}  // namespace morvet
