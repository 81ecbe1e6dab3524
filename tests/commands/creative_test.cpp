// The wallpaper, speech and image commands: argument handling and the records they answer.
#include <gtest/gtest.h>

#include "commands/body.hpp"
#include "session_manager/app_context.hpp"
#include "stores/settings.hpp"
#include "support/fake_agent.hpp"
#include "support/temp_home.hpp"

namespace morvet {

void bind_creative_commands(CommandBodies& bodies);
void bind_probe_commands(CommandBodies& bodies);

namespace {

using namespace morvet::test;

class HeadlessCreativeCommands : public HomeTest {
 protected:
  HeadlessCreativeCommands() {
    bind_creative_commands(bodies_);
    bind_probe_commands(bodies_);
  }
  Result<Json> call(const std::string& name, const Json& args = Json::object()) {
    return (*bodies_.find(name))(app_, args, Invocation{});
  }
  static std::vector<std::string> keys(const Json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
  }
  TempDir tmp_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  CommandBodies bodies_;
  AppContext app_;
};

TEST_F(HeadlessCreativeCommands, WallpaperListCreatesTheLibrary) {
  auto r = call("wallpaper_library_list", {{"limit", nullptr}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json::array());
  EXPECT_TRUE(fs::is_directory(home_.app_home() / "wallpapers/library"));
  write_file(home_.app_home() / "wallpapers/library/a.png", "a");
  write_file(home_.app_home() / "wallpapers/x/b.mp4", "b");
  EXPECT_EQ(call("wallpaper_library_list", {{"limit", 0}})->size(), 1u);
  EXPECT_EQ(call("wallpaper_library_list")->size(), 2u);
}

TEST_F(HeadlessCreativeCommands, CreativeRecordsWithoutSignIn) {
  auto speech = call("speech_generate", {{"prompt", "hi"}, {"userMessageId", "u1"}});
  ASSERT_TRUE(speech);
  EXPECT_EQ(keys(*speech), (std::vector<std::string>{"path", "mime", "bytes", "prompt", "model", "source", "errorCode",
                                                     "message", "userMessageId", "assistantMessageId"}));
  EXPECT_EQ((*speech)["errorCode"], "auth_required");
  EXPECT_EQ((*speech)["userMessageId"], "u1");
  auto image = call("conjure_generate", {{"prompt", "cat"}, {"sessionId", "../x"}, {"kind", "Wallpaper"}});
  ASSERT_TRUE(image);
  EXPECT_EQ(keys(*image), (std::vector<std::string>{"path", "extraPaths", "mime", "bytes", "prompt", "source",
                                                    "errorCode", "message", "userMessageId", "assistantMessageId"}));
  EXPECT_EQ((*image)["errorCode"], "auth_required");
  EXPECT_EQ((*image)["message"], "no membership session");
  EXPECT_FALSE(fs::exists(home_.app_home() / "x")) << "a session id outside the index reaches no journal";
}

}  // namespace
}  // namespace morvet
