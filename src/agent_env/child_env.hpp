// The PATH and HOME every child process gets: the workbench's PATH widened with the user's tool folders.
#pragma once
#include <cstddef>
#include <optional>
#include <string>

namespace morvet {

struct Command;

// What a run of the agent CLI keeps of each stream: its answers, reports and exports, well past any the
// CLI writes; a child that prints without end is read to its end and the rest dropped.
inline constexpr size_t kCliRunOutputBytes = 16 * 1024 * 1024;

// The PATH value for children: the workbench's own PATH, the home tool folders, the system folders and
// the conda, pyenv, asdf, fnm, nvm and volta folders that exist. Always a value.
std::optional<std::string> augment_child_path();


// The fixed preparation of a child: HOME, then PATH. The proxy step comes after it (apply_proxy_env).
void prepare_child_env(Command& cmd);

}  // namespace morvet
