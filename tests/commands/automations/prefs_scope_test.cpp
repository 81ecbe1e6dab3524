// The composer preference scope: one reading of the setting, for the save and for the resolution.
#include <gtest/gtest.h>

#include "session_manager/resolved_prefs.hpp"
#include "stores/sessions_index.hpp"
#include "stores/settings.hpp"
#include "support/command_bodies.hpp"

namespace morvet {
namespace {

// Pins how one scope text is read at three points: by the parser alone, when a model choice is
// saved, and when composer preferences are resolved. The first test feeds texts straight to the
// parser. The second writes the raw text into the settings, changes the model by command, then
// compares the session index, the settings and the resolved preferences.
TEST(PrefsScope, SettingTexts) {
  // Case and outer whitespace are ignored, even the three-byte Unicode space before "session". The
  // match is on the whole word, so "projects" and "per-session" fall back to Global.
  const std::vector<std::pair<const char*, ComposerPrefsScope>> cases = {
      {"Project", ComposerPrefsScope::Project}, {" SESSION ", ComposerPrefsScope::Session},
      {"session", ComposerPrefsScope::Session}, {"\xE2\x80\x83session\t", ComposerPrefsScope::Session},
      {"global", ComposerPrefsScope::Global},   {"", ComposerPrefsScope::Global},
      {"projects", ComposerPrefsScope::Global}, {"per-session", ComposerPrefsScope::Global}};
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_scope_kind(text), want) << "'" << text << "'";
}

class PrefsScopeCommands : public test::CommandBodiesTest {
 protected:
  void scope(const char* text) {
    ASSERT_TRUE(update_settings([&](AppSettings& s) -> Status {
      s.composerPrefsScope = text;
      return {};
    }));
  }
};

TEST_F(PrefsScopeCommands, APaddedSessionScopeSavesAndResolvesPerSession) {
  scope(" SESSION ");
  auto meta = create_session_record(std::nullopt, std::string("Chat"), false);
  ASSERT_TRUE(meta);
  ASSERT_TRUE(call("session_set_model", {{"sessionId", meta->id}, {"modelId", "m-session"}}));
  auto index = load_sessions_index();
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0].modelId, "m-session");
  // An unset global model passes too; only the session's own choice must not show up here.
  EXPECT_NE(load_settings().modelId, std::optional<std::string>("m-session")) << "not saved globally";
  auto resolved = resolve_composer_prefs(std::nullopt, meta->id);
  EXPECT_EQ(resolved.scope, "session");
  EXPECT_EQ(resolved.modelId, "m-session");

  // Same session and same command, but this text reads as Global, so the model now goes to the
  // settings.
  scope("projects");
  ASSERT_TRUE(call("session_set_model", {{"sessionId", meta->id}, {"modelId", "m-global"}}));
  EXPECT_EQ(load_settings().modelId, std::optional<std::string>("m-global"));
  EXPECT_EQ(resolve_composer_prefs(std::nullopt, meta->id).scope, "global");
}

}  // namespace
}  // namespace morvet
