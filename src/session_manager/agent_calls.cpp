// The agent client as the session manager calls it: a missing client reads as a dead process.
#include "session_manager/agent_calls.hpp"

namespace morvet {

Result<std::reference_wrapper<AcpClient>> live_client(const std::shared_ptr<AcpClient>& client) {
  if (!client) return fail("process dead");
  return std::ref(*client);
}

}  // namespace morvet
