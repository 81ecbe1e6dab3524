// A test's direct line to the command bodies: every command bound, called with its JSON arguments.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "commands/app_context.hpp"
#include "commands/bindings.hpp"
#include "mcp/server_list.hpp"
#include "support/temp_home.hpp"

namespace morvet::test {

class CommandBodiesTest : public HomeTest {
 protected:
  // The MCP server list is cached per process: each test starts and ends without it.
  CommandBodiesTest() {
    bind_all_commands(bodies_);
    invalidate_mcp_server_cache();
  }
  ~CommandBodiesTest() override { invalidate_mcp_server_cache(); }

  Result<Json> call(const std::string& name, const Json& args = Json::object()) {
    const CommandBody* body = bodies_.find(name);
    EXPECT_NE(body, nullptr) << name;
    if (body == nullptr) return fail("unbound: " + name);
    return (*body)(app_, args, Invocation{});
  }
  fs::path agent_config() const { return home_.app_home() / "agent-home" / "config.toml"; }

  CommandBodies bodies_;
  AppContext app_;
};

}  // namespace morvet::test
