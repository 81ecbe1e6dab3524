// Process-wide state that a test program puts back between its tests: each holder notes its reset.
#pragma once
#include <functional>

namespace morvet {

// Notes `reset`, run by every later reset_process_state(); a holder notes it once, where its state is made.
void note_process_reset(std::function<void()> reset);

// Puts every noted state back as a fresh process has it, so that what one test left (an exit begun, a
// quarantine nobody took) is not found by the next test in the same process. For test programs only,
// between their tests: the application never calls it.
void reset_process_state();

}  // namespace morvet
