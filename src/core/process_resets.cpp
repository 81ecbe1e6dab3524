// The noted resets of process-wide state, run together between the tests of one test program.
#include "core/process_resets.hpp"

#include <mutex>
#include <vector>

namespace morvet {

namespace {

struct ProcessResets {
  std::mutex mu;
  std::vector<std::function<void()>> resets;
};

ProcessResets& process_resets() {
  static auto* r = new ProcessResets();  // never freed: a holder may note its reset while the process ends
  return *r;
}

}  // namespace

void note_process_reset(std::function<void()> reset) {
  ProcessResets& r = process_resets();
  std::lock_guard<std::mutex> g(r.mu);
  r.resets.push_back(std::move(reset));
}

void reset_process_state() {
  std::vector<std::function<void()>> resets;
  {
    ProcessResets& r = process_resets();
    std::lock_guard<std::mutex> g(r.mu);
    resets = r.resets;
  }
  // Outside the list's lock: each reset takes its holder's own.
  for (const auto& reset : resets) reset();
}

}  // namespace morvet
