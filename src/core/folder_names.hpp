// The listing of a folder held open, and its emptying through descriptors.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace morvet {

// The entry names of the folder open as `dir_fd` ("." and ".." left out), in the order listed; none
// when it cannot be listed.
std::vector<std::string> folder_names(int dir_fd);

// Whether a subfolder the emptying opened (its descriptor) may be emptied and removed.
using FolderJudge = std::function<bool(int folder_fd)>;

// Empties the folder open as `dir` through descriptors only: a link is unlinked, never entered, so a
// folder swapped for a link meanwhile cannot send the removal elsewhere; a subfolder is emptied only
// when the folder opened is the one looked at by its name and `enter` (when given) takes it, and EPERM
// ends the emptying otherwise. 0 or an errno.
int empty_folder_at(int dir, const FolderJudge& enter = {});

}  // namespace morvet
