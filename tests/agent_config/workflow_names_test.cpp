// Workflow slugs, the starter script and the merged listing of the three workflow folders.
#include <gtest/gtest.h>

#include "agent_config/agent_home_config.hpp"
#include "agent_config/workflow_names.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::HomeTest;
using test::write_file;

// Checks how a typed workflow name becomes a slug or an error, how that slug is written into the
// starter script, and how the scripts of the project, user and agent home folders merge into one
// list.
TEST(WorkflowNames, SanitiseTable) {
  // The ending goes whatever its case, and a run of separators shrinks to one: "  - a -- . b__- c
  // " gives "a-b_c". Two dots in a row, a slash or a leading underscore are refused instead of
  // repaired, and 96 characters is the longest name.
  const std::pair<std::string, std::string> cases[] = {
      {"   ", "invalid workflow name"},
      {".rhai", "invalid workflow name"},
      {"a/b", "invalid workflow name"},
      {"a..b", "invalid workflow name"},
      {"My Flow.v2.RHAI", "My-Flow-v2"},
      {"  - a -- . b__- c  ", "a-b_c"},
      {"\u00e9\u00e8", "invalid workflow name"},
      {"ReadMe", "reserved workflow name"},
      {"readme1", "readme1"},
      {"_x", "invalid workflow name"},
      {std::string(96, 'a'), std::string(96, 'a')},
      {std::string(97, 'a'), "invalid workflow name"},
  };
  for (const auto& [in, want] : cases) {
    auto r = sanitize_workflow_name(in);
    // The second column holds either the slug or the error text, whichever the call returned.
    EXPECT_EQ(r ? *r : r.error(), want) << in;
  }
  EXPECT_TRUE(is_valid_workflow_slug(" a-b_c "));
  EXPECT_FALSE(is_valid_workflow_slug("-a"));
}

TEST(WorkflowNames, ScaffoldCarriesTheSlug) {
  auto s = render_workflow_scaffold("My Flow");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->starts_with("// Workflow scaffold: My-Flow\n"));
  EXPECT_NE(s->find("    name: \"My-Flow\",\n"), std::string::npos);
  EXPECT_TRUE(s->ends_with("complete(#{ summary: \"template scaffold\", name: meta.name });\n"));
  EXPECT_EQ(std::count(s->begin(), s->end(), '\n'), 14);
  EXPECT_EQ(render_workflow_scaffold("readme").error(), "reserved workflow name");
}

TEST_F(HomeTest, ListingMergesScopesOncePerName) {
  const fs::path project = home_.home() / "proj";
  const fs::path pdir = project / ".zivo" / "workflows";
  const fs::path udir = home_.home() / ".zivo" / "workflows";
  const fs::path adir = app_agent_home_dir() / "workflows";
  // Of this folder's entries only Deploy counts; the others have a wrong ending, a hidden,
  // reserved or empty name, or are a folder.
  write_file(pdir / "Deploy.rhai", "");
  write_file(pdir / "notes.txt", "");
  write_file(pdir / ".hidden.rhai", "");
  write_file(pdir / "README.RHAI", "");
  write_file(pdir / ".rhai", "");
  fs::create_directories(pdir / "sub.rhai");
  write_file(udir / "deploy.rhai", "");
  write_file(udir / "beta.rhai", "");
  write_file(udir / "Alpha.rhai", "");
  write_file(adir / "BETA.rhai", "");
  write_file(adir / "gamma.rhai", "");
  fs::create_symlink(adir / "gamma.rhai", udir / "linked.rhai");
  std::vector<std::string> got;
  for (const auto& e : list_all_workflows(project.string())) got.push_back(e.scope + ":" + e.name);
  // Names are compared without case and the earlier scope wins, so Deploy hides deploy and beta
  // hides BETA. linked stays beside gamma, its target, because names are matched and not files.
  EXPECT_EQ(got, (std::vector<std::string>{"project:Deploy", "user:Alpha", "user:beta", "user:linked",
                                           "agent_home:gamma"}));
}

}  // namespace
}  // namespace morvet
