// Title refinement: the headless CLI run, the live title and the job that ties them together.
#include "session_manager/title_refine.hpp"
#include "session_manager/tables.hpp"
#include "stores/ui_locale.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "agent_env/cli_probe.hpp"
#include "agent_env/cli_run.hpp"
#include "agent_runs/run_child.hpp"
#include "core/locale.hpp"
#include "core/logging.hpp"
#include "core/named_thread.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/scratch_dir.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"
#include "platform/event_emitter.hpp"
#include "session_manager/titles.hpp"
#include "stores/sessions_index.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// Gets a session title from one headless run of the agent CLI and stores it without holding up the
// caller. The job runs on its own thread and starts a second one for the CLI, which hands its
// answer back through a channel, so the job can stop waiting at its own deadline. The sessions
// index is written first and decides whether the title is taken. The live slot and the window's
// events follow only after that write.
constexpr const char* kTitleRefineTarget = "morvet_gui_lib::session_title";

// Each step that fails ends in none: no CLI found, no scratch folder, no run, or no usable line in
// the answer. A path given in the options skips the lookup through the settings.
std::optional<std::string> run_title_cli(const std::string& message, const TitleCliOptions& options) {
  const AppSettings settings = load_settings();
  std::optional<std::string> cli = options.cli_path;
  if (!cli) {
    AgentCliResolution found = resolve_agent_cli(settings.manualCliPath);
    if (found.found) cli = found.path;
  }
  if (!cli) return std::nullopt;

  // A local of this function, so the folder lasts until the child's run is over and its output has
  // been parsed.
  ScratchDir scratch("morvet-title-");
  if (!scratch.path()) return std::nullopt;
  Command cmd = side_job_command(*cli, title_cli_args(title_prompt(resolve_ui_locale(), message)));
  cmd.cwd = *scratch.path();
  cmd.set_env("MORVET_HOME", agent_home_dir(settings.sessionDataMode).string());
  // A title needs a line of the answer; a child that prints without end is read to its end, not kept.
  auto run = run_child_output(std::move(cmd), options.limit, kCliRunOutputBytes);
  if (!run) return std::nullopt;
  const std::string out = utf8_lossy(run->stdout_bytes);
  auto title = parse_title_answer(out);
  // The exit status matters only when no title was read: a usable line from a run that failed is
  // still returned. A run that succeeds without a title gives none and logs nothing.
  if (!title && !run->status.success()) {
    const std::string status =
        run->status.signal ? fmt::format("signal {}", run->status.signal) : fmt::format("exit status {}", run->status.code);
    log::debug(kTitleRefineTarget, "session title cli failed: status={} stderr={} stdout={}", status,
               trim_unicode(utf8_lossy(run->stderr_bytes)), trim_unicode(out));
  }
  return title;
}

}  // namespace

// Sends even when there is no title, so the waiter learns of a failure at once instead of sitting
// out its wait. The send's result is dropped because the waiter may have given up already.
void generate_title_with_cli(const std::string& message, TitleSender tx, const TitleCliOptions& options) {
  (void)tx.send(run_title_cli(message, options));
}

void set_live_session_title(SessionCore& m, const AppHandle& app, const std::string& session_id,
                            std::string_view title) {
  const std::string trimmed(trim_unicode(title));
  if (trimmed.empty()) return;
  // Compare and change happen under one hold of the live lock. An equal title returns false, so no
  // snapshot goes out for it.
  if (!tables(m).live.with([&](auto& slot) {
        if (!slot || slot->session_id != session_id || slot->meta.title == trimmed) return false;
        slot->meta.title = trimmed;
        slot->meta.updatedAt = utc_now();
        return true;
      }))
    return;
  emit_session_snapshot(app, "session://state", build_session_snapshot(m));
}

void refine_session_title(const std::shared_ptr<SessionCore>& m, const AppHandle& app, const std::string& session_id,
                          const std::string& message, const TitleRefineOptions& options) {
  auto [tx, rx] = Channel<std::optional<std::string>>::make();
  // The thread gets its own copies of the message and options, as it can outlive this call when
  // the wait passes first.
  spawn_named_thread("session-title-cli", [message, tx = std::move(tx), cli = options.cli]() mutable {
    generate_title_with_cli(message, std::move(tx), cli);
  });
  auto answer = rx.receive_until(std::chrono::steady_clock::now() + options.wait);
  // Two layers: the outer optional is empty when no answer came in time, the inner one when the
  // run gave no title.
  if (!answer || !*answer) return;

  // The check and the write happen under one index lock, so a rename made meanwhile always wins: a title
  // that is neither a placeholder nor our own provisional one was chosen by someone else.
  const std::string provisional = fallback_session_title(message);
  const std::string title(trim_unicode(**answer));
  if (title.empty()) return;
  std::optional<SessionMeta> renamed;
  auto written = update_sessions_index([&](std::vector<SessionMeta>& records) -> Result<bool> {
    for (auto& r : records) {
      if (r.id != session_id) continue;
      // The provisional title is computed again from the same message, so it matches what
      // title_session_from_prompt stored only while both use fallback_session_title.
      if (!is_placeholder_title(r.title) && r.title != provisional) return false;
      r.title = title;
      r.updatedAt = utc_now();
      renamed = r;
      return true;
    }
    return false;
  });
  // Stops here unless the index took the title, so the live copy and the window never show one
  // that was not stored.
  if (!written || !renamed) return;
  if (m) set_live_session_title(*m, app, renamed->id, renamed->title);
  if (app) app->emit("session://title", Json{{"sessionId", renamed->id}, {"title", renamed->title}});
}

void spawn_session_title_refine(std::shared_ptr<SessionCore> m, AppHandle app, std::string session_id,
                                std::string message, TitleRefineOptions options) {
  spawn_named_thread("session-title-refine", [m = std::move(m), app = std::move(app), id = std::move(session_id),
                                              msg = std::move(message), options] {
    refine_session_title(m, app, id, msg, options);
  });
}

}  // namespace morvet
