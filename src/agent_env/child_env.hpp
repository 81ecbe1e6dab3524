// The PATH and HOME every child process gets: the workbench's PATH widened with the user's tool folders.
#pragma once
#include <optional>
#include <string>

namespace morvet {

struct Command;

// The PATH value for children: the workbench's own PATH, the home tool folders, the system folders and
// the conda, pyenv, asdf, fnm, nvm and volta folders that exist. Always a value.
std::optional<std::string> augment_child_path();


// The fixed preparation of a child: HOME, then PATH. The proxy step comes after it (apply_proxy_env).
void prepare_child_env(Command& cmd);

}  // namespace morvet
