// Command body of deleting a project file.
#include "commands/command.hpp"
#include "git/file_commands.hpp"

namespace morvet {

void bind_git_p2_commands(CommandBodies& bodies) {
  bodies.bind("delete_project_file", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return delete_project_file(args.at("projectPath").get<std::string>(), args.at("path").get<std::string>(),
                               args.at("confirm").get<bool>());
  });
}

}  // namespace morvet
