// Commands of a project's rule files: the list and the AGENTS.md template.
#include "commands/body.hpp"
#include "extensions/rule_files.hpp"

namespace morvet {

void bind_rule_files_commands(CommandBodies& b) {
  b.bind("project_rules_list", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    return list_project_rules(a.at("projectPath").get_ref<const std::string&>());
  });
  b.bind("project_rules_ensure_template", [](AppContext&, const Json& a, const Invocation&) -> Result<Json> {
    return ensure_agents_template(a.at("projectPath").get_ref<const std::string&>());
  });
}

}  // namespace morvet
