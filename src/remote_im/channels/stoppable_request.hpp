// A blocking HTTP request that a shutdown abandons, for connectors whose long polls must not hold a stop.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "installer/http_fetcher.hpp"
#include "core/result.hpp"
#include "remote_im/inbound.hpp"

namespace morvet {

// Runs `call` on a thread of its own and waits for its outcome or for the shutdown, whichever is
// first. Nothing when the shutdown came first: the request then finishes unobserved, so `call` must
// own everything it uses. `thread_name` names the helper thread.
std::optional<Result<HttpResponse>> request_unless_stopped(ShutdownSignal& shutdown, std::string thread_name,
                                                           std::function<Result<HttpResponse>()> call);

}  // namespace morvet
