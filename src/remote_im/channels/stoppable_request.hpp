// One blocking HTTP request that a shutdown abandons: long polls must not hold a stopping channel.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "installer/http_fetcher.hpp"
#include "remote_im/inbound.hpp"

namespace morvet {

// Runs `request` on a thread of its own (named `thread_name`) and waits for its outcome or for the
// shutdown, whichever comes first. Nothing when the shutdown came first: the request then finishes
// unobserved, so `request` must own (or share) everything it uses.
std::optional<Result<HttpResponse>> request_unless_shutdown(ShutdownSignal& shutdown, std::string thread_name,
                                                            std::function<Result<HttpResponse>()> request);

}  // namespace morvet
