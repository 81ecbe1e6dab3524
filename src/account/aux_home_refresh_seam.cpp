// The test seam into the official home's refresh: the point aux_home_refresh.cpp steps in at, defined here alone.
#include "account/aux_home_refresh_seam.hpp"

#include <atomic>

namespace morvet {

// Declared weak by account/aux_home_refresh.cpp, which calls it only where it is defined: here, in a test
// program that links this seam.
bool aux_refresh_watches_refused();

namespace {

std::atomic<bool> g_aux_watches_refused{false};

}  // namespace

bool aux_refresh_watches_refused() { return g_aux_watches_refused.load(); }

void set_aux_refresh_watches_refused_for_tests(bool refused) { g_aux_watches_refused = refused; }

}  // namespace morvet
