// The application's event emitter, session manager and shell: what the folders below commands/ reach of it.
#pragma once
#include <memory>

namespace morvet {

namespace platform {
class EventEmitter;
class Shell;
}  // namespace platform
class SessionManager;

// Filled in as the application is set up (tests fill only what they need); the command bodies' AppContext
// extends it with the hosts of the folders above.
struct AppServices {
  std::shared_ptr<platform::EventEmitter> events;
  std::shared_ptr<SessionManager> sessions;
  // The headless shell (windows, menus, tray, managed values); null in tests that need no shell.
  std::shared_ptr<platform::Shell> shell;
};

}  // namespace morvet
