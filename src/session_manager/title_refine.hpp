// Titles of live sessions and the background refinement of a provisional title through the agent CLI.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_env/cli_run.hpp"
#include "session_manager/session_core.hpp"

namespace morvet {

inline constexpr std::chrono::seconds kTitleRefineWait{45};

using TitleSender = Channel<std::optional<std::string>>::Sender;

// How a title run finds and bounds the agent CLI; tests point it at a fake and shorten the limit.
struct TitleCliOptions {
  std::optional<std::string> cli_path;  // overrides the resolution through the settings
  std::chrono::milliseconds limit = kTitleRefineWait;
};

// Runs the agent CLI once, headless, and sends the title read from its answer, or none. The run gets the
// agent home as MORVET_HOME and an empty temporary folder to work in, so the tools it may still use
// cannot reach the user's files; it is killed with its process group at `limit`.
void generate_title_with_cli(const std::string& message, TitleSender tx, const TitleCliOptions& options = {});

// Sets the live session's title when that session is live and its title differs; then emits its
// snapshot as "session://state". A blank title is ignored.
void set_live_session_title(SessionCore& m, const AppHandle& app, const std::string& session_id,
                            std::string_view title);

struct TitleRefineOptions {
  TitleCliOptions cli;
  std::chrono::milliseconds wait = kTitleRefineWait;
};

// The refinement job: waits for a generated title and stores it unless the title was changed meanwhile;
// then updates the live copy and emits "session://title".
void refine_session_title(const std::shared_ptr<SessionCore>& m, const AppHandle& app, const std::string& session_id,
                          const std::string& message, const TitleRefineOptions& options = {});
// The same job on its own thread ("session-title-refine"); returns at once.
void spawn_session_title_refine(std::shared_ptr<SessionCore> m, AppHandle app, std::string session_id,
                                std::string message, TitleRefineOptions options = {});

}  // namespace morvet
