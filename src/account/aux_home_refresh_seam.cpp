// The test seam into the official home's refresh: the point aux_home_refresh.cpp steps in at, defined here alone.
#include "account/aux_home_refresh_seam.hpp"

#include <atomic>

namespace morvet {

// Declared weak by account/aux_home_refresh.cpp, which calls it only where it is defined: here, in a test
// program that links this seam.
bool aux_refresh_watches_refused();
void aux_refresh_prepared();

namespace {

std::atomic<bool> g_aux_watches_refused{false};
std::atomic<int> g_aux_preparations{0};

}  // namespace

bool aux_refresh_watches_refused() { return g_aux_watches_refused.load(); }

void set_aux_refresh_watches_refused_for_tests(bool refused) { g_aux_watches_refused = refused; }

void aux_refresh_prepared() { ++g_aux_preparations; }

int aux_refresh_preparations_for_tests() { return g_aux_preparations.load(); }

}  // namespace morvet
