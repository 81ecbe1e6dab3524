// Agent definition names, the starter file and the catalogue filter.
#include <gtest/gtest.h>

#include "agent_config/agent_definitions.hpp"

namespace morvet {
namespace {

// Runs the name sanitiser, the starter file renderer and the Markdown file name filter over
// literal inputs, with no state shared between the tests.
TEST(AgentDefinitions, NameTable) {
  // A gap becomes one hyphen and absorbs hyphens before it but not after it: "a- b" gives "a-b",
  // "a -b" gives "a--b". Length is checked before separators, so 64 letters plus "/b" is too long.
  const std::pair<std::string, std::string> cases[] = {
      {"  ", "agent name is required"},
      {"---", "agent name is required"},
      {"code  reviewer x", "code-reviewer-x"},
      {"a- b", "a-b"},
      {"a -b", "a--b"},
      {"-a", "agent name may only contain letters, digits, '.', '_' and '-'"},
      {"BIG", "BIG"},
      {"..", "invalid agent name"},
      {"tool.v2", "tool.v2"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), "agent name too long (max 64)"},
      {std::string(64, 'a') + "/b", "agent name too long (max 64)"},
      {"a/b", "agent name must not contain path separators"},
      {"a+b", "agent name may only contain letters, digits, '.', '_' and '-'"},
      {"caf\u00e9", "agent name may only contain letters, digits, '.', '_' and '-'"},
      {"README", "reserved agent name"},
  };
  for (const auto& [in, want] : cases) {
    auto r = sanitize_agent_name(in);
    // Names and error texts share one column, so the sanitiser's result and its message are
    // compared alike.
    EXPECT_EQ(r ? *r : r.error(), want) << in;
  }
}

TEST(AgentDefinitions, ScaffoldDescription) {
  // The line break and the extra blanks collapse, which keeps the description on one indented line
  // of the folded block.
  auto d = render_agent_scaffold("rev", std::string_view(" two\n  lines "));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->starts_with("---\nname: rev\ndescription: >\n  two lines\nprompt_mode: full\n"));
  EXPECT_NE(d->find("You are the **rev** agent.\n"), std::string::npos);
  EXPECT_EQ(std::count(d->begin(), d->end(), '\n'), 36);
  auto def = render_agent_scaffold("rev", std::string_view("  "));
  EXPECT_NE(def->find("  Custom agent definition for `rev`."), std::string::npos);
}

TEST(AgentDefinitions, CatalogueFilter) {
  // The extension matches in any case; dotfiles and the readme are no agents.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/x/Reviewer.MD", "Reviewer"}, {"notes.markdown", "notes"}, {".hidden.md", std::nullopt},
      {"readme.md", std::nullopt},    {".md", std::nullopt},       {"a.txt", std::nullopt}};
  for (const auto& [in, want] : cases) EXPECT_EQ(agent_name_from_md_file(in), want) << in;
}

}  // namespace
}  // namespace morvet
