// Image generation and editing over a membership service on 127.0.0.1 and the real HTTP client, the
// agent-CLI fallback through the fake agent, and the wallpaper image command.
#include <gtest/gtest.h>

#include "account/conjure_hook.hpp"
#include "account/fake_membership.hpp"
#include "account/membership.hpp"
#include "agent_env/proxy.hpp"
#include "core/base64.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "creative/conjure.hpp"
#include "creative/conjure_cli.hpp"
#include "creative/wallpaper_items.hpp"
#include "stores/message_journal.hpp"
#include "stores/path_scope.hpp"
#include "stores/sessions_index.hpp"
#include "support/fake_agent.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

constexpr const char* kGenerations = "/api/membership/v1/images/generations";
constexpr const char* kEdits = "/api/membership/v1/images/edits";

std::string png_bytes(size_t size = 64) {
  std::string b = "\x89PNG\r\n\x1a\n";
  b.resize(size, 'x');
  return b;
}
std::string jpeg_bytes(size_t size = 64) {
  std::string b = "\xff\xd8\xff\xe0";
  b.resize(size, 'j');
  return b;
}
std::string one_image(const std::string& bytes) {
  return Json{{"data", Json::array({Json{{"b64_json", base64_encode(bytes)}}})}}.dump();
}

class ConjureImages : public HomeTest {
 protected:
  ConjureImages() {
    sign_in();
    refresh_path_scope_roots();
  }
  void sign_in() {
    MembershipSession s;
    s.sessionToken = "tok";
    s.userId = "u1";
    s.apiBaseUrl = service_.base() + "/api/membership/v1";
    s.client = "morvet-gui";
    s.loggedInAt = "2026-01-01T00:00:00+00:00";
    ASSERT_TRUE(save_membership_session(s));
  }
  std::expected<SavedImage, MediaFailure> generate(const std::string& prompt, std::optional<std::string> ratio = std::nullopt,
                                                   std::optional<uint32_t> n = std::nullopt, bool wallpaper = false) {
    return generate_image(ConjureRequest{prompt, std::move(ratio), n, !wallpaper}, curl_client_factory());
  }
  Json last_body(const char* path) { return Json::parse(service_.requests_to(path).back().body); }
  size_t files_under(const fs::path& dir) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
      n += it->is_regular_file() ? 1 : 0;
    }
    return n;
  }
  // The fake agent CLI, signed in, answering the image run with `run`.
  std::unique_ptr<FakeAgent> cli(const Json& run) {
    write_file(home_.home() / ".morvet/auth.json", R"({"key":"k"})");
    return install_fake_cli({{"version", "zivo 0.3.0"}, {"cli", {{"-p*", run}}}});
  }
  static Json run_record(const FakeAgent& f) {
    const std::string text = read_file(f.record_path());
    for (const auto line : text_lines(text)) {
      Json r = Json::parse(line, nullptr, false);
      if (!r.is_discarded() && r.contains("argv") && !r["argv"].empty() && std::string(r["argv"][0]) == "-p") return r;
    }
    return nullptr;
  }
  ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
  FakeMembership service_;
};

TEST_F(ConjureImages, GenerationBodyAndItsLimits) {
  service_.route(kGenerations, {{200, one_image(png_bytes())}});
  auto r = generate("  a cat  ", std::string(" 21:9 "), 9u);
  ASSERT_TRUE(r) << r.error().message.value_or("");
  const Json body = last_body(kGenerations);
  EXPECT_EQ(body.dump(), R"({"aspect_ratio":"auto","model":"morvet-img","n":4,"optimize":false,"prefer":"auto","prompt":"a cat","response_format":"b64_json","size":"1024x1024"})");
  EXPECT_EQ(service_.requests_to(kGenerations).back().header("authorization"), "Bearer tok");
  EXPECT_EQ(r->source, "membership");
  EXPECT_EQ(r->prompt, "a cat");
  EXPECT_TRUE(r->path.starts_with((home_.app_home() / "conjure").string())) << r->path;

  ASSERT_TRUE(generate("w", std::nullopt, 3u, true));
  EXPECT_EQ(last_body(kGenerations)["n"], 1);
  EXPECT_EQ(last_body(kGenerations)["size"], "1344x768");
  EXPECT_EQ(normalize_aspect_ratio(" 9:16 "), "9:16");
  EXPECT_EQ(image_size_for_aspect("2:3"), "768x1344");
}

TEST_F(ConjureImages, RepliesThatFail) {
  const std::string link = service_.base() + "/media/pic.png";
  struct Case {
    MembershipReply reply;
    std::optional<MembershipReply> download;
    const char* message;
  };
  const Case cases[] = {
      {{200, R"({"ok":false,"messageZh":"X"})"}, std::nullopt, "X (HTTP 200)"},
      {{500, R"({"message":7})"}, std::nullopt, "image generation failed (HTTP 500)"},
      {{200, R"({"data":[],"error":"nothing"})"}, std::nullopt, "nothing"},
      {{200, Json{{"data", Json::array({Json{{"url", link}}})}}.dump()}, MembershipReply{404, png_bytes(), "image/png"}, "download HTTP 404"},
      {{200, Json{{"data", Json::array({Json{{"url", link}}})}}.dump()}, MembershipReply{200, png_bytes(31), "image/png"}, "download too small"},
  };
  for (const auto& c : cases) {
    service_.route(kGenerations, {c.reply});
    if (c.download) service_.route("/media/pic.png", {*c.download});
    auto r = generate("p");
    ASSERT_FALSE(r) << c.reply.body;
    EXPECT_EQ(r.error().code, "conjure_failed");
    EXPECT_EQ(r.error().message, c.message) << c.reply.body;
  }
  EXPECT_EQ(files_under(home_.app_home() / "conjure"), 0u) << "no failed reply leaves a file";

  // An undecodable element is skipped; a link of 32 bytes is an image; a JPEG labelled PNG is a JPEG.
  service_.route("/media/pic.png", {{200, png_bytes(32), "image/png"}});
  const Json mixed = Json::array({Json{{"b64_json", "!!"}}, Json{{"url", link}},
                                  Json{{"b64_json", "data:image/png;base64," + base64_encode(jpeg_bytes())}}});
  service_.route(kGenerations, {{200, Json{{"data", mixed}}.dump()}});
  auto r = generate("p");
  ASSERT_TRUE(r) << r.error().message.value_or("");
  EXPECT_EQ(r->bytes, 32u);
  ASSERT_EQ(r->extra_paths.size(), 1u);
  EXPECT_TRUE(r->extra_paths[0].ends_with(".jpg"));
}

TEST_F(ConjureImages, RefusedSignInFallsBackToTheCli) {
  // The app's agent home carries the hook that refuses the agent's own image tool in sessions; the
  // fallback run must not be pointed at that home.
  write_file(agent_home_dir("independent") / "hooks" / kConjureHookJsonName, conjure_hook_declaration_text());
  service_.route(kGenerations, {{401, R"({"message":"expired"})"}});
  auto fake = cli({{"write", {{"in_cwd", "wallpaper-1.jpg"}, {"base64", base64_encode(jpeg_bytes(100))}}},
                   {"stdout", Json{{"items", Json::array({Json{{"localPath", "$CWD/wallpaper-1.jpg"}, {"kind", "image"}}})}}}});
  auto r = generate(" a fox ", std::string("21:9"));
  ASSERT_TRUE(r) << r.error().code << " " << r.error().message.value_or("");
  EXPECT_EQ(r->source, "cli");
  EXPECT_EQ(r->mime, "image/jpeg");
  EXPECT_EQ(r->bytes, 100u);
  EXPECT_EQ(fs::path(r->path).parent_path(), conjure_output_dir(false));
  EXPECT_EQ(fs::path(r->path).filename(), "wallpaper-1.jpg");

  const Json record = run_record(*fake);
  EXPECT_FALSE(record["env"].contains("MORVET_HOME"));
  const fs::path cwd = std::string(record["cwd"]);
  EXPECT_EQ(cwd.parent_path(), wallpaper_day_dir("conjure"));
  EXPECT_TRUE(fs::is_regular_file(cwd / "wallpaper-1.jpg")) << "the library keeps its own copy";
  const std::string prompt = record["argv"][1];
  EXPECT_NE(prompt.find("aspect_ratio \"21:9\""), std::string::npos) << "the caller's ratio, not normalised";
  EXPECT_NE(prompt.find("   " + cwd.string() + "\n"), std::string::npos);
  std::vector<std::string> args(record["argv"].begin(), record["argv"].end());
  EXPECT_NE(std::find(args.begin(), args.end(), "workspace"), args.end());
  EXPECT_EQ(args.back(), "json") << "no more than the run's own flags";

  // Without any session the sign-in is what is missing: no fallback.
  clear_membership_state();
  auto none = generate("a fox");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "auth_required");
  EXPECT_EQ(none.error().message, "no membership session");
}

TEST_F(ConjureImages, TheCliRunPicksOnlyItsOwnMedia) {
  // The answer names a real picture elsewhere and a missing file; the run saved a video: the scan finds
  // the video, typed by its bytes.
  const fs::path elsewhere = home_.app_home() / "conjure" / "other.png";
  write_file(elsewhere, png_bytes());
  std::string mp4("\0\0\0\x18" "ftypmp42", 12);
  mp4.resize(80, 'm');
  auto fake = cli({{"write", {{"in_cwd", "clip.mp4"}, {"base64", base64_encode(mp4)}}},
                   {"stdout", Json{{"items", Json::array({Json{{"localPath", elsewhere.string()}},
                                                          Json{{"localPath", "$CWD/gone.png"}}})}}.dump()}});
  auto r = generate_image_with_cli("p", "16:9", true);
  ASSERT_TRUE(r) << r.error().message.value_or("");
  EXPECT_EQ(fs::path(r->path).filename(), "clip.mp4");
  EXPECT_EQ(r->mime, "video/mp4");
  EXPECT_EQ(fs::path(r->path).parent_path().parent_path(), wallpaper_day_dir("conjure"));

  fake.reset();
  fake = cli({{"stdout", "no json and no file"}});
  EXPECT_EQ(generate_image_with_cli("p", "1:1", false).error().message, "could not parse conjure result");
  fake.reset();
  fake = cli({{"stdout", R"({"items":[]})"}});
  EXPECT_EQ(generate_image_with_cli("p", "1:1", false).error().message, "no image produced");
  fake.reset();
  fake = cli({{"exit", 3}});
  auto failed = generate_image_with_cli("p", "1:1", false);
  EXPECT_EQ(failed.error().code, "conjure_failed");
  EXPECT_FALSE(failed.error().message);
  EXPECT_EQ(generate_image_with_cli("  ", "1:1", false).error().message, "empty prompt");

  // Fifteen images: the newest is taken; twelve newer text files hide every image.
  const fs::path dir = home_.root() / "scan";
  for (int i = 0; i < 15; ++i) {
    const fs::path p = dir / ("img" + std::to_string(i) + ".png");
    write_file(p, png_bytes());
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(100 - i));
  }
  EXPECT_EQ(scan_conjure_dir(dir).front().filename(), "img14.png");
  // A link the agent left to a picture outside its folder is newest, and not listed: it is never copied.
  TempDir outside;
  write_file(outside.path() / "private.png", png_bytes());
  fs::create_symlink(outside.path() / "private.png", dir / "newest.png");
  const auto listed = scan_conjure_dir(dir);
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.front().filename(), "img14.png");
  fs::remove(dir / "newest.png");
  for (int i = 0; i < 12; ++i) write_file(dir / ("note" + std::to_string(i) + ".txt"), "t");
  EXPECT_TRUE(scan_conjure_dir(dir).empty());
}

TEST_F(ConjureImages, EditSendsACheckedSourceImage) {
  const fs::path src = home_.app_home() / "attachments" / "pics" / "in.jpg";
  write_file(src, jpeg_bytes(8388608));
  service_.route(kEdits, {{200, one_image(png_bytes())}});
  auto r = edit_image(" brighter ", " " + src.string() + " ", std::string("21:9"), false, curl_client_factory());
  ASSERT_TRUE(r) << r.error().message.value_or("");
  Json body = last_body(kEdits);
  const std::string image = body["image"];
  EXPECT_TRUE(image.starts_with("data:image/jpeg;base64,/9j/"));
  body.erase("image");
  EXPECT_EQ(body.dump(), R"({"model":"morvet-img","n":1,"prefer":"auto","prompt":"brighter","response_format":"b64_json","size":"1024x1024"})");

  write_file(src, jpeg_bytes(8388609));
  EXPECT_EQ(edit_image("p", src.string(), std::nullopt, false, curl_client_factory()).error().code, "too_large");
  write_file(src, std::string(40, 't'));
  EXPECT_EQ(edit_image("p", src.string(), std::nullopt, false, curl_client_factory()).error().message,
            "source is not an image");
  EXPECT_EQ(edit_image("p", " ", std::nullopt, false, curl_client_factory()).error().message, "no source image");
  EXPECT_EQ(edit_image("p", (home_.root() / "none.png").string(), std::nullopt, false, curl_client_factory()).error().message,
            "source image missing");

  TempDir outside;
  write_file(outside.path() / "o.png", png_bytes());
  TempDir other_tmp;
  ScopedEnv tmpdir("TMPDIR", other_tmp.path().string());
  refresh_path_scope_roots();
  const auto roots_before = allowed_path_roots();
  auto refused = edit_image("p", (outside.path() / "o.png").string(), std::nullopt, false, curl_client_factory());
  EXPECT_TRUE(refused.error().message->starts_with("path not allowed")) << *refused.error().message;
  EXPECT_EQ(allowed_path_roots(), roots_before);
  EXPECT_EQ(service_.requests_to(kEdits).size(), 1u);
}

TEST_F(ConjureImages, EditCommandRecordsTheExchange) {
  auto meta = create_session_record(std::nullopt, std::string("t"), false);
  ASSERT_TRUE(meta && upsert_session_meta(*meta));
  const fs::path src = home_.app_home() / "attachments" / "pics" / "in.png";
  write_file(src, png_bytes());
  service_.route(kEdits, {{200, one_image(png_bytes(70))}});
  ConjureCall call;
  call.prompt = std::string(150, 'a') + "\n" + std::string(150, 'b');
  call.sessionId = meta->id;
  call.kind = "Wallpaper";
  Json r = conjure_edit(call, src.string(), curl_client_factory(), ChatJournalDoor{});
  ASSERT_EQ(r["errorCode"], nullptr) << r.dump();
  EXPECT_EQ(r["extraPaths"], nullptr);
  EXPECT_EQ(r["bytes"], 70);
  EXPECT_TRUE(std::string(r["path"]).starts_with((home_.app_home() / "conjure").string())) << "a general image";
  EXPECT_EQ(last_body(kEdits)["size"], "1024x1024");
  auto rows = load_messages(meta->id);
  ASSERT_EQ(rows.size(), 2u);
  const std::string path = r["path"];
  EXPECT_EQ(rows[1].content, "![" + std::string(120, 'a') + "](" + path + ")\n\n`" + path + "`\n\n_Morvet Img_");
  EXPECT_EQ(rows[1].attachments->size(), 1u);

  call.prompt = "";
  call.userMessageId = "u1";
  r = conjure_edit(call, src.string(), curl_client_factory(), ChatJournalDoor{});
  EXPECT_EQ(r["errorCode"], "empty");
  EXPECT_EQ(r["prompt"], "");
  EXPECT_TRUE(load_messages(meta->id).back().isError);
}

TEST_F(ConjureImages, WallpaperConjureAnswersOneItem) {
  const Json two = Json::array({Json{{"b64_json", base64_encode(png_bytes())}}, Json{{"b64_json", base64_encode(png_bytes(90))}}});
  service_.route(kGenerations, {{200, Json{{"data", two}}.dump()}});
  Json r = wallpaper_conjure(" dunes ", std::nullopt, curl_client_factory());
  ASSERT_EQ(r["items"].size(), 1u) << r.dump();
  const Json& item = r["items"][0];
  const std::string path = item["localPath"];
  EXPECT_EQ(item["fullUrl"], "file://" + path);
  EXPECT_EQ(item["thumbUrl"], item["fullUrl"]);
  EXPECT_EQ(item["id"], "conjure-" + short_hash(path));
  EXPECT_EQ(item["source"], "conjure");
  EXPECT_EQ(item["prompt"], "dunes");
  EXPECT_FALSE(r.contains("errorCode"));
  EXPECT_TRUE(path.starts_with((home_.app_home() / "wallpapers/conjure").string()));
  EXPECT_EQ(last_body(kGenerations)["aspect_ratio"], "16:9");

  service_.route(kGenerations, {{429, "{}"}});
  EXPECT_EQ(wallpaper_conjure("dunes", std::nullopt, curl_client_factory()).dump(),
            R"({"items":[],"errorCode":"rate_limited","message":"rate limited"})");
}

}  // namespace
}  // namespace morvet
