// The test seam into the writer watches: the points file_writers.cpp steps in at, defined here alone.
#include "core/writer_watch_seam.hpp"

#include <atomic>
#include <mutex>
#include <utility>

namespace morvet {

// Declared weak by core/file_writers.cpp, which calls them only where they are defined: here, in a test
// program that links this seam.
bool writer_watch_leases_refused();
void writer_watch_look();

namespace {

std::atomic<bool> g_leases_refused{false};
std::mutex g_look_mu;
std::function<void()> g_look;

}  // namespace

bool writer_watch_leases_refused() { return g_leases_refused.load(); }

void writer_watch_look() {
  std::function<void()> look;
  {
    std::lock_guard<std::mutex> g(g_look_mu);
    look = g_look;
  }
  if (look) look();
}

void set_leases_refused_for_tests(bool refused) { g_leases_refused = refused; }

void set_writer_look_seam_for_tests(std::function<void()> seam) {
  std::lock_guard<std::mutex> g(g_look_mu);
  g_look = std::move(seam);
}

}  // namespace morvet
