// The provider, probe, CC Switch import, official auxiliary and auxiliary slot commands.
#pragma once
#include <functional>
#include <string>

#include "commands/body.hpp"

namespace morvet {

void bind_providers_commands(CommandBodies& bodies);

// Ends every agent process so the next turn reads the new configuration; awaited before the reply.
// The default is the application's session manager; tests install their own.
using AgentRecycler = std::function<void(AppContext& app, const std::string& reason)>;
void set_agent_recycler(AgentRecycler recycler);
// Every agent process stopped through the installed recycler (the account commands use it too).
void recycle_agents(AppContext& app, const std::string& reason);

}  // namespace morvet
