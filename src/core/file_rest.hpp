// When a file that other programs write counts as at rest: unchanged for a window, one process-wide setting.
#pragma once
#include <ctime>

#include <chrono>

namespace morvet {

// How long a file must have gone unchanged (its modification and change times) before an edit takes
// another program's write of it as done, and how long one edit waits for that at most. A writer that
// truncates a file and fills it after a pause (a slow generator, a download piped into it) leaves it
// empty or cut short meanwhile; the window spans such pauses of a second.
struct FileRestTiming {
  std::chrono::milliseconds rest{1500};
  std::chrono::milliseconds bound{3000};
};

FileRestTiming file_rest_timing();

// How long until a file last modified at `mtime` and changed at `ctime` is at rest under `rest`: zero when
// it is. A time further ahead of the clock than `rest` (a clock set back, a copied future date) is no sign
// of a writer at work and is passed over.
std::chrono::nanoseconds time_until_rest(const timespec& mtime, const timespec& ctime, std::chrono::milliseconds rest);

}  // namespace morvet
