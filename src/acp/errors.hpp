// Session errors as the user sees them, and the sorting of the agent's free error text into their codes.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvet {

// The error classes, in their fixed order; written to the front-end by these names. The record lives
// with the protocol client so that the connection layer needs nothing above it.
enum class SessionErrorCode : uint8_t {
  CLI_NOT_FOUND = 0,
  AUTH_FAILED,
  NETWORK_PROVIDER,
  AGENT_CRASHED,
  QUOTA_EXCEEDED,
  CONNECT_FAILED,
  PROCESS_LIMIT,
  CLI_TOO_OLD,
  SANDBOX_BLOCKED,
};

struct SessionError {
  SessionErrorCode code = SessionErrorCode::CONNECT_FAILED;
  std::string message;
  bool operator==(const SessionError&) const = default;
};

// True when the text says the agent's sandbox could not start (bubblewrap, user namespaces).
bool detect_sandbox_failure(std::string_view text);

// The text of a reply the reader dropped for its length, and whether an error is that one: the agent and
// its connection go on, only the request waiting for the reply failed.
std::string reply_over_line_cap_text(size_t bytes, size_t max_line);
bool is_reply_over_line_cap(std::string_view error);

// The class of a failed turn or a late error reply; the message is the text unchanged.
SessionError classify_agent_error(std::string_view text);

// "<message>; stderr: <the lines joined by " | ", at most the last 800 bytes>" (message alone when there
// are none).
std::string with_stderr_lines(std::string_view message, const std::vector<std::string>& stderr_tail);

// The class of a failed handshake step ("initialize", "session/new"); the message is
// "<context>: <error>" followed by the agent's stderr tail.
SessionError classify_handshake_error(const std::vector<std::string>& stderr_tail, std::string_view context,
                                      std::string_view error);

}  // namespace morvet
