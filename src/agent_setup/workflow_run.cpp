// Running one workflow through the agent CLI headless: validate or launch, progress events, a time limit.
#include "agent_setup/workflow_run.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <tuple>

#include "agent_config/memory_text.hpp"
#include "agent_config/prefs.hpp"
#include "agent_config/workflow_names.hpp"
#include "agent_env/child_env.hpp"
#include "agent_env/cli_probe.hpp"
#include "agent_env/proxy.hpp"
#include "agent_runs/run_child.hpp"
#include "core/line_splitter.hpp"
#include "core/logging.hpp"
#include "core/named_thread.hpp"
#include "core/option_args.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/text_util.hpp"
#include "permissions/project_permissions.hpp"
#include "providers/agent_child.hpp"
#include "providers/config_tables.hpp"
#include "stores/projects.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// Runs one named workflow by starting the agent CLI with a prompt that asks for a single tool
// call. run_workflow_headless checks the name, folder and CLI, picks the permission mode and time
// limit, and starts the child. Two reader threads then pass its output on as progress events and
// gather it in a StreamBuffer each, while the calling thread polls for the exit or the deadline.
// At the end the two buffers are joined, redacted and cut into the result's log.
constexpr const char* kWorkflowLog = "agent_workflows";
constexpr auto kPollInterval = std::chrono::milliseconds(40);
// The job does not wait for the readers to finish; this pause gives them time to take in what the
// child wrote just before it ended.
constexpr auto kDrainPause = std::chrono::milliseconds(80);

using Clock = std::chrono::steady_clock;

uint64_t ms_since(Clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// One stream's text so far, shared by its reader thread and the job.
struct StreamBuffer {
  // Guards text, which the reader appends to while the job may be copying it.
  std::mutex mu;
  std::string text;
};

// Each line is held to this many bytes (an event shows 500 characters of it, the log 4000).
constexpr size_t kWorkflowLineBytes = 64 * 1024;
// Each stream keeps this much text for the log; the lines after it are only shown as events.
constexpr size_t kWorkflowStreamBytes = 256 * 1024;

// Runs on its own thread and owns fd, which it closes at the end. The shared pointers keep the
// buffer and the emitter alive should the reader outlast the run, for example when a process left
// behind still holds the pipe open.
void pump_workflow_output(int fd, std::string kind, std::shared_ptr<StreamBuffer> buffer,
                          std::shared_ptr<platform::EventEmitter> events, std::string name, std::string mode,
                          Clock::time_point start) {
  // Room for a character cut at the cap to be dropped whole.
  LineSplitter lines(kWorkflowLineBytes + 4);
  char chunk[8192];
  auto deliver = [&](std::string_view line, bool clipped) {
    if (clipped) line = utf8_cut_bytes(line, kWorkflowLineBytes);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Returning false ends the reading of this stream at the first line that is not valid UTF-8;
    // what was gathered before it stays in the log.
    if (!is_valid_utf8(line)) return false;
    {
      std::lock_guard<std::mutex> g(buffer->mu);
      std::string& text = buffer->text;
      // Leading blank lines are trimmed from the log anyway; they take no room.
      if (!(text.empty() && trim_unicode(line).empty()) && text.size() < kWorkflowStreamBytes) {
        // The newline counts towards the cap. With 262143 bytes held it fills the last one, and
        // the subtraction below gives 0 rather than wrapping round.
        if (!text.empty()) text.push_back('\n');
        text.append(utf8_cut_bytes(line, kWorkflowStreamBytes - text.size()));
      }
    }
    // Sent after the lock is released, so a slow listener cannot hold up the job when it copies
    // the buffer. Lines beyond the log's cap still get here.
    emit_workflow_run_progress(events.get(), name, mode, kind, line, ms_since(start));
    return true;
  };
  bool go_on = true;
  while (go_on) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal that interrupts the read is no end of stream, so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    go_on = lines.feed(std::string_view(chunk, static_cast<size_t>(n)), deliver);
  }
  // Delivers a last line that had no newline; skipped when the reading was broken off.
  if (go_on) lines.finish(deliver);
  ::close(fd);
}

// Copies each buffer under its own lock, one after the other, so a reader still running can go on.
// The stderr heading appears only when both streams have text.
std::string combined_log(const std::shared_ptr<StreamBuffer>& out, const std::shared_ptr<StreamBuffer>& err) {
  auto take = [](const std::shared_ptr<StreamBuffer>& b) {
    std::lock_guard<std::mutex> g(b->mu);
    return std::string(trim_unicode(b->text));
  };
  const std::string o = take(out);
  const std::string e = take(err);
  if (!o.empty() && !e.empty()) return o + "\n--- stderr ---\n" + e;
  return o.empty() ? e : o;
}

}  // namespace

void to_json(Json& j, const WorkflowRunResult& r) {
  j = Json{{"ok", r.ok},
           {"reason", r.reason},
           {"workflowName", r.workflow_name},
           {"mode", r.mode},
           {"log", json_or_null(r.log)},
           {"truncated", r.truncated},
           {"durationMs", r.duration_ms},
           {"cliPath", json_or_null(r.cli_path)},
           {"cliVersion", json_or_null(r.cli_version)},
           {"invokePath", "headless_workflow_tool"}};
}

// An absent or unknown mode becomes "validate", so a misspelt word never launches a workflow.
std::string normalize_workflow_run_mode(const std::optional<std::string>& mode) {
  const std::string m = ascii_lower(trim_unicode(mode.value_or("")));
  return (m == "launch" || m == "start" || m == "run") ? "launch" : "validate";
}

// A given limit is clamped the same way in both modes: 1000 becomes 5000 and 600000 becomes
// 300000. The mode matters only when no limit is given.
uint64_t workflow_run_timeout_ms(std::string_view mode, std::optional<uint64_t> timeout_ms) {
  if (timeout_ms) return std::clamp<uint64_t>(*timeout_ms, 5000, 300000);
  return mode == "launch" ? 180000 : 90000;
}

// The name is put between the quotes without escaping, so it must already have passed
// is_valid_workflow_slug, as it has in run_workflow_headless.
std::string workflow_run_prompt(std::string_view mode, std::string_view name) {
  std::string p = "Call the workflow tool exactly once with these parameters, then stop:\n- name: \"";
  p += name;
  p += "\"\n";
  if (mode == "launch") {
    p += "- agent_budget: 8\n";
    p += "Do not invent script or script_path. Do not call other tools first.\n";
  } else {
    p += "- validate_only: true\n- agent_budget: 1\n";
    p += "Do not invent script or script_path. Do not call other tools first.\n";
    p += "This is a path-specific smoke check only \xE2\x80\x94 not a live multi-agent run.\n";
  }
  p += "After the tool returns, reply with only a short summary of success or error (no secrets, no full script).";
  return p;
}

// Validation gets 4 turns and a launch 8. The approval flag follows the permission mode alone,
// never the run mode.
std::vector<std::string> workflow_run_args(std::string_view mode, const std::string& prompt,
                                           std::string_view cli_permission_mode) {
  std::vector<std::string> a = option_text_args("-p", prompt);
  a.insert(a.end(), {"--permission-mode", std::string(cli_permission_mode)});
  if (cli_permission_mode == "bypassPermissions") a.push_back("--always-approve");
  a.insert(a.end(), {"--max-turns", mode == "launch" ? "8" : "4", "--effort", "low", "--output-format", "plain"});
  return a;
}

std::string workflow_run_policy(const std::optional<std::string>& project_folder) {
  const AppSettings settings = load_settings();
  if (!project_folder) return settings.permissionPolicy;
  std::error_code ec;
  // Both sides are made canonical, so a project reached through a symlink still matches its stored
  // path. A folder that cannot be resolved gets "ask".
  const fs::path folder = fs::canonical(*project_folder, ec);
  if (ec) return "ask";
  for (const Project& p : load_projects()) {
    std::error_code pec;
    const fs::path path = fs::canonical(p.path, pec);
    // A stored project whose path no longer resolves is passed over rather than ending the search.
    if (pec || path != folder) continue;
    if (!p.trusted) return "ask";
    // A blank policy counts as unset and falls through to the settings' policy.
    if (p.permissionPolicy && !trim_unicode(*p.permissionPolicy).empty()) return *p.permissionPolicy;
    return settings.permissionPolicy;
  }
  return "ask";
}

void emit_workflow_run_progress(platform::EventEmitter* events, std::string_view name, std::string_view mode,
                                std::string_view kind, std::string_view line, uint64_t elapsed_ms) {
  if (events == nullptr) return;
  // Redaction comes before the cut; cutting first could leave part of a secret that the redaction
  // no longer recognises.
  const std::string text = utf8_first_chars(redact_secret_lines(line), kWorkflowEventLineMaxChars);
  if (kind != "status" && trim_unicode(text).empty()) return;
  events->emit(kWorkflowRunProgressEvent, Json{{"workflowName", name},
                                               {"mode", mode},
                                               {"kind", kind},
                                               {"line", text},
                                               {"elapsedMs", elapsed_ms}});
}

WorkflowRunResult run_workflow_headless(const std::shared_ptr<platform::EventEmitter>& events, std::string_view name,
                                        const std::optional<std::string>& project_path,
                                        const std::optional<std::string>& mode_arg,
                                        std::optional<uint64_t> timeout_ms) {
  const Clock::time_point start = Clock::now();
  WorkflowRunResult r;
  r.mode = normalize_workflow_run_mode(mode_arg);
  r.workflow_name = std::string(trim_unicode(name));
  // Sets the reason and derives ok from it, so the two cannot disagree: only "ok" counts as
  // success. It returns a copy of r, which the early exits pass straight on.
  auto finish = [&](std::string reason) {
    r.reason = std::move(reason);
    r.ok = r.reason == "ok";
    r.duration_ms = ms_since(start);
    return r;
  };
  if (!is_valid_workflow_slug(r.workflow_name)) return finish("invalid_name");

  // Code from a repository runs only in a project the user let into the path scope.
  std::optional<std::string> folder;
  if (project_path) {
    const std::string p(trim_unicode(*project_path));
    std::error_code ec;
    // A blank path or one that is not a directory is treated as no project: the run goes on in the
    // temporary directory under the settings' policy.
    if (!p.empty() && fs::is_directory(p, ec)) {
      if (!canonical_path_in_scope(p)) return finish("untrusted_project");
      folder = p;
    }
  }

  const AppSettings settings = load_settings();
  const AgentCliResolution cli = resolve_agent_cli(settings.manualCliPath);
  r.cli_version = cli.version;
  if (!cli.found || !cli.path) return finish("cli_missing");
  r.cli_path = cli.path;

  const std::string policy = workflow_run_policy(folder);
  const std::string_view cli_mode = agent_permission_mode_for(policy).default_mode;
  const uint64_t limit_ms = workflow_run_timeout_ms(r.mode, timeout_ms);
  std::error_code ec;
  const fs::path cwd = folder ? fs::path(*folder) : fs::temp_directory_path(ec);

  emit_workflow_run_progress(events.get(), r.workflow_name, r.mode, "status",
                             "starting headless workflow tool\xE2\x80\xA6", 0);

  // Its own process group: the kill at the limit reaches the agent's own children too.
  Command cmd = cli_command_in_agent_home(
      *cli.path, workflow_run_args(r.mode, workflow_run_prompt(r.mode, r.workflow_name), cli_mode), cwd,
      settings.sessionDataMode);
  cmd.stdout_mode = Stdio::Pipe;
  cmd.stderr_mode = Stdio::Pipe;

  auto run = start_run_child(std::move(cmd));
  if (!run) {
    log_emit(LogLevel::Warn, kWorkflowLog, "workflow run spawn failed",
             {{"error", run.error()}, {"name", r.workflow_name}});
    return finish("spawn_failed");
  }
  // Points into run, which therefore has to stay alive until the polling is over.
  Child* child = &run->child();
  auto out_buf = std::make_shared<StreamBuffer>();
  auto err_buf = std::make_shared<StreamBuffer>();
  for (auto [fd, kind, buf] : {std::tuple{child->release_stdout(), "stdout", out_buf},
                               std::tuple{child->release_stderr(), "stderr", err_buf}}) {
    // Everything is captured by value, because the thread may still be running after this function
    // has returned and r is gone.
    auto job = [fd, kind = std::string(kind), buf, events, name = r.workflow_name, mode = r.mode, start] {
      pump_workflow_output(fd, kind, buf, events, name, mode, start);
    };
    // A reader that cannot start leaves its stream uncollected; its pipe end is closed so the child
    // gets EPIPE instead of blocking.
    if (auto st = spawn_named_thread("workflow-" + std::string(kind), job); !st) ::close(fd);
  }

  // Counted from the start of the call, so the time spent finding the CLI uses up part of the
  // limit.
  const Clock::time_point deadline = start + std::chrono::milliseconds(limit_ms);
  std::optional<ExitStatus> status;
  bool wait_failed = false;
  bool timed_out = false;
  for (;;) {
    auto polled = child->try_wait();
    if (!polled) {
      wait_failed = true;
      break;
    }
    // An empty value means the child is still running. The exit is looked at before the deadline,
    // so a child that ended in time is not reported as timed out.
    if (*polled) {
      status = **polled;
      break;
    }
    if (Clock::now() >= deadline) {
      (void)child->kill_and_reap();
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  std::this_thread::sleep_for(kDrainPause);
  // Taken once, so the final event and the result carry the same duration.
  const uint64_t elapsed = ms_since(start);

  const std::string text = std::string(trim_unicode(redact_secret_lines(combined_log(out_buf, err_buf))));
  if (!text.empty()) {
    if (utf8_char_count(text) > kWorkflowLogMaxChars) {
      // Keeps 3999 characters and adds the ellipsis, which makes exactly 4000.
      r.log = utf8_first_chars(text, kWorkflowLogMaxChars - 1) + "\xE2\x80\xA6";
      r.truncated = true;
    } else {
      r.log = text;
    }
  }
  if (timed_out) {
    emit_workflow_run_progress(events.get(), r.workflow_name, r.mode, "status",
                               "timeout \xE2\x80\x94 killed headless process", elapsed);
    finish("timeout");
  } else if (wait_failed) {
    finish("spawn_failed");
  } else {
    // status is set here: the loop ends by a timeout, a failed wait or an exit, and the first two
    // are handled above.
    const bool success = status->success();
    emit_workflow_run_progress(events.get(), r.workflow_name, r.mode, "status",
                               success ? "finished ok" : "finished with non-zero exit", elapsed);
    // Without output even a clean exit is not "ok" but "empty", and a failing exit is reported as
    // "spawn_failed" instead of "nonzero_exit".
    if (!r.log) {
      finish(success ? "empty" : "spawn_failed");
    } else {
      finish(success ? "ok" : "nonzero_exit");
    }
  }
  // Replaces the later time that finish measured with the one already sent in the event.
  r.duration_ms = elapsed;
  return r;
}

}  // namespace morvet
