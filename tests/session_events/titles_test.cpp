// Session titles: placeholders, provisional titles, the agent CLI's answer and the index updates.
#include <gtest/gtest.h>

#include "session_manager/titles.hpp"
#include "support/temp_home.hpp"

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
  std::string p = title_prompt(TitleLocale::English, msg);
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

}  // namespace
}  // namespace morvet
