// Session titles: placeholders, provisional titles, the agent CLI's answer and the index updates.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/paths.hpp"
#include "session_manager/tables.hpp"
#include "session_manager/title_refine.hpp"
#include "session_manager/titles.hpp"
#include "support/fake_agent.hpp"
#include "support/probes.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_home.hpp"
#include "support/unguarded_tier.hpp"

namespace morvet {
namespace {

TEST(Titles, PlaceholdersAndProvisionalTitles) {
  for (const char* t : {"", "  ", "Untitled", "NEW CHAT", "new conversation", "新对话", " 未命名 "}) {
    EXPECT_TRUE(is_placeholder_title(t)) << t;
  }
  for (const char* t : {"My notes", "新对话!", "untitled 2"}) EXPECT_FALSE(is_placeholder_title(t)) << t;

  EXPECT_EQ(fallback_session_title("  fix the   login\tpage\r\nmore lines"), "fix the login page");
  EXPECT_EQ(fallback_session_title("\n \n\t"), "Chat");
  EXPECT_EQ(fallback_session_title(""), "Chat");
  EXPECT_EQ(fallback_session_title(std::string(40, 'x')), std::string(27, 'x') + "\u2026");
  EXPECT_EQ(fallback_session_title(std::string(28, 'y')), std::string(28, 'y'));
  EXPECT_EQ(truncate_with_ellipsis("ééé", 2), "é\u2026");
}

TEST(Titles, ParseTheAgentCliAnswer) {
  struct Case {
    std::string out;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"Error: rate limited\nFix login page\n", "Fix login page"},
      {"{\"type\":\"result\"}", std::nullopt},
      {"\u300CLogin fix\u300D", "Login fix"},
      {"\u201CLogin fix\u201D", "Login fix"},
      {"\"\"Login fix\"\"", "Login fix"},
      {"\"", std::nullopt},
      {"标题：登录修复", "登录修复"},
      {"title: lower prefix", "title: lower prefix"},
      {"Title: \"Quoted\"", "\"Quoted\""},
      {std::string(121, 'a'), std::nullopt},
      {std::string(40, 'b'), std::string(31, 'b') + "\u2026"},
      {"New Conversation", std::nullopt},
      {"未命名", std::nullopt},
      {"  \n\nmax turns reached\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_title_answer(c.out), c.want) << c.out;
}

TEST(Titles, PromptAndArguments) {
  std::string msg(1000, 'm');
  std::string p = title_prompt(UiLocale::En, msg);
  EXPECT_TRUE(p.starts_with("Write a short session title for the user message below.\nRequirements: "));
  EXPECT_TRUE(p.ends_with("\n\nUser message:\n" + std::string(400, 'm')));
  auto args = title_cli_args("P");
  ASSERT_EQ(args.size(), 11u);
  EXPECT_EQ(args[0], "-p");
  EXPECT_EQ(args[1], "P");
  EXPECT_EQ(args[6], "--always-approve");
  EXPECT_EQ(args[10], "run_terminal_cmd,run_terminal_command,web_search,web_fetch,search_replace,write,Agent,spawn_subagent,bash,bash_tool");
}

struct TitleIndexTest : test::HomeTest {};

TEST_F(TitleIndexTest, RenameAndProvisionalTitle) {
  auto untitled = create_session_record(std::nullopt, std::string("Untitled"), false);
  auto named = create_session_record(std::nullopt, std::string("My notes"), false);
  ASSERT_TRUE(untitled && named);
  auto r = title_session_from_prompt(untitled->id, "  fix the   login\tpage\nmore");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->title, "fix the login page");
  auto kept = title_session_from_prompt(named->id, "anything");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->title, "My notes");
  EXPECT_EQ(title_session_from_prompt("nope", "x").error(), "session not found");
  EXPECT_EQ(rename_session_in_index(named->id, "  ").error(), "title empty");
  auto renamed = rename_session_in_index(named->id, "  Better  ");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->title, "Better");
  bool found = false;
  for (const auto& m : load_sessions_index()) {
    if (m.id == named->id) {
      EXPECT_EQ(m.title, "Better");
      found = true;
    }
  }
  EXPECT_TRUE(found);
}


// The fake agent stands in for the CLI: it records its argv, folder and environment, prints its steps.
struct TitleCliTest : test::HomeTest {
  std::shared_ptr<test::RecordingEmitter> rec = std::make_shared<test::RecordingEmitter>();
  AppHandle app = rec;
  std::shared_ptr<SessionCore> m = std::make_shared<SessionCore>();

  TitleRefineOptions options(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    TitleRefineOptions o;
    o.cli.cli_path = test::fake_agent_path().string();
    o.cli.limit = limit;
    o.wait = limit;
    return o;
  }
  std::optional<std::string> generate(const std::string& message, std::chrono::milliseconds limit) {
    auto [tx, rx] = Channel<std::optional<std::string>>::make();
    generate_title_with_cli(message, std::move(tx), options(limit).cli);
    auto got = rx.receive_until(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    return got ? *got : std::nullopt;
  }
  std::string stored_title(const std::string& id) {
    for (const auto& r : load_sessions_index())
      if (r.id == id) return r.title;
    return {};
  }
};

TEST_F(TitleCliTest, RunsConfinedWithTheFixedArguments) {
  test::FakeAgent fake(Json{{"steps", Json::array({Json{{"send_raw", "Error: rate limited"}},
                                                   Json{{"send_raw", "\u300CFix login page\u300D"}},
                                                   Json{{"exit", 3}}})}});
  EXPECT_EQ(generate("fix the login page please", std::chrono::seconds(10)), "Fix login page");
  Json start = fake.start_record();
  ASSERT_TRUE(start.is_object());
  std::vector<std::string> argv = start["argv"].get<std::vector<std::string>>();
  EXPECT_EQ(argv, title_cli_args(title_prompt(UiLocale::En, "fix the login page please")));
  EXPECT_EQ(start["env"]["MORVET_HOME"], agent_home_dir("independent").string());
  const std::string cwd = start["cwd"].get<std::string>();
  EXPECT_NE(cwd.find("morvet-title-"), std::string::npos) << cwd;
  EXPECT_FALSE(std::filesystem::exists(cwd));  // the scratch folder is removed after the run
}

TEST_F(TitleCliTest, AHungCliIsKilledAtItsLimit) {
  test::FakeAgent fake(Json{{"steps", Json::array({Json{{"hang", true}}})}});
  const auto t0 = std::chrono::steady_clock::now();
  // Long enough for the fake agent to start and note its pid on a loaded machine before it is killed.
  EXPECT_EQ(generate("x", std::chrono::milliseconds(1500)), std::nullopt);
  // Its end and the reaping of what it started take longer under the address sanitizer on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(test::kUnderAddressSanitizer ? 10 : 5));
}

TEST_F(TitleCliTest, RefinedTitleIsStoredAndAnnounced) {
  test::FakeAgent fake(Json{{"steps", Json::array({Json{{"send_raw", "Login page fix"}}})}});
  auto meta = title_session_from_prompt(create_session_record(std::nullopt, std::string("Untitled"), false)->id,
                                        "fix the login page");
  ASSERT_TRUE(meta);
  refine_session_title(m, app, meta->id, "fix the login page", options());
  EXPECT_EQ(stored_title(meta->id), "Login page fix");
  auto titles = rec->named("session://title");
  ASSERT_EQ(titles.size(), 1u);
  EXPECT_EQ(titles[0].payload, (Json{{"sessionId", meta->id}, {"title", "Login page fix"}}));
  EXPECT_TRUE(rec->named("session://state").empty());  // not the live session
}

TEST_F(TitleCliTest, ARenameDuringTheRunWins) {
  test::FakeAgent fake(Json{{"steps", Json::array({Json{{"sleep_ms", 300}}, Json{{"send_raw", "Generated"}}})}});
  auto meta = create_session_record(std::nullopt, std::string("New chat"), false);
  ASSERT_TRUE(meta);
  std::thread job([&] { refine_session_title(m, app, meta->id, "first message", options()); });
  ASSERT_TRUE(rename_session_in_index(meta->id, "Mine"));
  job.join();
  EXPECT_EQ(stored_title(meta->id), "Mine");
  EXPECT_TRUE(rec->named("session://title").empty());
}

TEST_F(TitleCliTest, LiveTitleChangesOnlyWhenItDiffers) {
  SessionMeta meta;
  meta.id = "s1";
  meta.title = "Same";
  tables(*m).live.with([&](auto& slot) { slot = new_session_entry("s1", "P", meta); });
  set_live_session_title(*m, app, "s1", " Same ");
  set_live_session_title(*m, app, "s1", "   ");
  set_live_session_title(*m, app, "other", "New");
  EXPECT_TRUE(rec->named("session://state").empty());
  set_live_session_title(*m, app, "s1", "New");
  ASSERT_EQ(rec->named("session://state").size(), 1u);
  EXPECT_EQ(rec->named("session://state")[0].payload["title"], "New");
}

}  // namespace
}  // namespace morvet
