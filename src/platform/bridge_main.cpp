// The morvet-bridge executable: a command-line client of the running workbench's bridge.
#include "platform/bridge_client.hpp"

int main(int argc, char** argv) { return morvet::platform::run_bridge_client(argc, argv); }
