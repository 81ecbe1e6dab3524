// Host vision: the official side job, the image_description model over HTTP (a loopback fake), the
// path scope, and the vision tool events of a send.
#include <gtest/gtest.h>

#include <fstream>

#include "account/host_vision.hpp"
#include "core/paths.hpp"
#include "session_manager/live_slot_seam.hpp"
#include "session_manager/manager.hpp"
#include "shell/host_vision_bridge.hpp"
#include "stores/path_scope.hpp"
#include "stores/secrets.hpp"
#include "stores/sessions_index.hpp"
#include "support/fake_upstream.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::FakeUpstream;
using test::write_file;

// Checks how image mentions in a prompt become text when the main model takes no images. Tests
// call describe_prompt_images with deps whose credentials check and official job the fixture
// replaces; the config.toml from text_only_route decides whether an image_description slot exists,
// and a FakeUpstream plays that slot's endpoint. The config has to be written before the call,
// since without it the prompt passes unchanged. The last test puts the same deps behind a
// SessionManager and reads the tool events of a send.
constexpr const char* kTextOnlyRoute =
    "[models]\ndefault = \"ds\"\n{}[model.ds]\nmodel = \"deepseek-chat\"\nbase_url = \"http://127.0.0.1:9/v1\"\n"
    "api_key = \"k\"\n";

class HostVision : public test::HomeTest {
 protected:
  // The secrets cache and the scope roots are process-wide, while the home belongs to one test.
  // They are reset on both sides so that neither an earlier test's keys and roots nor this one's
  // carry over.
  void SetUp() override {
    clear_secrets_cache();
    refresh_path_scope_roots();
  }
  void TearDown() override {
    clear_secrets_cache();
    refresh_path_scope_roots();
  }

  // A text-only custom main route; `vision_base` adds an image_description slot on a gpt-4o record.
  void text_only_route(const std::string& vision_base = "", const std::string& backend = "chat") {
    // Both stay empty without a vision_base. The slot line fills the template's {} because it must
    // sit under [models], before the [model.ds] header; the [model.vis] table can only follow, or
    // it would take over the keys after it.
    std::string slot, table;
    if (!vision_base.empty()) {
      slot = "image_description = \"vis\"\n";
      table = "[model.vis]\nmodel = \"gpt-4o\"\nbase_url = \"" + vision_base + "\"\napi_key = \"sk-vis\"\n" +
              "api_backend = \"" + backend + "\"\n";
    }
    write_file(app_home_dir() / "agent-home" / "config.toml",
               fmt::format(fmt::runtime(kTextOnlyRoute), slot) + table);
  }
  // The content is a run of x, not a real picture, so the image/png type expected later cannot
  // come from the bytes.
  std::string image(const std::string& name, size_t bytes = 4) {
    fs::path p = home_.root() / "shots" / name;
    write_file(p, std::string(bytes, 'x'));
    return p.string();
  }
  HostVisionDeps deps(bool official, Result<std::string> reply = std::string("<official descriptions>")) {
    HostVisionDeps d = default_host_vision_deps();
    d.has_official_credentials = [official] { return official; };
    // The job captures this to record its prompts, so the deps must not outlive the fixture. It
    // reports one progress step before it returns, even when the reply is a failure.
    d.official_job = [this, reply](const std::string& prompt, const AuxProgressFn& progress) {
      official_prompts.push_back(prompt);
      if (progress) progress(AuxProgress{"half way", std::nullopt, "in_progress"});
      return reply;
    };
    return d;
  }
  std::vector<std::string> official_prompts;
};

TEST_F(HostVision, OfficialRouteAndImagelessPromptsPassUnchanged) {
  const std::string with_image = "look\n@" + image("a.png");
  auto r = describe_prompt_images(with_image, {}, deps(true));
  // No text-only route is written yet, so the mention stays in place although official credentials
  // and a job are at hand.
  EXPECT_EQ(r.prompt, with_image);
  EXPECT_FALSE(r.ran);
  EXPECT_TRUE(official_prompts.empty());
  text_only_route();
  const std::string plain = "  keep   this\n\n\tindented \n";
  // Now the route is text-only but the prompt has no image: the odd spacing must come back byte
  // for byte.
  r = describe_prompt_images(plain, {}, deps(true));
  EXPECT_EQ(r.prompt, plain);
  EXPECT_FALSE(r.ran);
}

TEST_F(HostVision, FiveImagesThreeDescribedByTheOfficialJob) {
  text_only_route();
  std::string prompt = "what is wrong?";
  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i) {
    paths.push_back(image("s" + std::to_string(i) + ".png"));
    prompt += "\n@" + paths.back();
  }
  // A reply that talks about a failed login is still a description.
  auto r = describe_prompt_images(prompt, {}, deps(true, std::string("A dialog: login failed.")));
  ASSERT_EQ(official_prompts.size(), 1u);
  // One prompt carries s0, s1 and s2 and must not name s3 or s4. That is the cap of 3, and the
  // note below counts the other 5 - 3 = 2.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(official_prompts[0].find("@" + paths[i]) != std::string::npos, i < 3) << i;
  EXPECT_TRUE(r.ran);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.status, "3 image(s)");
  EXPECT_EQ(r.descriptions, "A dialog: login failed.\n\n[Note: 2 more image(s) omitted from host vision (cap 3)]");
  // Searching backwards from position 0 makes this a prefix test: the user's words come first,
  // then the vision block.
  EXPECT_EQ(r.prompt.rfind("what is wrong?\n[Host vision \u2014 image pixels were NOT sent", 0), 0u) << r.prompt;
  EXPECT_EQ(r.prompt.find("@/"), std::string::npos);
}

TEST_F(HostVision, SlotModelOverHttp) {
  std::string status_body = "bad key";
  int status = 401;
  // The handler holds status and status_body by reference, so assigning them further down changes
  // what the running server replies.
  FakeUpstream server([&](const test::UpstreamRequest&, const FakeUpstream::Send& send) {
    send(FakeUpstream::response(status, "application/json", status_body));
  });
  // The extra slashes must be dropped, as the target is expected to be exactly
  // /v1/chat/completions.
  text_only_route(server.base() + "/v1//");
  const std::string png = image("a.png");
  // 7340032 bytes is 7 MiB against a limit of 6291456, which is 6 MiB.
  const std::string big = image("big.png", 7340032);
  auto r = describe_prompt_images("see @" + png + " and @" + big, {}, deps(false));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.status, "unavailable");
  EXPECT_NE(r.descriptions.find("<image_description path=\"" + png +
                                "\">\n[vision failed: vision HTTP 401 Unauthorized: bad key]\n</image_description>"),
            std::string::npos)
      << r.descriptions;
  EXPECT_NE(r.descriptions.find("[vision failed: image too large (7340032 bytes > 6291456)]"), std::string::npos);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);  // the large file is never sent
  EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-vis");
  Json body = Json::parse(reqs[0].body);
  EXPECT_EQ(body["model"], "gpt-4o");
  // Four x bytes encode to eHh4eA==, so the file's whole content is in the request.
  EXPECT_EQ(body["messages"][0]["content"][1]["image_url"]["url"], "data:image/png;base64,eHh4eA==");

  status = 200;
  // The middle entry has no text and is skipped; the other two are joined by a newline.
  status_body = R"({"output":[{"content":[{"text":"first"},{"x":1},{"text":"second"}]}]})";
  text_only_route(server.base() + "/v1", "responses");
  r = describe_prompt_images("@" + png, {}, deps(false));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.descriptions, "<image_description path=\"" + png + "\">\nfirst\nsecond\n</image_description>");
  EXPECT_EQ(server.requests().back().target, "/v1/responses");
}

// A reply nested past the depth limit is refused as JSON, not walked.
TEST_F(HostVision, ADeeplyNestedReplyIsNoJson) {
  // The brackets balance, so the depth alone is the reason for the refusal.
  const std::string deep = R"({"choices":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  FakeUpstream server([&](const test::UpstreamRequest&, const FakeUpstream::Send& send) {
    send(FakeUpstream::response(200, "application/json", deep));
  });
  text_only_route(server.base() + "/v1");
  const std::string png = image("a.png");
  auto r = describe_prompt_images("@" + png, {}, deps(false));
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.descriptions.find("[vision failed: vision json: the body is not valid JSON]"), std::string::npos)
      << r.descriptions;
}

TEST_F(HostVision, PathsOutsideTheScopeAreNeverRead) {
  FakeUpstream server([&](const test::UpstreamRequest&, const FakeUpstream::Send& send) {
    send(FakeUpstream::response(200, "application/json", R"({"choices":[{"message":{"content":"seen"}}]})"));
  });
  fs::create_directories(home_.root() / "tmpdir");
  std::string outside;
  {
    // Pointing TMPDIR at a separate subdirectory leaves shots/ outside the scope. The roots are
    // refreshed after the change, as the ones from SetUp were taken under the old value.
    test::ScopedEnv tmp("TMPDIR", (home_.root() / "tmpdir").string());
    refresh_path_scope_roots();
    text_only_route(server.base() + "/v1");
    outside = image("secret.png");
    auto r = describe_prompt_images("@" + outside, {}, deps(true));
    // Both ways of describing are available here, official job and slot, and neither may be tried
    // for a refused path.
    EXPECT_TRUE(official_prompts.empty());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.descriptions.rfind("<image_description path=\"" + outside + "\">\n[vision failed: not readable: path not allowed", 0), 0u)
        << r.descriptions;
  }
}

TEST_F(HostVision, SendShowsTheVisionStep) {
  test::ScopedEnv no_mock{"MORVET_GUI_ACP", std::nullopt};
  text_only_route();
  auto meta = create_session_record(std::nullopt, std::string("Chat"), false);
  ASSERT_TRUE(meta);
  auto run = [&](HostVisionDeps d) {
    auto m = std::make_shared<SessionManager>();
    SessionEntry e = new_session_entry(meta->id, "label-1", *meta);
    e.state = SessionState::Ready;
    // The entry is put into the live slot already Ready, so send can run its vision step without a
    // session connect first.
    LiveSlotSeam::with(*m, [&](std::optional<SessionEntry>& live) { live = std::move(e); });
    m->set_image_describer(std::make_shared<AuxHostImageDescriber>(std::move(d)));
    auto rec = std::make_shared<test::RecordingEmitter>();
    (void)m->send(rec, {std::nullopt, "look\n@" + image("a.png"), std::nullopt, std::nullopt});
    return rec->named("session://tool");
  };
  auto events = run(deps(true));
  ASSERT_EQ(events.size(), 3u);
  const std::string id = events[0].payload["toolCallId"];
  EXPECT_EQ(id.rfind("host-vision-", 0), 0u);
  // The prefix host-vision- is 12 characters long, which leaves 36 for the rest of the id.
  EXPECT_EQ(id.size(), 12u + 36u);
  std::vector<std::string> statuses, details;
  for (const auto& ev : events) {
    EXPECT_EQ(ev.payload["toolCallId"], id);
    EXPECT_EQ(ev.payload["kind"], "vision");
    statuses.push_back(ev.payload["status"]);
    details.push_back(ev.payload["detail"]);
  }
  // The middle event is the job's own progress call, passed on between the start and the end under
  // one toolCallId.
  EXPECT_EQ(statuses, (std::vector<std::string>{"in_progress", "in_progress", "completed"}));
  EXPECT_EQ(details[1], "half way");
  EXPECT_EQ(details[2], "<official descriptions>");

  events = run(deps(true, fail("official aux failed: x")));
  ASSERT_FALSE(events.empty());
  // Only the last event is checked, since the job still reports progress before it fails.
  EXPECT_EQ(events.back().payload["status"], "failed");
}

}  // namespace
}  // namespace morvet
