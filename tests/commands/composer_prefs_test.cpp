// Composer preferences: storing at the scope, the live effort and mode checks, the policy's canonical name.
#include <gtest/gtest.h>

#include "commands/composer_prefs.hpp"
#include "session_manager/live_slot_seam.hpp"
#include "session_manager/manager.hpp"
#include "stores/settings.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {
using namespace morvet::test;

// Covers the path of a composer preference from a request to the settings file and, when a session
// is live, into its entry. The store takes effort and mode as they were typed, while the live
// entry takes only checked and cleaned values. A policy differs: its canonical name is what gets
// stored.
class ComposerPrefsTest : public HomeTest {};

TEST_F(ComposerPrefsTest, LiveEffortAndModeChecks) {
  // A null second value means refusal: a single character, an inner space and a text of 33
  // characters are all rejected, while outer spaces are trimmed.
  const std::pair<const char*, const char*> efforts[] = {
      {" high ", "high"}, {"xhigh", "xhigh"}, {"a_b-9", "a_b-9"}, {"x", nullptr}, {"very high", nullptr},
      {"123456789012345678901234567890123", nullptr}};
  for (const auto& [in, out] : efforts) {
    auto r = validate_live_effort(in);
    EXPECT_EQ(bool(r), out != nullptr) << in;
    if (r && out) {
      EXPECT_EQ(*r, out);
    }
  }
  EXPECT_EQ(validate_live_effort("very high").error(), "invalid effort: very high");
  EXPECT_EQ(*validate_live_mode(" Plan "), "plan");
  // The message shows the lowered text, while the effort error above repeats its input.
  EXPECT_EQ(validate_live_mode("Review").error(), "invalid mode: review");
}

TEST_F(ComposerPrefsTest, WithoutALiveSessionOnlyStores) {
  ComposerPrefsRequest req;
  req.values.effort = " high ";
  req.values.mode = "Plan";
  // The first null is the session manager, so there is no live entry and the values go unchecked
  // into the settings.
  auto r = composer_prefs_set(nullptr, nullptr, req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->scope, "global");
  const AppSettings s = load_settings();
  EXPECT_EQ(s.effort, " high ");
  EXPECT_EQ(s.mode, "Plan");
}

TEST_F(ComposerPrefsTest, LiveEntryGetsTheCheckedValuesWhileTheStoreKeepsTheText) {
  auto m = std::make_shared<SessionManager>();
  {
    // The entry starts with a known effort and no mode, so a value that was applied can be told
    // from one that was left alone.
    SessionEntry e;
    e.session_id = "s1";
    e.meta.id = "s1";
    e.effort = "medium";
    LiveSlotSeam::with(*m, [&](std::optional<SessionEntry>& live) { live = std::move(e); });
  }
  // Takes a fresh copy of the slot on every call, so each check sees the state after the latest
  // command. The slot must be filled.
  auto live = [&] {
    std::optional<SessionEntry> held;
    LiveSlotSeam::with(*m, [&](std::optional<SessionEntry>& slot) { held = slot; });
    return *held;
  };
  LogCapture logs;
  ComposerPrefsRequest req;
  req.values.effort = " high ";
  req.values.mode = "review";
  ASSERT_TRUE(composer_prefs_set(m.get(), nullptr, req));
  EXPECT_EQ(live().effort, "high");
  EXPECT_EQ(live().meta.effort, "high");
  EXPECT_FALSE(live().mode);
  // A bad mode does not fail the command: it is logged, the live mode stays unset, and the store
  // still gets the text.
  EXPECT_TRUE(logs.contains("composer_prefs_set apply_mode soft-fail: invalid mode: review"));
  EXPECT_EQ(load_settings().mode, "review");

  // Now the effort is the bad value and the mode the good one. Each is applied on its own: effort
  // stays at "high" from the call before, and mode becomes "plan".
  req.values.effort = "very high";
  req.values.mode = "Plan";
  ASSERT_TRUE(composer_prefs_set(m.get(), nullptr, req));
  EXPECT_EQ(live().effort, "high");
  EXPECT_EQ(live().mode, "plan");
  EXPECT_TRUE(logs.contains("composer_prefs_set set_effort soft-fail: invalid effort: very high"));
}

TEST_F(ComposerPrefsTest, PolicyIsStoredByItsCanonicalName) {
  // An unknown policy name is not an error; it is stored as "ask".
  const std::pair<const char*, const char*> cases[] = {{"Allow-Once", "allow_once"}, {"nonsense", "ask"}};
  for (const auto& [in, out] : cases) {
    auto r = session_set_policy(nullptr, nullptr, in, std::nullopt, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->permissionPolicy, out);
    EXPECT_EQ(load_settings().permissionPolicy, out);
  }
}

}  // namespace
}  // namespace morvet
