// The services of other modules that the spawn and the session opening call, as the application sets them.
#pragma once
#include "acp/client_types.hpp"

namespace morvet {

void set_acp_services(AcpServices services);
AcpServices acp_services();

}  // namespace morvet
