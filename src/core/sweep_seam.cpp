// The test seam into the sweep: the steps core/dead_temporaries.cpp calls out at, defined here alone.
#include "core/sweep_seam.hpp"

#include <mutex>
#include <utility>

namespace morvet {

// Declared weak by core/dead_temporaries.cpp, which calls it only where it is defined: here.
void dead_temporaries_sweep_step(SweepStep step, int dir_fd, const std::string& name);

namespace {

std::mutex g_sweep_mu;
std::function<void(SweepStep, int, const std::string&)> g_sweep;

}  // namespace

void dead_temporaries_sweep_step(SweepStep step, int dir_fd, const std::string& name) {
  std::function<void(SweepStep, int, const std::string&)> seam;
  {
    std::lock_guard<std::mutex> g(g_sweep_mu);
    seam = g_sweep;
  }
  if (seam) seam(step, dir_fd, name);
}

void set_sweep_seam_for_tests(std::function<void(SweepStep step, int dir_fd, const std::string& name)> seam) {
  std::lock_guard<std::mutex> g(g_sweep_mu);
  g_sweep = std::move(seam);
}

}  // namespace morvet
