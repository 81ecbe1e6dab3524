// The test seam into setting a refused record aside: the refusal core/atomic_replace.cpp asks for, defined here alone.
#include "core/record_aside_seam.hpp"

#include <atomic>

namespace morvet {

// Declared weak by core/atomic_replace.cpp, which asks it only where it is defined: here, in a test program.
bool record_aside_refused_of_tests();

namespace {

std::atomic<bool> g_aside_refused{false};

}  // namespace

bool record_aside_refused_of_tests() { return g_aside_refused.load(); }

void refuse_record_aside_for_tests(bool refused) { g_aside_refused.store(refused); }

}  // namespace morvet
