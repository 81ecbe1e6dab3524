// The official auxiliary home kept prepared while the workbench runs, for the auxiliary MCP server's calls.
#pragma once
#include <chrono>

namespace morvet {

// How often the inputs of the official home are looked at where the kernel cannot say that they changed
// (no inotify, a folder it cannot watch or one that other machines write).
inline constexpr std::chrono::milliseconds kOfficialAuxRefreshPeriod{1000};

// The auxiliary MCP server's calls run the agent CLI in the official home on their own, without the
// workbench. So that a new login or key reaches them without a new session, the home is prepared again
// (as before a side job) once what it is made from has changed: the login files it copies and the secrets
// file its key comes from. A home not made yet is left to its first preparation. Starting again restarts.
void start_official_aux_home_refresh(std::chrono::milliseconds period = kOfficialAuxRefreshPeriod);

// Returns once no pass runs and none will start (the exit); a pass that outlasts a few seconds is let go
// with a log line, and is the last.
void stop_official_aux_home_refresh();

}  // namespace morvet
