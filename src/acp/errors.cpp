// Sorting the agent's free error text into session error codes by the phrases it contains.
#include "acp/errors.hpp"

#include "core/secret_mask.hpp"

#include <fmt/format.h>

#include <initializer_list>

#include "core/text_util.hpp"

namespace morvet {

namespace {

// Plain, case-sensitive substring search: the classifiers lower the text first, and phrases must
// be written in lower case. A phrase also matches inside a longer word, as "auth" does in
// "unauthorized".
bool has(std::string_view text, std::string_view phrase) { return text.find(phrase) != std::string_view::npos; }

bool has_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (auto p : phrases) {
    if (has(text, p)) return true;
  }
  return false;
}

}  // namespace

// Some phrases are enough alone; the vaguer "uid map" and "user namespace" also need a word of
// refusal. "Creating new user namespace failed: Operation not permitted" is a sandbox failure,
// "user namespace created" is not.
bool detect_sandbox_failure(std::string_view text) {
  const std::string t = ascii_lower(text);
  if (has(t, "bwrap")) return true;
  if (has(t, "setting up uid map")) return true;
  if (has(t, "uid map") && has_any(t, {"permission denied", "operation not permitted"})) return true;
  if (has(t, "apparmor_restrict_unprivileged_userns")) return true;
  if (has(t, "unprivileged user namespace")) return true;
  if (has(t, "user namespace") && has_any(t, {"permission denied", "operation not permitted", "restricted"})) {
    return true;
  }
  return false;
}

namespace {
// Shared by the function that writes the text and the one that recognises it, so the two cannot
// drift apart on this part.
constexpr std::string_view kLineCapEnd = " byte line cap";
}  // namespace

std::string reply_over_line_cap_text(size_t bytes, size_t max_line) {
  return fmt::format("agent reply of {} bytes exceeds the {}{}", bytes, max_line, kLineCapEnd);
}

// The text must begin with the phrase, so an error wrapped in a prefix is no longer recognised.
// 70000000 bytes against a cap of 67108864 gives "agent reply of 70000000 bytes exceeds the
// 67108864 byte line cap", which matches.
bool is_reply_over_line_cap(std::string_view error) {
  return error.starts_with("agent reply of ") && error.find(kLineCapEnd) != std::string_view::npos;
}

// The first matching group wins, so the order of the tests is part of the result: "login ok, usage
// limit reached" is QUOTA_EXCEEDED although "login" is an AUTH_FAILED phrase, and "could not
// connect: timeout" is CONNECT_FAILED, not NETWORK_PROVIDER. Text that matches nothing stays
// AGENT_CRASHED.
SessionError classify_agent_error(std::string_view text) {
  SessionError e{SessionErrorCode::AGENT_CRASHED, std::string(text)};
  if (detect_sandbox_failure(text)) {
    e.code = SessionErrorCode::SANDBOX_BLOCKED;
    return e;
  }
  const std::string t = unicode_lower(text);
  if (has_any(t, {"quota", "rate limit", "rate_limit", "429", "not entitled", "insufficient credit", "out of credits",
                  "usage limit"})) {
    e.code = SessionErrorCode::QUOTA_EXCEEDED;
  } else if (has_any(t, {"could not connect", "edit aborted", "no active session", "acp client missing", "no session"})) {
    e.code = SessionErrorCode::CONNECT_FAILED;
  } else if (has_any(t, {"401", "auth", "unauthor", "login", "access denied", "authentication code", "incorrect api key",
                         "invalid api key", "invalid or expired credentials", "bad-credentials", "bad credentials",
                         "no auth context"}) ||
             (has(t, "api key") && has_any(t, {"incorrect", "invalid", "missing", "not provided", "provided"})) ||
             has_any(t, {"subscription", "billing", "payment"})) {
    e.code = SessionErrorCode::AUTH_FAILED;
  } else if (has_any(t, {"dns", "timeout", "network", "5xx", "503", "502", "504", "rpc channel closed",
                         "shell_api_error", "no available channels", "provider retries", "service unavailable",
                         "stream disconnected", "stream closed", "before completion", "response.completed",
                         "connection reset", "broken pipe", "econnreset", "temporarily unavailable"})) {
    // "5xx" matches only those literal characters; numeric codes match through 502, 503 and 504.
    e.code = SessionErrorCode::NETWORK_PROVIDER;
  } else if (has(t, "not found") && has(t, "cli")) {
    // Both words are required, in either order and not necessarily adjacent.
    e.code = SessionErrorCode::CLI_NOT_FOUND;
  }
  return e;
}

std::string with_stderr_lines(std::string_view message, const std::vector<std::string>& stderr_tail) {
  std::string joined;
  for (const auto& l : stderr_tail) {
    if (!joined.empty()) joined += " | ";
    joined += l;
  }
  if (joined.empty()) return std::string(message);
  // Masked before the cut: a secret cut in half would no longer be known as one.
  joined = mask_secrets(joined);
  if (joined.size() >= 801) {
    // Keeps the end, where the newest lines are. With 1000 bytes the cut starts at 200, then moves
    // forward past UTF-8 continuation bytes so that no character is split; the ellipsis comes on
    // top of the 800 bytes.
    size_t cut = joined.size() - 800;
    while (cut < joined.size() && (static_cast<unsigned char>(joined[cut]) & 0xC0) == 0x80) ++cut;
    joined = "…" + joined.substr(cut);
  }
  return fmt::format("{}; stderr: {}", message, joined);
}

// The stderr tail takes part in the sorting, not just in the message: "rpc timeout on initialize"
// alone gives NETWORK_PROVIDER, but with "please login" in the tail it gives AUTH_FAILED, which is
// tested first. Only three codes besides AGENT_CRASHED's default can be told apart by these
// phrases: sandbox, login and network.
SessionError classify_handshake_error(const std::vector<std::string>& stderr_tail, std::string_view context,
                                      std::string_view error) {
  std::string full = with_stderr_lines(std::string(context) + ": " + std::string(error), stderr_tail);
  SessionError e{SessionErrorCode::AGENT_CRASHED, full};
  if (detect_sandbox_failure(full) || detect_sandbox_failure(error)) {
    e.code = SessionErrorCode::SANDBOX_BLOCKED;
    return e;
  }
  const std::string t = unicode_lower(full);
  if (has_any(t, {"401", "auth", "unauthor", "login"})) {
    e.code = SessionErrorCode::AUTH_FAILED;
  } else if (has_any(t, {"network", "dns", "timeout", "5xx"})) {
    e.code = SessionErrorCode::NETWORK_PROVIDER;
  }
  return e;
}

}  // namespace morvet
