// The wallpaper, speech and image commands: argument handling and the records they answer.
#include <gtest/gtest.h>

#include "commands/app_context.hpp"
#include "commands/body.hpp"
#include "stores/settings.hpp"
#include "support/fake_agent.hpp"
#include "support/temp_home.hpp"

namespace morvet {

// Runs the wallpaper, speech, image, evidence, companion and text extraction commands with no
// sign-in and checks the shape of what they answer. The two binders fill one command table, and
// each test calls commands by name against a temporary home. Many failures come back as a
// successful reply whose record carries an errorCode, while others, such as badly typed arguments,
// are real errors; the tests pin which is which.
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
  // Returns the keys in the order the object yields them, so comparing with a list checks the
  // order of the fields as well as their names.
  static std::vector<std::string> keys(const Json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
  }
  // Must be declared before tmpdir_, which reads its path when constructed. Members are destroyed
  // in reverse, so the directory also outlives the variable that points to it.
  TempDir tmp_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  CommandBodies bodies_;
  AppContext app_;
};

TEST_F(HeadlessCreativeCommands, WallpaperListCreatesTheLibrary) {
  // A null limit is accepted like an absent one, and merely listing creates the folder.
  auto r = call("wallpaper_library_list", {{"limit", nullptr}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json::array());
  EXPECT_TRUE(fs::is_directory(home_.app_home() / "wallpapers/library"));
  write_file(home_.app_home() / "wallpapers/library/a.png", "a");
  // This file lies outside the library folder but is listed too, hence the two entries below.
  write_file(home_.app_home() / "wallpapers/x/b.mp4", "b");
  // A limit of 0 is raised to 1: it means neither none nor all.
  EXPECT_EQ(call("wallpaper_library_list", {{"limit", 0}})->size(), 1u);
  EXPECT_EQ(call("wallpaper_library_list")->size(), 2u);
}

TEST_F(HeadlessCreativeCommands, CreativeRecordsWithoutSignIn) {
  // Missing sign-in is no command error: the reply is a full record with every key present, and
  // the caller's message id is handed back.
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

TEST_F(HeadlessCreativeCommands, EvidenceCommands) {
  auto stats = call("x_evidence_stats");
  ASSERT_TRUE(stats) << stats.error();
  // Statistics work on a store that has no evidence yet, and all three counts are zero.
  EXPECT_EQ(stats->dump(), R"({"total":0,"todayNew":0,"weekPacks":0})");
  EXPECT_EQ(*call("x_evidence_get", {{"ids", Json::array()}}), Json::array());
  EXPECT_EQ(*call("x_evidence_list", {{"filter", nullptr}}), Json::array());
  EXPECT_EQ(*call("x_evidence_list", {{"filter", {{"limit", 0}}}}), Json::array());
  // 5.0 is a floating-point number in JSON and is refused where a whole number is wanted, even
  // though its value is whole.
  auto bad = call("x_evidence_list", {{"filter", {{"limit", 5.0}}}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid args `filter` for command `x_evidence_list`: ")) << bad.error();
  // Unknown ids give a real error here, unlike the blank search below, which answers a record with
  // an errorCode.
  EXPECT_EQ(call("x_quote_pack", {{"ids", {"a"}}, {"title", nullptr}}).error(), "no evidence found for given ids");
  auto search = call("x_evidence_search", {{"query", " "}});
  ASSERT_TRUE(search);
  EXPECT_EQ((*search)["errorCode"], "empty");
  EXPECT_EQ(keys(*search), (std::vector<std::string>{"ok", "errorCode", "message", "query", "evidence", "newCount",
                                                     "unverifiedCount"}));
}

TEST_F(HeadlessCreativeCommands, CompanionAndOcrAnswer) {
  // The download action is turned down with a hint to use the install command.
  EXPECT_EQ(call("family_companion_open", {{"action", "download"}}).error(), "use install after user confirm");
  auto status = call("family_companion_status");
  ASSERT_TRUE(status);
  EXPECT_EQ(keys(*status), (std::vector<std::string>{"productId", "label", "bundleId", "installed", "appPath",
                                                     "downloadPage", "installerUrl", "learnUrl"}));
  EXPECT_EQ((*status)["installed"], false);
  EXPECT_EQ((*status)["appPath"], nullptr);
  auto ocr = call("family_ocr_extract", {{"imagePaths", Json::array()}, {"userMessageId", "u"}});
  ASSERT_TRUE(ocr);
  EXPECT_EQ(keys(*ocr), (std::vector<std::string>{"text", "model", "chars", "errorCode", "message", "userMessageId",
                                                  "assistantMessageId"}));
  // An empty image list is reported in the record, which still gets a generated assistant message
  // id.
  EXPECT_EQ((*ocr)["errorCode"], "empty");
  EXPECT_EQ((*ocr)["userMessageId"], "u");
  EXPECT_TRUE(std::string((*ocr)["assistantMessageId"]).starts_with("a-ocr-"));
}

TEST_F(HeadlessCreativeCommands, ImageAndWallpaperCommandsAnswerTheirRecords) {
  auto edit = call("family_conjure_edit", {{"prompt", "p"}, {"imagePath", "/none.png"}, {"userMessageId", "u"}});
  ASSERT_TRUE(edit);
  EXPECT_EQ(keys(*edit), (std::vector<std::string>{"path", "extraPaths", "mime", "bytes", "prompt", "source",
                                                   "errorCode", "message", "userMessageId", "assistantMessageId"}));
  // The source file is checked before the sign-in: nobody is signed in here, yet the missing image
  // is what gets reported.
  EXPECT_EQ((*edit)["message"], "source image missing");
  EXPECT_EQ(call("wallpaper_conjure", {{"prompt", "dunes"}})->dump(),
            R"({"items":[],"errorCode":"auth_required","message":"no membership session"})");
  // A blank query is answered before any search, with the same three keys as the sign-in failure
  // above.
  EXPECT_EQ(call("wallpaper_x_search", {{"query", "  "}})->dump(),
            R"({"items":[],"errorCode":"empty","message":"empty query"})");
  EXPECT_EQ(call("wallpaper_fetch_media", {{"url", "https://example.com/a.png"}}).error(), "url_blocked");
#if !defined(__APPLE__)
  // Built only off macOS, because the refusal checked here exists only on other platforms.
  auto install = call("family_companion_install");
  ASSERT_FALSE(install);
  EXPECT_NE(install.error().find("macOS only"), std::string::npos) << install.error();
#endif
}

}  // namespace
}  // namespace morvet
