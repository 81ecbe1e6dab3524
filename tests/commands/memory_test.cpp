// The memory commands through their bodies: argument treatment and the shapes they answer with.
#include <gtest/gtest.h>

#include "commands/app_context.hpp"
#include "commands/body.hpp"
#include "core/paths.hpp"
#include "support/temp_home.hpp"

namespace morvet {

// Runs the memory commands over one MEMORY.md in the independent agent home. The steps share that
// file: it is listed and searched first and deleted afterwards, so their order matters.
void bind_memory_commands(CommandBodies& bodies);

namespace {

using test::write_file;

class MemoryCommands : public test::HomeTest {
 protected:
  MemoryCommands() { bind_memory_commands(bodies_); }
  // An unknown name becomes a failure with a text instead of a null dereference.
  Result<Json> run(const std::string& name, const Json& args = Json::object()) {
    const CommandBody* body = bodies_.find(name);
    if (body == nullptr) return fail("no body for " + name);
    return (*body)(app_, args, Invocation{});
  }
  CommandBodies bodies_;
  AppContext app_;
};

TEST_F(MemoryCommands, ArgumentsAndShapes) {
  EXPECT_EQ(run("memory_delete_file", {{"path", "   "}}).error(), "path is required");
  const fs::path root = agent_home_dir("independent") / "memory";
  write_file(root / "MEMORY.md", "global note");
  // A blank cwd counts as none: the answer has no cwd, and the global note carries no workspace
  // slug.
  Json listed = *run("memory_list", {{"cwd", "   "}});
  EXPECT_FALSE(listed.contains("cwd"));
  ASSERT_EQ(listed["entries"].size(), 1u);
  EXPECT_FALSE(listed["entries"][0].contains("workspaceSlug"));
  // The search ignores case, and a limit of 1000 is lowered to 50.
  Json found = *run("memory_search", {{"query", "NOTE"}, {"limit", 1000}});
  EXPECT_EQ(found["limit"], 50);
  EXPECT_EQ(found["hits"].size(), 1u);
  Json deleted = *run("memory_delete_file", {{"path", " " + (root / "MEMORY.md").string() + " "}});
  EXPECT_EQ(deleted["ok"], true);
  // A false clear flag with no other field changes nothing, so no config file is created.
  Json view = *run("memory_embed_config_set", {{"clearEmbeddingModel", false}});
  EXPECT_EQ(view["writable"], true);
  EXPECT_FALSE(fs::exists(agent_home_dir("independent") / "config.toml"));
  EXPECT_EQ(run("agent_config_toml_read")->at("exists"), false);
}

}  // namespace
}  // namespace morvet
