// The long-lived state that command bodies reach: the managed objects of the application.
#pragma once
#include <memory>

namespace morvet {

namespace platform {
class EventEmitter;
}
class SessionManager;

// Built once at start-up and passed to every command body; members are filled in as the
// application is set up (tests fill only what they need).
struct AppContext {
  std::shared_ptr<platform::EventEmitter> events;
  std::shared_ptr<SessionManager> sessions;
};

}  // namespace morvet
