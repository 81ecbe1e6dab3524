// The services of other modules that the spawn and the session opening call, set by the application.
#include <mutex>
#include <utility>

#include "acp/services.hpp"

namespace morvet {

namespace {

std::mutex& services_mu() {
  static std::mutex m;
  return m;
}

AcpServices& services_slot() {
  static AcpServices s;
  return s;
}

}  // namespace

void set_acp_services(AcpServices services) {
  std::lock_guard<std::mutex> g(services_mu());
  services_slot() = std::move(services);
}

AcpServices acp_services() {
  std::lock_guard<std::mutex> g(services_mu());
  return services_slot();
}

}  // namespace morvet
