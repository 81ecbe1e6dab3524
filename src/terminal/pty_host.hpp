// Terminal sessions on pseudo-terminals: the process-wide table, the start of a session, its reader and
// waiter threads, input, resize and close, and the path-existence query of the terminal view.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/event_emitter.hpp"

namespace morvet {

struct PtySize {
  uint16_t cols = 80;
  uint16_t rows = 24;
};

// Columns below 20 become 20, rows below 5 become 5.
PtySize pty_size_floor(uint16_t cols, uint16_t rows);

struct PtySpawnResult {
  std::string session_id;
  std::string shell;
  std::string cwd;
  uint16_t cols = 0;
  uint16_t rows = 0;
  Json to_json() const;
};

// SHELL trimmed when set and not blank, else /bin/zsh when it exists, else /bin/bash.
std::string choose_terminal_shell();
// The trimmed project path when it names a directory, else HOME, USERPROFILE or ".".
std::string choose_terminal_cwd(const std::optional<std::string>& project_path);
// The arguments after the program: "-l" "-i", none for PowerShell and cmd.exe.
std::vector<std::string> terminal_shell_args(std::string_view shell);
// The variables set on the shell over the inherited environment, in order.
std::vector<std::pair<std::string, std::string>> terminal_env(const std::string& shell, std::string_view app_version);

// Starts a login shell on a new pseudo-terminal; its output goes out as terminal://data events and its
// end as one terminal://exit.
Result<PtySpawnResult> spawn_pty_session(std::shared_ptr<platform::EventEmitter> events,
                                         const std::optional<std::string>& project_path, uint16_t cols,
                                         uint16_t rows, std::string_view app_version);

// The commands' operations on a live session.
Status pty_write(const std::string& session_id, std::string_view data);
Status pty_resize(const std::string& session_id, uint16_t cols, uint16_t rows);
// Ends the session: no further data events for the id; its exit event follows once the reader stops.
void pty_kill(const std::string& session_id);
// Closes every terminal at the application's exit as a terminal window is closed: each session is hung
// up (the shell gets SIGHUP and passes it to its jobs); what the user made immune to it runs on.
void pty_close_all();

bool pty_session_live(const std::string& session_id);
size_t pty_session_count();

// The texts of `paths` that name something inside the path scope, in input order, as given.
Json path_exists_many(const std::vector<std::string>& paths);

}  // namespace morvet
