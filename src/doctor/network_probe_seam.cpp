// The test seam into the network probe: the origin doctor/network_probe.cpp asks for, defined here alone.
#include "doctor/network_probe_seam.hpp"

#include <mutex>
#include <utility>

namespace morvet {

// Declared weak by doctor/network_probe.cpp, which asks for it only where it is defined: here.
std::optional<std::string> network_probe_origin_of_tests();

namespace {

std::mutex g_probe_origin_mu;
std::optional<std::string> g_probe_origin;

}  // namespace

std::optional<std::string> network_probe_origin_of_tests() {
  std::lock_guard lock(g_probe_origin_mu);
  return g_probe_origin;
}

void set_network_probe_origin_for_tests(std::optional<std::string> origin) {
  std::lock_guard lock(g_probe_origin_mu);
  g_probe_origin = std::move(origin);
}

}  // namespace morvet
