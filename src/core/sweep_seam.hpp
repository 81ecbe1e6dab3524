// The test seam into the start's sweep of dead writers' temporaries, built into the test programs alone.
#pragma once
#include <functional>
#include <string>

#include "core/dead_temporaries.hpp"

namespace morvet {

// Tests: called at each step of the removal of a noted temporary (a rename planted between two looks).
void set_sweep_seam_for_tests(std::function<void(SweepStep step, int dir_fd, const std::string& name)> seam);

}  // namespace morvet
