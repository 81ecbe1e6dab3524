// Which other processes hold a file open for writing or mapped shared and writable, as /proc shows them.
#pragma once
#include <sys/types.h>

#include <optional>

namespace morvet {

// One other process that holds the file of device `dev` and inode `ino` open for writing (a descriptor
// opened write-only or read-write) or has it mapped shared and writable: the first one found. Only the
// processes whose descriptors and mappings this process may look at are looked at; this process is not.
// A writer that truncated the file and pauses before it fills it, or fills it through a mapping (which
// leaves its times as they were), is at work while the file looks at rest.
std::optional<pid_t> other_writer_of(dev_t dev, ino_t ino);

}  // namespace morvet
