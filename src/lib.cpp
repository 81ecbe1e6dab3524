// The entry point's logic: application home, logging, then the run loop.
#include "lib.hpp"

#include "logging.hpp"
#include "paths.hpp"

namespace morvet {

int run_app(int argc, char** argv) {
  (void)ensure_app_home();
  init_logging();
  (void)argc;
  (void)argv;
  flush_log_file();
  return 0;
}

}  // namespace morvet
