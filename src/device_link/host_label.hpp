// The name this computer is registered under: its host name, else COMPUTERNAME, else a fixed text.
#pragma once
#include <string>
#include <string_view>

namespace morvet {

// `hostname`'s output trimmed and without every trailing ".local"; empty when nothing is left.
std::string host_label_from_output(std::string_view output);

// The label: `hostname` (exit 0, non-empty after cleaning), else COMPUTERNAME, else "This computer".
std::string device_host_label();

// "{label} · Morvet GUI".
std::string computed_device_name();

}  // namespace morvet
