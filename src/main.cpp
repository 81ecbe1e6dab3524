// The morvet-gui executable.
#include "shell/lib.hpp"

int main(int argc, char** argv) { return morvet::run_app(argc, argv); }
