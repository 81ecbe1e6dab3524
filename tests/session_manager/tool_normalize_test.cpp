// Tool-call normalisation, classification, summaries, media references and the open/finished bookkeeping.
#include <gtest/gtest.h>

#include "session_manager/tool_classify.hpp"
#include "session_manager/tool_normalize.hpp"
#include "stores/path_scope.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

TEST(ToolNormalize, KindAndTitleTable) {
  struct Case {
    const char* name;
    const char* json;
    const char* title;
    const char* kind;
    const char* want_kind;
    const char* want_title;
  };
  const std::vector<Case> cases = {
      {"server and tool name", R"({"rawInput":{"tool_name":"read_file"},"rawOutput":{"server_name":"fs"}})", "Tool",
       "", "use_tool", "fs__read_file"},
      {"tool name already prefixed", R"({"rawInput":{"tool_name":"fs__read"},"rawOutput":{"server":"fs"}})", "", "",
       "use_tool", "fs__read"},
      {"meta name only", R"({"_meta":{"z.od":{"tool":{"name":"SearchTool"}}}})", "", "", "search_tool",
       "search_tool"},
      {"query only", R"({"rawInput":{"query":"  pdf parser "}})", "", "", "search_tool",
       "Search tools: \"pdf parser\""},
      {"kind without json", "{}", "", "edit_file", "edit_file", "edit file"},
      {"nothing at all", "{}", "", "", "tool", "tool"},
      {"placeholder title kept", "{}", "tool", "read", "read", "tool"},
      {"kind Other kept", "{}", "notes", "Other", "Other", "notes"},
      {"other kind with fetch title", "{}", "Fetch: https://x.y", "other", "web_fetch", "Fetch: https://x.y"},
      {"web search title", "{}", "Web Search results", "", "web_search", "Web Search results"},
      {"mcp title", "{}", "github__create_issue", "", "use_tool", "github__create_issue"},
      {"kind with blanks kept", "{}", "notes", "  Edit ", "Edit", "notes"},
      {"toolName key", R"({"toolName":" grep ","tool_name":"other"})", "", "search", "search", "grep"},
      {"variant UseTool", R"({"rawInput":{"variant":"UseTool"}})", "", "", "use_tool", "use_tool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = normalize_tool_kind_and_title(Json::parse(c.json), c.title, c.kind);
    EXPECT_EQ(n.kind, c.want_kind);
    EXPECT_EQ(n.title, c.want_title);
  }
}

TEST(ToolClassify, KindsSummariesAndCompaction) {
  EXPECT_EQ(classify_tool_kind("other", "fetch: x"), "web_fetch");
  EXPECT_EQ(classify_tool_kind("Search", ""), "web_search");
  EXPECT_EQ(classify_tool_kind("", "Search tools: \"x\""), "search_tool");
  EXPECT_EQ(classify_tool_kind(" Edit ", "notes"), "Edit");
  EXPECT_EQ(classify_tool_kind("", ""), "");

  EXPECT_EQ(compact_text("  one \n\t two  ", 240), "one two");
  EXPECT_EQ(compact_text(std::string(300, 'w'), 240), std::string(240, 'w'));
  EXPECT_EQ(compact_text("é\u3000ü", 3), "é ü");

  EXPECT_EQ(ledger_tool_summary("web_search", "search", std::string("d"), std::string("/p")), "/p");
  EXPECT_EQ(ledger_tool_summary("web_fetch", "fetch", std::string("https://x"), std::nullopt), "https://x");
  EXPECT_EQ(ledger_tool_summary("Tool", "read_file", std::nullopt, std::nullopt), "read file");
  EXPECT_EQ(ledger_tool_summary("Tool", "tool", std::nullopt, std::nullopt), "Tool");
  EXPECT_EQ(ledger_tool_summary("", "", std::nullopt, std::string("")), "tool");
  EXPECT_EQ(ledger_tool_summary("  Read   a.txt ", "read", std::nullopt, std::nullopt), "Read a.txt");
}

TEST(ToolClassify, LedgerFeedFollowsTheCallStates) {
  std::set<std::string> open, finished;
  std::map<std::string, std::chrono::steady_clock::time_point> started;
  ToolSets sets{open, started, finished};
  std::vector<std::string> written;
  auto update = [&](const std::string& id, const std::string& status) {
    bool already = tool_id_finished(finished, id);
    bool started_flag = track_tool_status(sets, id, status);
    if (auto f = tool_ledger_feed_for(status, started_flag, already)) written.push_back(f->event + ":" + f->outcome.value_or(""));
  };
  update("A", "in_progress");
  update("A", "in_progress");
  update("A", "completed");
  update("A", "completed");
  update("A", "in_progress");
  EXPECT_EQ(written, (std::vector<std::string>{"tool_start:", "tool_end:ok"}));
  EXPECT_TRUE(finished.count("A"));
  EXPECT_FALSE(open.count("A"));

  written.clear();
  update("B", "failed");
  EXPECT_EQ(written, (std::vector<std::string>{"tool_end:err"}));
  for (auto [status, outcome] : std::vector<std::pair<const char*, const char*>>{
           {"COMPLETE", "ok"}, {"cancelled", "err"}, {"rejected", "err"}}) {
    EXPECT_EQ(tool_ledger_feed_for(status, false, false)->outcome, outcome) << status;
  }
  // Released before its end: no tool_end afterwards.
  written.clear();
  update("C", "");
  release_open_tool(sets, "C");
  update("C", "completed");
  update("C", "in_progress");
  EXPECT_EQ(written, (std::vector<std::string>{"tool_start:"}));
  release_open_tool(sets, "");
  EXPECT_FALSE(finished.count(""));
}

TEST(ToolNormalize, TrackRefreshesTheStartInstantOfTheLatestRunningUpdate) {
  std::set<std::string> open, finished;
  std::map<std::string, std::chrono::steady_clock::time_point> started;
  ToolSets sets{open, started, finished};
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(2);
  EXPECT_TRUE(track_tool_status(sets, "A", "in_progress", t0));
  EXPECT_FALSE(track_tool_status(sets, "A", "pending", t0 + std::chrono::seconds(5)));
  EXPECT_EQ(started.at("A"), t0 + std::chrono::seconds(5));
  EXPECT_TRUE(track_tool_status(sets, "A", "Completed", t0 + std::chrono::seconds(6)));
  EXPECT_TRUE(started.empty());
}

TEST(ToolNormalize, EditTexts) {
  auto e = edit_before_after(Json::parse(R"({"rawInput":{"old_string":5,"before":"b","new_string":""}})"));
  EXPECT_FALSE(e.before);  // the first resolving pointer decides
  EXPECT_FALSE(e.after);
  std::string big(250000, 'n');
  e = edit_before_after(Json{{"rawInput", {{"oldStr", 1}, {"previous", "p"}, {"content", big}}}});
  EXPECT_EQ(e.before, "p");
  ASSERT_TRUE(e.after);
  EXPECT_EQ(e.after->size(), 200000u);
}

TEST(ToolNormalize, MediaNamingRules) {
  const Json none = Json::object();
  EXPECT_FALSE(tool_output_may_name_media("", "execute", "x", none));
  EXPECT_FALSE(tool_output_may_name_media("read_file", "other", "x", none));
  EXPECT_FALSE(tool_output_may_name_media("", "listing", "x", none));
  EXPECT_FALSE(tool_output_may_name_media("todo_write", "", "x", none));
  EXPECT_TRUE(tool_output_may_name_media("", "todo", "x", none));
  EXPECT_FALSE(tool_output_may_name_media("", "x", "Run Command", none));
  EXPECT_FALSE(tool_output_may_name_media("", "use_tool", "x", Json::parse(R"({"rawInput":{"command":"ls"}})")));
  EXPECT_FALSE(tool_output_may_name_media("", "use_tool", "x", Json::parse(R"({"raw_input":{"command":"ls"}})")));
  EXPECT_TRUE(tool_output_may_name_media("", "use_tool", "x", Json::parse(R"({"rawInput":{"command":null},"raw_input":{"command":"ls"}})")));
}

struct MediaTest : test::HomeTest {};

TEST_F(MediaTest, StructuredReferencesAreForcedButStayInsideSafeFolders) {
  test::TempDir project, safe, elsewhere;
  fs::path in_project = project.path() / "out.png";
  test::write_file(in_project, "png");
  fs::path safe_png = safe.path() / "gen.PNG";
  test::write_file(safe_png, "png");
  fs::path other_png = elsewhere.path() / "secret.png";
  test::write_file(other_png, "png");

  std::vector<fs::path> allowed;
  MediaScope scope;
  scope.in_allowlist = [](const fs::path&) { return true; };
  scope.allow_file = [&](const fs::path& p, const std::vector<fs::path>&) { allowed.push_back(p); };
  scope.extra_roots = {safe.path()};
  const std::optional<std::string> root = project.path().string();

  EXPECT_EQ(resolve_media_ref(in_project.string(), root, false, scope), in_project.string());
  EXPECT_EQ(resolve_media_ref(safe_png.string(), root, true, scope), safe_png.string());
  EXPECT_FALSE(resolve_media_ref(other_png.string(), root, true, scope));  // outside every safe folder
  EXPECT_FALSE(resolve_media_ref((project.path() / "missing.png").string(), root, true, scope));
  EXPECT_FALSE(resolve_media_ref(project.path().string() + "/notes.txt", root, true, scope));
  EXPECT_EQ(resolve_media_ref("https://cdn.example/a.webp", root, false, scope), "https://cdn.example/a.webp");
  EXPECT_FALSE(resolve_media_ref("https://cdn.example/a.html", root, false, scope));
  // Exactly the accepted files were made servable, never their folders.
  ASSERT_EQ(allowed.size(), 2u);
  EXPECT_EQ(allowed[0], in_project);
  EXPECT_EQ(allowed[1], safe_png);

  // Without force a file outside the project must also be in the allowlist.
  scope.in_allowlist = [](const fs::path&) { return false; };
  EXPECT_FALSE(resolve_media_ref(safe_png.string(), root, false, scope));
  EXPECT_FALSE(pick_generated_media(std::nullopt, safe_png.string(), root, scope));
  EXPECT_EQ(pick_generated_media(safe_png.string(), std::nullopt, root, scope), safe_png.string());
  EXPECT_EQ(path_attachment_ref(in_project.string(), root, scope), in_project.string());
  EXPECT_FALSE(path_attachment_ref(std::nullopt, root, scope));

  // The default safe folders are the application home and the temporary folder.
  scope.extra_roots.clear();
  EXPECT_EQ(resolve_media_ref(safe_png.string(), std::nullopt, true, scope), safe_png.string());
}

// The application's scope registers what an open of the name finds, and only inside the folder it was
// accepted for: a project name that leads out through a link is shown, never made servable.
TEST_F(MediaTest, AProjectLinkOutIsNeverRegistered) {
  test::ScopedEnv tmpdir("TMPDIR", (home_.root() / "tmp").string());
  fs::create_directories(home_.root() / "tmp");
  refresh_path_scope_roots();
  const fs::path proj = home_.root() / "proj";
  const fs::path outside = home_.root() / "outside";
  test::write_file(proj / "real.png", "png");
  test::write_file(outside / "secret.png", "png");
  fs::create_symlink(outside / "secret.png", proj / "leak.png");
  const MediaScope scope = path_scope_media_scope();
  const std::optional<std::string> root = proj.string();
  EXPECT_EQ(resolve_media_ref((proj / "real.png").string(), root, false, scope), (proj / "real.png").string());
  EXPECT_TRUE(path_in_scope(proj / "real.png"));
  EXPECT_FALSE(path_in_scope(proj / "other.png"));
  EXPECT_EQ(resolve_media_ref((proj / "leak.png").string(), root, false, scope), (proj / "leak.png").string());
  EXPECT_FALSE(path_in_scope(outside / "secret.png"));
}

TEST_F(MediaTest, StructuredAndOutputTextReferences) {
  test::TempDir dir;
  fs::path png = dir.path() / "shot.png";
  test::write_file(png, "x");
  Json content_item = Json{{"type", "text"}, {"text", Json{{"thumbnail", png.string()}}.dump()}};
  Json call = Json{{"content", Json::array({Json{{"text", "not json"}}, content_item})}};
  EXPECT_EQ(structured_media_ref(call), png.string());
  EXPECT_EQ(structured_media_ref(Json{{"rawOutput", {{"imageUrl", "https://h.example/i.jpg"}}}}),
            "https://h.example/i.jpg");
  EXPECT_FALSE(structured_media_ref(Json{{"rawOutput", {{"path", "/no/such/dir"}}}}));
  EXPECT_EQ(output_text_media_ref(Json{{"rawOutput", {{"output", "saved to (" + png.string() + ") ok"}}}}),
            png.string());
  EXPECT_FALSE(output_text_media_ref(Json{{"rawOutput", {{"output", "nothing here"}}}}));

  std::vector<MessageAttachmentStored> list{{png.string(), "shot.png", false}};
  EXPECT_TRUE(attachments_contain_path(list, png.string()));
  EXPECT_FALSE(attachments_contain_path(list, png.string() + "/"));
}

}  // namespace
}  // namespace morvet
