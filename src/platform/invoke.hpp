// A command invocation as the front-end's bridge hands it over, and the interface that runs it.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

// The origin of the application's own front-end pages.
inline constexpr std::string_view kAppOrigin = "morvet-gui://localhost";

// Where an invocation came from: the window and the page's origin.
struct Invocation {
  std::string window = "main";
  std::string origin;
};

// The windows named by the callers that relay requests of someone away from this Mac: the browser
// mirror's clients and remote control from chat platforms. Commands that must stay a deliberate action
// at the desktop refuse these.
inline constexpr std::string_view kMirrorInvocationWindow = "mirror";
inline constexpr std::string_view kRemoteControlInvocationWindow = "remote-control";
inline bool invoked_from_afar(const Invocation& inv) {
  return inv.window == kMirrorInvocationWindow || inv.window == kRemoteControlInvocationWindow;
}

struct InvokeRequest {
  std::string command;
  Json args = Json::object();
  // Set when the page sent a raw byte body instead of JSON arguments.
  std::optional<std::string> raw_body;
  Invocation inv;
};

// Called exactly once with the result or the error text.
using InvokeReply = std::function<void(Result<Json>)>;

std::string command_not_found_text(std::string_view name);
std::string not_allowed_text(std::string_view name);

// The capability gate: application commands are accepted only from the application's own front-end
// origin. Pages of the media and side-browser download schemes serve local and downloaded files, so
// they are treated like any foreign origin.
Status check_invocation_origin(std::string_view command, std::string_view origin);

// What the bridge calls for each request; the command dispatcher implements it.
class CommandInvoker {
 public:
  virtual ~CommandInvoker() = default;
  // Returns false, without answering, when the name is not a command.
  virtual bool invoke(InvokeRequest request, InvokeReply reply) const = 0;
};

}  // namespace morvet
