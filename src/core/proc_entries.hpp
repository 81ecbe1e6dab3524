// The one reader of /proc's process folders: the pids listed, a process's folder held open, the
// descriptors it holds, the text of its files.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/scoped_fd.hpp"

namespace morvet {

// Every process /proc lists now (this one among them), in the order listed; none when it cannot be read.
std::vector<pid_t> proc_pids();

// /proc/<pid> held open (O_PATH): what is read through it is that one process's, even once its pid is
// reused. A negative descriptor when it is gone.
ScopedFd open_proc_folder(pid_t pid);

// The descriptors the process open as `proc` (open_proc_folder) holds: its fd/ folder held open, and
// the names listed in it (each a descriptor's number), for fstatat and readlinkat through `dir`.
struct ProcDescriptors {
  ScopedFd dir{-1};
  std::vector<std::string> names;
};
ProcDescriptors proc_descriptors(int proc);

// The text of the file `name` of the process open as `proc` (stat, environ, fdinfo/<n>), read through that
// descriptor: at most `cap` bytes, the rest left unread. Nothing when it cannot be opened or read, or is empty.
std::optional<std::string> read_proc_file(int proc, const char* name, size_t cap);

// Reads the file `name` of the process open as `proc` (maps, mountinfo) line by line, block by block,
// until `hit` is true for a line (then true). A line longer than `line_cap` is no line of it: dropped.
bool any_proc_line(int proc, const char* name, size_t line_cap, const std::function<bool(std::string_view)>& hit);

}  // namespace morvet
