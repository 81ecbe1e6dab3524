// The process's limit of open files: raised at start toward the hard limit, read by the servers that
// size their share of it, and given back to every child as the app was started with it.
#pragma once
#include <cstddef>

namespace morvet {

// Raises the soft limit of open files toward the hard one (on macOS at most OPEN_MAX, which the
// kernel takes as the highest soft limit), as runtimes do at start; returns the soft limit after. The
// first call notes the limit the process was started with.
size_t raise_open_file_limit();

// In a child between its fork and its exec (async-signal-safe): the soft limit the app was started
// with, so that a child gets the user's limit, not the raised one (a program built on select() breaks
// above descriptor 1,024). Nothing before a raise, or when the soft limit is that one already.
void restore_start_open_file_limit() noexcept;

// The soft limit of open files now.
size_t open_file_limit();

}  // namespace morvet
