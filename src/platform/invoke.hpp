// A command invocation as the front-end's bridge hands it over, and the interface that runs it.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

// The origin of the application's own front-end pages.
inline constexpr std::string_view kAppOrigin = "morvet-gui://localhost";

// Where an invocation came from: the window, its webview (the window's own when empty) and the
// page's origin.
struct Invocation {
  std::string window = "main";
  std::string webview;
  std::string origin;
  const std::string& webview_label() const { return webview.empty() ? window : webview; }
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
  // A fault of the arguments' text that the document no longer shows (an object naming a key twice):
  // the argument it lies in and the reader's message. The call fails with it.
  struct ArgsFault {
    std::string key;
    std::string message;
  };
  std::optional<ArgsFault> args_fault = std::nullopt;
};

// A command's answer already written as compact JSON text (what `Json::dump()` gives for the value),
// passed on as it stands: a long answer is then never held as a document as well as its text.
struct RawJsonReply {
  std::string text;
};

// Called exactly once: with the result or the error text, or, for a caller that takes one, with an
// answer already written as JSON text.
class InvokeReply {
 public:
  InvokeReply() = default;
  template <class F>
    requires std::is_invocable_v<const F&, Result<Json>>
  InvokeReply(F json) : json_(std::move(json)) {}
  InvokeReply(std::function<void(Result<Json>)> json, std::function<void(RawJsonReply)> raw)
      : json_(std::move(json)), raw_(std::move(raw)) {}

  void operator()(Result<Json> r) const { json_(std::move(r)); }
  bool takes_raw_json() const { return static_cast<bool>(raw_); }
  // A caller that takes only values gets the text parsed.
  void raw(RawJsonReply r) const;

 private:
  std::function<void(Result<Json>)> json_;
  std::function<void(RawJsonReply)> raw_;
};

std::string command_not_found_text(std::string_view name);
std::string not_allowed_text(std::string_view name);

// Whether origin text "scheme://host[:port]" names the application's own front-end (an empty one is
// taken as the application's, as the bridge fills it in).
bool is_app_origin(std::string_view origin);
// The origin of a page's address: "scheme://host[:port]"; a relative address (a page of the embedded
// front-end, "index.html#/x") is the application's.
std::string page_origin(std::string_view url);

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
