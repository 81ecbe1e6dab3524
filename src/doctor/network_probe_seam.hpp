// The test seam into the network probe's origin, built into the test programs alone.
#pragma once
#include <optional>
#include <string>

namespace morvet {

// Tests point the probe at a local server ("http://127.0.0.1:port"); nothing restores the maker's host.
void set_network_probe_origin_for_tests(std::optional<std::string> origin);

}  // namespace morvet
