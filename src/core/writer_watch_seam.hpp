// The test seam into the writer watches (core/file_writers), built into the test programs alone.
#pragma once
#include <functional>

namespace morvet {

// Tests: every lease from here on refused as a file system that offers none refuses it (EINVAL), so
// that /proc answers.
void set_leases_refused_for_tests(bool refused);
// Tests: called at each `writer_since`, before it answers (a writer opening the file then breaks the lease).
void set_writer_look_seam_for_tests(std::function<void()> seam);

}  // namespace morvet
