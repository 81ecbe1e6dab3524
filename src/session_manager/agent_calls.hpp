// The agent client as the session manager calls it: a missing client reads as a dead process.
#pragma once
#include <functional>
#include <memory>

#include "acp/client.hpp"
#include "core/result.hpp"

namespace morvet {

// The client a call goes to, never null; a handle with no client fails with the dead-process text that
// every call to a gone agent reports.
Result<std::reference_wrapper<AcpClient>> live_client(const std::shared_ptr<AcpClient>& client);

}  // namespace morvet
