// The listing of a folder held open, and its emptying through descriptors.
#pragma once
#include <string>
#include <vector>

namespace morvet {

// The entry names of the folder open as `dir_fd` ("." and ".." left out), in the order listed; none
// when it cannot be listed.
std::vector<std::string> folder_names(int dir_fd);

// Empties the folder open as `dir` through descriptors only: a link is unlinked, never entered, so a
// folder swapped for a link meanwhile cannot send the removal elsewhere. 0 or an errno.
int empty_folder_at(int dir);

}  // namespace morvet
