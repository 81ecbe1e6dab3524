// The listing of a folder held open.
#pragma once
#include <string>
#include <vector>

namespace morvet {

// The entry names of the folder open as `dir_fd` ("." and ".." left out), in the order listed; none
// when it cannot be listed.
std::vector<std::string> folder_names(int dir_fd);

}  // namespace morvet
