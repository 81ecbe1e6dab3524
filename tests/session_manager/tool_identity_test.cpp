// Tool-call identity, targets, path normalisation and media references.
#include <gtest/gtest.h>

#include "session_manager/tool_identity.hpp"

namespace morvet {
namespace {

using Opt = std::optional<std::string>;

TEST(ToolIdentity, ResolveFillsWhatLaterUpdatesLeaveOut) {
  ToolIdentityMap map;
  record_tool_name_from_meta(map, "s1", "t1", "bash", "Run ls", Json::object());
  auto r = resolve_tool_identity(map, "s1", "t1", "tool", "");
  EXPECT_EQ(r.name, "bash");
  EXPECT_EQ(r.title, "Run ls");

  // Record then resolve with the same values: an update named "tool" keeps its agent-given name.
  record_tool_name_from_meta(map, "s1", "t2", "tool", "", Json{{"toolName", " Grep "}});
  r = resolve_tool_identity(map, "s1", "t2", "tool", "");
  EXPECT_EQ(r.name, "Grep");
  EXPECT_EQ(r.title, "Grep");
  EXPECT_EQ(r.meta_tool_name, "Grep");

  // Unknown ids and empty session ids give back exactly what was passed.
  r = resolve_tool_identity(map, "s1", "nope", " x ", " y ");
  EXPECT_EQ(r.name, " x ");
  EXPECT_EQ(r.title, " y ");
  r = resolve_tool_identity(map, "", "t1", "tool", "");
  EXPECT_EQ(r.name, "tool");
}

TEST(ToolIdentity, RecordReplacesWholeEntryAndHonoursCap) {
  ToolIdentityMap map;
  record_tool_name_from_meta(map, "s", "a", "bash", "Run", Json::object());
  record_tool_name_from_meta(map, "s", "a", "", "", Json{{"rawInput", {{"path", "/x"}}}});
  auto e = map.find("s", "a");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->given_name, "");
  EXPECT_EQ(e->given_title, "");
  EXPECT_EQ(e->input_target, Opt("/x"));

  // A numeric toolName does not fall back to tool_name.
  record_tool_name_from_meta(map, "s", "b", "n", "", Json{{"toolName", 5}, {"tool_name", "other"}});
  EXPECT_EQ(map.find("s", "b")->meta_tool_name, "");

  // Nothing to record: no entry.
  record_tool_name_from_meta(map, "s", "c", " ", "", Json::object());
  EXPECT_FALSE(map.find("s", "c"));

  for (int i = 0; map.size("s") < kToolIdentityCap; ++i) {
    record_tool_name_from_meta(map, "s", "id" + std::to_string(i), "n", "", Json::object());
  }
  record_tool_name_from_meta(map, "s", "new", "n", "", Json::object());
  EXPECT_FALSE(map.find("s", "new"));
  record_tool_name_from_meta(map, "s", "a", "updated", "", Json::object());
  EXPECT_EQ(map.find("s", "a")->given_name, "updated");
}

TEST(ToolIdentity, InputTarget) {
  EXPECT_EQ(tool_input_target(Json{{"rawInput", "null"}}), std::nullopt);
  EXPECT_EQ(tool_input_target(Json{{"rawInput", {{"path", "  /a/b  "}}}}), Opt("/a/b"));
  EXPECT_EQ(tool_input_target(Json{{"rawInput", 3}, {"raw_input", {{"path", "/p"}}}}), std::nullopt);
  EXPECT_EQ(tool_input_target(Json{{"raw_input", {{"cmd", "ls"}, {"url", "u"}}}}), Opt("ls"));
  EXPECT_EQ(tool_input_target(Json{{"rawInput", {{"path", " "}, {"query", "q"}}}}), Opt("q"));
}

TEST(ToolIdentity, ExtractTarget) {
  // A null first pointer stops the pointer list: the target comes from the text search.
  Json v = {{"locations", {{{"path", nullptr}}}},
            {"rawInput", {{"path", "/ignored"}}},
            {"rawOutput", "see https://vidrel.com/editor/123). done"}};
  auto t = extract_tool_target(v);
  EXPECT_EQ(t.target, Opt("https://vidrel.com/editor/123"));

  Json w = {{"rawInput", {{"path", ""}, {"command", std::string(300, 'x')}}}};
  t = extract_tool_target(w);
  EXPECT_EQ(t.target, Opt(""));
  EXPECT_EQ(t.detail, Opt(std::string(240, 'x')));

  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "é";
  t = extract_tool_target(Json{{"rawInput", {{"query", wide}}}});
  EXPECT_EQ(t.detail->size(), 480u);  // 240 characters of two bytes

  Json h = {{"rawOutput", {{"browserHandoff", {{"url", "https://vidrel.com/x"}}}}}};
  t = extract_tool_target(h);
  EXPECT_EQ(t.target, Opt("https://vidrel.com/x"));
  EXPECT_EQ(t.detail, Opt(R"({"url":"https://vidrel.com/x"})"));

  EXPECT_EQ(extract_tool_target(Json{{"rawOutput", "https://vidrel.com/plain"}}).target, std::nullopt);
}

TEST(ToolIdentity, FindUrlContaining) {
  EXPECT_EQ(find_url_containing("Open https://a.com/x.", "a.com"), Opt("https://a.com/x"));
  EXPECT_EQ(find_url_containing("(https://a.com/y) end", "a.com"), Opt("https://a.com/y"));
  EXPECT_EQ(find_url_containing("http://a", "a"), std::nullopt);
  EXPECT_EQ(find_url_containing("https://b.com/ and https://A.com/z", "a.com"), Opt("https://A.com/z"));
}

TEST(ToolIdentity, NormalizeToolPath) {
  struct Case {
    const char* in;
    Opt out;
  };
  const Case cases[] = {
      {"  /a//b/ ", "/a/b"},
      {"///x", "/x"},
      {"/", "/"},
      {"//localhost/x", "https://localhost/x"},
      {"//cdn.example.com/i.png", "https://cdn.example.com/i.png"},
      {"//intranet/x", std::nullopt},
      {"src/a.rs", std::nullopt},
      {"{path}", std::nullopt},
      {"C:", std::nullopt},
      {"C:\\x\\y.png", "C:\\x\\y.png"},
      {"https://h/a//b", "https://h/a//b"},
      {"", std::nullopt},
      {"x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_tool_path(c.in), c.out) << c.in;
}

TEST(ToolIdentity, CanonicalToolPath) {
  EXPECT_EQ(canonical_tool_path("/tmp/a%20b.png").name, "a b.png");
  EXPECT_EQ(canonical_tool_path("/tmp/a%20b.png").path, "/tmp/a%20b.png");
  EXPECT_EQ(canonical_tool_path("https://h/dir/").name, "");
  EXPECT_EQ(canonical_tool_path("/tmp/x%4").name, "x%4");
  EXPECT_EQ(canonical_tool_path("/a/b/.").name, "b");
  EXPECT_EQ(canonical_tool_path("/a/..").name, "/a/..");
  EXPECT_FALSE(canonical_tool_path("/a").announced);
}

TEST(ToolIdentity, MediaPaths) {
  EXPECT_TRUE(is_media_path("PHOTO.JPEG"));
  EXPECT_TRUE(is_media_path("x.bmp"));
  EXPECT_FALSE(is_media_path("a.png.txt"));
  EXPECT_TRUE(is_media_path("clip.MOV"));
  EXPECT_FALSE(is_media_path("png"));
  EXPECT_TRUE(is_local_media_file("/tmp/a.png"));
  EXPECT_FALSE(is_local_media_file("/a.png"));
  EXPECT_FALSE(is_local_media_file("https://h/a.png"));
  EXPECT_TRUE(is_local_media_file("D:/pics/a.png"));
  EXPECT_EQ(media_ref_from_value(" https://h/a.png "), Opt("https://h/a.png"));
  EXPECT_EQ(media_ref_from_value("/a.png"), std::nullopt);
}

TEST(ToolIdentity, FindMediaRefsInText) {
  EXPECT_EQ(find_media_refs_in_text("local /tmp/x.png then see (https://h/i.png) now"), Opt("https://h/i.png"));
  EXPECT_EQ(find_media_refs_in_text("saved to /tmp/out.png."), Opt("/tmp/out.png"));
  EXPECT_EQ(find_media_refs_in_text("file:/a/b.png"), Opt("/a/b.png"));
  EXPECT_EQ(find_media_refs_in_text("x/a/b.png"), std::nullopt);
  EXPECT_EQ(find_media_refs_in_text("look `/Users/me/My Pics/a.png` here"), Opt("/Users/me/My Pics/a.png"));
  EXPECT_EQ(find_media_refs_in_text("图片（/tmp/c.webp）。"), Opt("/tmp/c.webp"));
  EXPECT_EQ(find_media_refs_in_text("nothing here"), std::nullopt);
}

TEST(ToolIdentity, TerminalStatusAndTitlePreference) {
  EXPECT_FALSE(is_terminal_tool_status(""));
  EXPECT_TRUE(is_terminal_tool_status("Completed"));
  EXPECT_TRUE(is_terminal_tool_status("CANCELED"));
  EXPECT_FALSE(is_terminal_tool_status(" completed"));

  EXPECT_FALSE(prefer_new_tool_title("same", "same"));
  EXPECT_TRUE(prefer_new_tool_title("tool_step|in_progress|tool", "ok"));
  EXPECT_FALSE(prefer_new_tool_title("abcd", "wxyz"));
  EXPECT_FALSE(prefer_new_tool_title("long enough", "x|tool"));
  EXPECT_TRUE(prefer_new_tool_title(std::string(11 + 499, 'a'), "https://h/x"));
  EXPECT_FALSE(prefer_new_tool_title(std::string(11 + 500, 'a'), "https://h/x"));
}

}  // namespace
}  // namespace morvet
