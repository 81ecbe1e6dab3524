// The test seam into the keychain probe: the round stores/secrets.cpp probes in, defined here alone.
#include "stores/keychain_probe_seam.hpp"

#include <atomic>
#include <cstdint>

namespace morvet {

// Declared weak by stores/secrets.cpp, which asks for it only where it is defined: here.
uint64_t keychain_probe_round_of_tests();

namespace {

std::atomic<uint64_t> g_round{0};

}  // namespace

uint64_t keychain_probe_round_of_tests() { return g_round.load(); }

void reset_keychain_probe_for_tests() { g_round.fetch_add(1); }

}  // namespace morvet
