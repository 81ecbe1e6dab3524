// The entry point's logic: start-up, setup and the run loop of the workbench.
#pragma once

namespace morvet {

// Runs the workbench with the process arguments; returns the process exit code.
int run_app(int argc, char** argv);

}  // namespace morvet
