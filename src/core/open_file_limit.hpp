// The process's limit of open files: raised at start toward the hard limit, and read by the servers
// that size their share of it.
#pragma once
#include <cstddef>

namespace morvet {

// Raises the soft limit of open files toward the hard one (on macOS at most OPEN_MAX, which the
// kernel takes as the highest soft limit), as runtimes do at start; returns the soft limit after.
size_t raise_open_file_limit();

// The soft limit of open files now.
size_t open_file_limit();

}  // namespace morvet
