// The long-lived state that command bodies reach: the managed objects of the application.
#pragma once
#include <memory>

#include "session_manager/app_services.hpp"

namespace morvet {

class MirrorHost;
class VoiceHost;
class RemoteImState;

// Built once at start-up and passed to every command body; members are filled in as the application is
// set up (tests fill only what they need). The folders below commands/ take its AppServices part.
struct AppContext : AppServices {
  std::shared_ptr<MirrorHost> mirror;
  std::shared_ptr<VoiceHost> voice;
  std::shared_ptr<RemoteImState> remote_im;
};

}  // namespace morvet
