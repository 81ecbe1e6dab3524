// The voice error classes: the first rule of the table whose fragments the lower-cased text holds.
#include "voice/errors.hpp"

#include <array>
#include <utility>

#include "core/text_util.hpp"

namespace morvet {

namespace {

// Maps free failure text to a short class name by substring search, with no state. The text is
// lower-cased once, then the table is walked from top to bottom until a rule holds; text that
// meets no rule is "unknown". The soft-failure test works on the resulting class name, not on the
// message, so its names must stay in step with the table's.
struct ClassRule {
  const char* fragment;
  const char* also_any[2];  // when set, one of these must occur too
  const char* error_class;
};

// Row order decides between overlapping texts. "Microphone permission denied" meets the microphone
// row before "permission denied" and becomes mic_denied; "connection timed out" becomes timeout
// because those rows precede the network ones. Broad fragments such as "auth" and "tool " stand
// late for the same reason. Fragments must be lower case, or they can't match the lowered text.
constexpr std::array kVoiceErrorRules = {
    ClassRule{"cli not found", {}, "cli_missing"},
    ClassRule{"cli_missing", {}, "cli_missing"},
    ClassRule{"zivo build not found", {}, "cli_missing"},
    ClassRule{"zivo build cli not found", {}, "cli_missing"},
    ClassRule{"install zivo build", {}, "cli_missing"},
    ClassRule{"install or set the cli path", {}, "cli_missing"},
    ClassRule{"install or set cli path", {}, "cli_missing"},
    ClassRule{"notallowed", {}, "mic_denied"},
    ClassRule{"mic_denied", {}, "mic_denied"},
    ClassRule{"microphone", {"denied", "permission"}, "mic_denied"},
    ClassRule{"getusermedia", {"denied", nullptr}, "mic_denied"},
    ClassRule{"permission_denied", {}, "permission_denied"},
    ClassRule{"permission denied", {}, "permission_denied"},
    ClassRule{"permission_blocked", {}, "permission_denied"},
    ClassRule{"user denied", {}, "permission_denied"},
    ClassRule{"user_denied", {}, "permission_denied"},
    ClassRule{"reject_once", {}, "permission_denied"},
    ClassRule{"reject_always", {}, "permission_denied"},
    ClassRule{"cancelled", {}, "cancelled"},
    ClassRule{"canceled", {}, "cancelled"},
    ClassRule{"voice_stop", {}, "cancelled"},
    ClassRule{"user_stop", {}, "cancelled"},
    ClassRule{"no microphone", {}, "mic_missing"},
    ClassRule{"mic_missing", {}, "mic_missing"},
    ClassRule{"no device", {}, "mic_missing"},
    ClassRule{"device not found", {}, "mic_missing"},
    ClassRule{"timeout", {}, "timeout"},
    ClassRule{"timed out", {}, "timeout"},
    ClassRule{"deadline", {}, "timeout"},
    ClassRule{"network", {}, "network"},
    ClassRule{"connection", {}, "network"},
    ClassRule{"websocket", {}, "network"},
    ClassRule{"econn", {}, "network"},
    ClassRule{"dns", {}, "network"},
    ClassRule{"401", {}, "auth"},
    ClassRule{"403", {}, "auth"},
    ClassRule{"unauthor", {}, "auth"},
    ClassRule{"credential", {}, "auth"},
    ClassRule{"no zod", {}, "auth"},
    ClassRule{"bearer", {}, "auth"},
    ClassRule{"auth", {}, "auth"},
    ClassRule{"not available", {}, "not_available"},
    ClassRule{"not_available", {}, "not_available"},
    ClassRule{"unknown tool", {}, "tool_failed"},
    ClassRule{"tool ", {}, "tool_failed"},
};

}  // namespace

std::string classify_voice_error(std::string_view message) {
  const std::string text = unicode_lower(message);
  // The null test lets a rule leave its second alternative unset, as the getusermedia row does.
  auto has = [&](const char* f) { return f != nullptr && text.find(f) != std::string::npos; };
  for (const ClassRule& r : kVoiceErrorRules) {
    if (!has(r.fragment)) continue;
    // An empty first slot means the fragment alone is enough. Otherwise one companion must occur
    // as well: "microphone busy" has neither "denied" nor "permission", so the search goes on and
    // ends at "unknown".
    if (r.also_any[0] != nullptr && !has(r.also_any[0]) && !has(r.also_any[1])) continue;
    return r.error_class;
  }
  return "unknown";
}

bool is_soft_voice_error_class(std::string_view error_class) {
  return error_class == "cancelled" || error_class == "permission_denied" || error_class == "cli_missing";
}

}  // namespace morvet
