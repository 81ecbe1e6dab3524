// The long-lived state that command bodies reach: the managed objects of the application.
#pragma once
#include <memory>

namespace morvet {

namespace platform {
class EventEmitter;
class Shell;
}  // namespace platform
class SessionManager;
class MirrorHost;
class VoiceHost;
class RemoteImState;

// Built once at start-up and passed to every command body; members are filled in as the
// application is set up (tests fill only what they need).
struct AppContext {
  std::shared_ptr<platform::EventEmitter> events;
  std::shared_ptr<SessionManager> sessions;
  // The headless shell (windows, menus, tray, managed values); null in tests that need no shell.
  std::shared_ptr<platform::Shell> shell;
  std::shared_ptr<MirrorHost> mirror;
  std::shared_ptr<VoiceHost> voice;
  std::shared_ptr<RemoteImState> remote_im;
};

}  // namespace morvet
