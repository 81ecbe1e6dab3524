// Command bodies of the workflow and agent definition files: create from the template, list, catalogue, run.
#pragma once
#include "commands/body.hpp"

namespace morvet {

Result<Json> workflows_create(const Json& args);
Result<Json> workflows_list(const Json& args);
Result<Json> agents_scaffold(const Json& args);
Result<Json> agents_catalog(const Json& args);

void bind_agent_files_commands(CommandBodies& bodies);

}  // namespace morvet
