// The test seam into the rest window of files other programs write, built into the test programs alone.
#pragma once
#include "core/file_rest.hpp"

namespace morvet {

// Tests shorten the window, so that a file they have just written is soon at rest.
void set_file_rest_timing_for_tests(FileRestTiming timing);

}  // namespace morvet
