// The mirror's start: its server, then its tunnel unless local-only, and the headless start at launch.
#pragma once
#include <memory>

#include "core/result.hpp"
#include "mirror/host.hpp"

namespace morvet {

// Brings the mirror up (the server, then the tunnel unless local-only) and answers the status; a
// running mirror answers its status unchanged. Fails with the server's error text.
Result<MirrorStatus> start_mirror_host(const std::shared_ptr<MirrorHost>& host);
// The headless start at launch: runs the start and logs its outcome.
void headless_mirror_start_task(const std::shared_ptr<MirrorHost>& host);

}  // namespace morvet
