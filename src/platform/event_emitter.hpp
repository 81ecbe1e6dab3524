// The event emitter through which the back-end pushes named events to the front-end's windows.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvet::platform {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // To every window (window = nullopt) or to the window with that label.
  virtual void emit(std::string_view event, const Json& payload, std::optional<std::string> window = std::nullopt) = 0;
};

}  // namespace morvet::platform
