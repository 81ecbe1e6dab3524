// The entry point's logic: start-up, setup and the run loop of the workbench.
#pragma once
#include <string>
#include <vector>

namespace morvet {

// Runs the workbench with the process arguments; returns the process exit code.
int run_app(int argc, char** argv);

// True when any argument, the program path included, is exactly "--daemon".
bool is_daemon_mode(const std::vector<std::string>& args);

}  // namespace morvet
