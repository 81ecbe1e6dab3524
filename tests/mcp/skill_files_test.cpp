// Skill roots, the SKILL.md guard, skill names and the template, creating, reading and saving skills,
// and the skill list over a fixture of roots.
#include <unistd.h>

#include <fmt/format.h>

#include "core/text_util.hpp"
#include "files/preview.hpp"
#include "mcp/fixture.hpp"
#include "mcp/skill_files.hpp"
#include "mcp/skill_list.hpp"
#include "stores/projects.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

// The tests work on real files under a temporary home and compare error texts in full. Roots are
// collected first and handed to the guard, while create, read and save take a path with an
// optional project and are checked through what is left on disk. The list tests put files in the
// same roots and look at how entries that share a name are merged. The path helpers create
// nothing, so each test makes the folders it needs, and writing into a project also needs
// add_project first.
class SkillFiles : public McpTest {
 protected:
  fs::path user_root() const { return home_.home() / ".zivo" / "skills"; }
  // create_skill writes user-scope skills here, not under user_root.
  fs::path agent_root() const { return home_.app_home() / "agent-home" / "skills"; }
  fs::path project() const { return home_.root() / "proj"; }
  // The project has to be saved as well as created on disk, because project writes are refused for
  // a folder that is not registered. A failed ASSERT leaves only this helper, and the calling test
  // goes on.
  void add_project() {
    fs::create_directories(project());
    Project p;
    p.id = "p1";
    p.name = "proj";
    p.path = project().string();
    ASSERT_TRUE(save_projects({p}));
  }
};

TEST(SkillNames, SanitizeRules) {
  // Letters are lowered, and spaces and underscores become hyphens. Runs shrink to one hyphen and
  // the ends are trimmed, so " --A--B-- " gives "a-b". The é leaves nothing of itself in
  // "caf-tools".
  const std::pair<const char*, const char*> ok[] = {
      {"My Skill_Two", "my-skill-two"}, {" --A--B-- ", "a-b"}, {"Café Tools", "caf-tools"}, {"x9", "x9"}};
  for (const auto& [in, out] : ok) EXPECT_EQ(sanitize_skill_name(in).value(), out) << in;
  // Blank input is told apart from input that cleaning empties: two spaces give "required", while
  // "ééé" gives "too short". The reserved name is matched whatever its case.
  const std::pair<std::string, const char*> bad[] = {
      {"  ", "skill name is required"},
      {"a", "skill name too short (min 2 characters after sanitize)"},
      {"ééé", "skill name too short (min 2 characters after sanitize)"},
      {"Bundled", "skill name is reserved"},
      {std::string(65, 'a'), "skill name too long (max 64 characters)"},
  };
  for (const auto& [in, msg] : bad) EXPECT_EQ(sanitize_skill_name(in).error(), msg) << in;
  // With the 65 characters refused above, this fixes the limit as inclusive: 64 is the longest
  // name accepted.
  EXPECT_TRUE(sanitize_skill_name(std::string(64, 'a')));
}

TEST(SkillNames, TemplateAndTextNormalisation) {
  // One text is normalised in two ways. The description becomes a single line with its white space
  // collapsed and its quotes escaped. The body keeps its quotes and inner spaces, but CRLF becomes
  // LF, five line breaks shrink to one blank line, and the trailing spaces go. The heading comes
  // from the name, with hyphens as spaces and each word capitalised.
  EXPECT_EQ(build_skill_md("my-cool-skill", "Say \"hi\"\r\n\r\n\r\n\r\n\r\nThen   stop  "),
            "---\nname: my-cool-skill\ndescription: Say \\\"hi\\\" Then stop\n---\n\n# My Cool Skill\n\n"
            "Say \"hi\"\n\nThen   stop\n\n## Steps\n\n1. Clarify the goal with the user if anything is ambiguous.\n"
            "2. Perform the task following the instructions above.\n3. Summarize what you did and any follow-ups.\n");
  // Empty text still yields a usable file, as the description and the body each get their own
  // stock sentence.
  const std::string md = build_skill_md("x2", "");
  EXPECT_NE(md.find("description: Describe what this skill does and when to use it (include trigger phrases).\n"), std::string::npos);
  EXPECT_NE(md.find("\nDescribe the workflow this skill should automate.\n"), std::string::npos);
  // 1999 ASCII bytes then a two-byte character: the cut falls before it.
  const std::string cut = normalize_skill_text(std::string(1999, 'a') + "é" + "tail");
  // The é would end at byte 2001. The result stops at 1999 bytes instead of keeping half a
  // character, and nothing after the cut is kept.
  EXPECT_EQ(cut, std::string(1999, 'a'));
}

TEST_F(SkillFiles, GuardAcceptsOnlySkillFilesDirectlyInARoot) {
  const auto roots = collect_skill_roots(std::nullopt);
  // Three roots exist without a project, a blank project counts as none, and a project adds two,
  // making five. The test never creates the project folder, so its roots are counted without it.
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(collect_skill_roots(std::string("  ")).size(), 3u);
  EXPECT_EQ(collect_skill_roots(project().string()).size(), 5u);
  // The lower-case file name passes too, and the test has not created the file, so a path can be
  // checked before anything is written there.
  EXPECT_TRUE(ensure_path_in_skill_roots(user_root() / "s" / "skill.md", roots));
  // Each row breaks one rule. The accepted shape is root, one folder, then the file, so "deeper"
  // is one level too many. The ".." row would resolve to a valid place in the same root and is
  // still refused for its spelling.
  const std::pair<fs::path, const char*> refused[] = {
      {user_root() / "s" / "README.md", "path not allowed: only SKILL.md may be edited"},
      {user_root() / "bundled" / "SKILL.md", "path not allowed: bundled skills are read-only"},
      {user_root() / "s" / "deeper" / "SKILL.md", "path not allowed: outside known skills roots"},
      {user_root() / "s" / ".." / "t" / "SKILL.md", "path not allowed: traversal"},
      {home_.root() / "elsewhere" / "s" / "SKILL.md", "path not allowed: outside known skills roots"},
  };
  for (const auto& [p, msg] : refused) EXPECT_EQ(ensure_path_in_skill_roots(p, roots).error(), msg) << p;
}

TEST_F(SkillFiles, LinksOutOfTheRootsAreRefused) {
  const auto roots = collect_skill_roots(std::nullopt);
  fs::create_directories(user_root());
  fs::create_directories(home_.root() / "outside");
  write_file(home_.root() / "outside" / "SKILL.md", "x");
  // A skill folder that is a link to a folder elsewhere, with and without a SKILL.md in it.
  fs::create_directory_symlink(home_.root() / "outside", user_root() / "linked");
  // The file exists and its path reads as if it lay in the root, so the refusal has to come from
  // resolving the linked folder.
  EXPECT_EQ(ensure_path_in_skill_roots(user_root() / "linked" / "SKILL.md", roots).error(),
            "path not allowed: outside known skills roots");
  fs::create_directories(home_.root() / "empty-outside");
  fs::create_directory_symlink(home_.root() / "empty-outside", user_root() / "hollow");
  // There is no file to resolve here, so the guard must resolve the parent folder. Otherwise a new
  // SKILL.md could be written outside through the link.
  EXPECT_EQ(ensure_path_in_skill_roots(user_root() / "hollow" / "SKILL.md", roots).error(),
            "path not allowed: outside known skills roots");
  // A SKILL.md that links nowhere.
  fs::create_directories(user_root() / "dangling");
  // The folder itself is a real one inside the root, so a check of the parent alone would let this
  // through, and a write would follow the link to its target.
  fs::create_symlink(home_.root() / "nowhere" / "SKILL.md", user_root() / "dangling" / "SKILL.md");
  EXPECT_EQ(ensure_path_in_skill_roots(user_root() / "dangling" / "SKILL.md", roots).error(),
            "path not allowed: dangling SKILL.md link");
  // A root that is itself a link is followed.
  fs::create_directories(home_.root() / "real-root" / "s");
  write_file(home_.root() / "real-root" / "s" / "SKILL.md", "x");
  fs::create_directories(home_.home() / ".morvet");
  fs::create_directory_symlink(home_.root() / "real-root", home_.home() / ".morvet" / "skills");
  // The roots were collected before this link existed, so the guard resolves root and file when it
  // is called. Both then lead into real-root, unlike a link placed below a root.
  EXPECT_TRUE(ensure_path_in_skill_roots(home_.home() / ".morvet" / "skills" / "s" / "SKILL.md", roots));
}

TEST_F(SkillFiles, CreateThenReadAndSave) {
  // The scope is trimmed and its case ignored, so " User " means user.
  auto made = create_skill("My Skill_Two", "Does things.", std::nullopt, std::string(" User "));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->name, "my-skill-two");
  EXPECT_EQ(made->root, path_text(agent_root()));
  EXPECT_TRUE(made->created);
  const fs::path file = agent_root() / "my-skill-two" / "SKILL.md";
  EXPECT_EQ(made->path, path_text(file));
  const std::string first = read_file(file);

  // This spelling cleans to the same folder name, and leaving out the scope means user. The
  // existing file is reported as a success and keeps its bytes, so the new description goes
  // unused.
  auto again = create_skill("my skill two", "Other words.", std::nullopt, std::nullopt);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->already_existed);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(read_file(file), first);

  // The folder is passed instead of the file, and the reader finds the SKILL.md in it.
  auto read = read_skill_file(path_text(file.parent_path()), std::nullopt);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->name, "my-skill-two");
  EXPECT_EQ(read->content, first);

  // The modification time from the read acts as a version. Adding 7 ms makes it differ from the
  // one on disk, so the save is refused, and the message carries both numbers for the caller.
  auto stale = write_skill_file(path_text(file), "new", read->mtime_ms + 7, std::nullopt);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), fmt::format("CONFLICT: file changed on disk (mtime {}, expected {})", read->mtime_ms, read->mtime_ms + 7));
  auto saved = write_skill_file(path_text(file), "new", read->mtime_ms, std::nullopt);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read_file(file), "new");
  EXPECT_EQ(saved->size, 3u);

  // Saving does not create a skill. No expected time is given, so the missing file decides the
  // result, and the error names the SKILL.md that was added to the folder path.
  EXPECT_EQ(write_skill_file(path_text(agent_root() / "absent"), "x", std::nullopt, std::nullopt).error(),
            "not a file: " + path_text(agent_root() / "absent" / "SKILL.md"));
  EXPECT_EQ(read_skill_file("a/../b", std::nullopt).error(), "path not allowed: traversal");
}

TEST_F(SkillFiles, ScopesAndProjectRoots) {
  EXPECT_EQ(create_skill("ab", "", std::nullopt, std::string("team")).error(), "invalid skill scope 'team' (expected user or project)");
  // "Project" is recognised despite its capital, so the complaint is about the missing path and
  // not the scope.
  EXPECT_EQ(create_skill("ab", "", std::nullopt, std::string("Project")).error(), "project scope requires an active project path");
  EXPECT_EQ(create_skill("ab", "", std::string("../x"), std::string("project")).error(), "invalid project path");
  // A folder that is no known project gets no skill written into it.
  EXPECT_EQ(create_skill("ab", "", project().string(), std::string("project")).error(), "path not allowed: outside known skills roots");
  // The refusal comes before any folder is made, so a failed call leaves no trace in the project.
  EXPECT_FALSE(fs::exists(project() / ".zivo"));
  add_project();
  // The same call succeeds once the project is created and registered.
  auto made = create_skill("ab", "", project().string(), std::string("project"));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->path, path_text(project() / ".zivo" / "skills" / "ab" / "SKILL.md"));
}

// A project's skills folder that links out of the project is no skills root: nothing is created
// through it, nor read or written through its files.
TEST_F(SkillFiles, AProjectSkillsFolderLinkedOutsideIsRefused) {
  // The project is registered here, so the refusals below are due to the link and not to an
  // unknown project.
  add_project();
  const fs::path outside = home_.root() / "outside";
  fs::create_directories(outside / "old");
  write_file(outside / "old" / "SKILL.md", "x");
  fs::create_directories(project() / ".zivo");
  fs::create_directory_symlink(outside, project() / ".zivo" / "skills");
  auto made = create_skill("ab", "", project().string(), std::string("project"));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "path not allowed: outside known skills roots");
  EXPECT_FALSE(fs::exists(outside / "ab"));
  EXPECT_FALSE(write_skill_file(path_text(project() / ".zivo" / "skills" / "old" / "SKILL.md"), "y", std::nullopt,
                                project().string()));
  EXPECT_EQ(read_file(outside / "old" / "SKILL.md"), "x");
  // A link that stays inside the project is followed.
  fs::create_directories(project() / "kept-skills");
  fs::create_directories(project() / ".morvet");
  fs::create_directory_symlink(project() / "kept-skills", project() / ".morvet" / "skills");
  // Write roots are returned under their own paths, not their resolved targets, so the inner link
  // is found as .morvet/skills while the outward one is left out.
  const auto roots = collect_skill_write_roots(project().string());
  EXPECT_NE(std::find(roots.begin(), roots.end(), project() / ".morvet" / "skills"), roots.end());
  EXPECT_EQ(std::find(roots.begin(), roots.end(), project() / ".zivo" / "skills"), roots.end());
}

TEST_F(SkillFiles, ListMergesRootsProjectFirst) {
  // This name differs from the project's "shared" only in case, and so does the front matter key
  // from its usual spelling. Both must still match.
  write_file(user_root() / "one" / "SKILL.md", "---\nname: Shared\ndescription: \"from home\"\nUser-Invocable: No\n---\n");
  write_file(user_root() / "two" / "skill.md", "no front matter");
  write_file(user_root() / ".hidden" / "SKILL.md", "---\nname: hidden\n---\n");
  fs::create_directories(user_root() / "empty");
  write_file(project() / ".zivo" / "skills" / "p" / "SKILL.md", "---\nname: shared\ndescription: |\n  more\n---\n");
  // Skills are switched off by name in this file, which is why "two" is listed with enabled false
  // instead of being dropped.
  write_file(home_.app_home() / "extensions.json", R"({"mcp":{},"skills":{"two":false}})");
  const Json list = skills_list_json(project().string());
  // The missing CLI is reported beside the skills found on disk and does not empty the list.
  EXPECT_EQ(list["error"], "Morvet CLI not found");
  ASSERT_EQ(list["skillRoots"].size(), 5u);
  ASSERT_EQ(list["skills"].size(), 2u) << list.dump();
  EXPECT_EQ(list["skills"][0]["name"], "shared");
  EXPECT_EQ(list["skills"][0]["source"], "project");
  // The front-matter reader takes only the rest of the key's line, so a YAML block marker comes
  // through as the text itself and the indented line is not joined.
  EXPECT_EQ(list["skills"][0]["description"], "|");
  // Comparing the whole dump makes an extra or missing key fail too. A file without front matter
  // takes its folder's name, an empty description and the invocable default.
  EXPECT_EQ(list["skills"][1].dump(),
            Json({{"description", ""}, {"enabled", false}, {"name", "two"},
                  {"path", path_text(user_root() / "two" / "skill.md")}, {"source", "user"}, {"userInvocable", true}})
                .dump());
  // Without the project only the home skill of that name is left, not invocable.
  const Json home_only = skills_list_json(std::nullopt);
  EXPECT_EQ(home_only["skills"][0]["name"], "Shared");
  EXPECT_EQ(home_only["skills"][0]["description"], "from home");
  EXPECT_EQ(home_only["skills"][0]["userInvocable"], false);
}

TEST(SkillList, CliSkillsAndTheMerge) {
  // The first skill's own path wins over the one inside its source, a source that is a number
  // becomes "unknown", and the blank name is dropped, so four items give three entries.
  const Json report = Json::parse(R"({"skills":[{"name":" x ","source":{"type":"plugin","path":"/a"},"path":"/b"},
    {"name":"y","source":5,"user_invocable":false},{"name":" "},{"name":"Review"}]})");
  const auto cli = skills_from_inspect(report);
  ASSERT_EQ(cli.size(), 3u);
  EXPECT_EQ(cli[0].name, "x");
  EXPECT_EQ(cli[0].source, "plugin");
  EXPECT_EQ(cli[0].path, "/b");
  EXPECT_EQ(cli[1].source, "unknown");
  EXPECT_FALSE(cli[1].user_invocable);
  // "review" and "Review" count as one skill and the disk entry replaces the CLI's, so three and
  // one merge to three.
  const auto merged = merge_skill_lists(cli, {SkillEntry{"review", std::string("disk"), "user", "/r", true}});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].name, "review");
  EXPECT_EQ(merged[0].description, "disk");
}

}  // namespace
}  // namespace morvet
