// One-shot runs of the agent CLI on worker threads, waited for with a deadline.
#include "agent_env/cli_run.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <thread>

#include "agent_env/child_env.hpp"
#include "agent_env/cli_probe.hpp"
#include "agent_env/proxy.hpp"
#include "agent_runs/run_child.hpp"
#include "core/errno_text.hpp"
#include "core/json_strict.hpp"
#include "core/option_args.hpp"
#include "core/process.hpp"
#include "core/text_util.hpp"
#include "stores/settings.hpp"

#include "core/named_thread.hpp"

namespace morvet {

namespace {

// Bits that pick which parts of the child's environment run_job prepares. The job functions below
// combine them, so each bit must stay a distinct power of two.
enum Step : unsigned { kHome = 1, kPath = 2, kHomeVar = 4, kProxy = 8 };

// The shared body of the CLI jobs: it builds the child, runs it to its end or its limit, and sends
// one outcome on each path, failures to start included. It blocks for the whole run, so it belongs
// on a worker thread.
void run_job(const CliOutcomeSender& tx, const CliJobInput& in, unsigned steps, bool use_cwd) {
  Command cmd(in.program, in.args);
  cmd.stdin_mode = Stdio::Null;
  cmd.new_process_group = true;  // a kill at the limit reaches whatever the CLI started
  if (steps & kHome) ensure_child_home_env(cmd);
  if (steps & kHomeVar) {
    // With the bit set but no folder given, the variable is left as the child would have it
    // anyway.
    if (in.home_var) cmd.set_env("MORVET_HOME", in.home_var->string());
  }
  if (steps & kPath) {
    if (auto path = augment_child_path()) cmd.set_env("PATH", *path);
  }
  if (steps & kProxy) apply_proxy_env(cmd);
  if (use_cwd && in.cwd) cmd.cwd = in.cwd;

  CliRunOutcome outcome;
  // The limit and the cap on each stream are handed down here. A run past its limit still comes
  // back as a result with timed_out set, while an error means there was no run to report on.
  auto out = run_child_output(std::move(cmd), in.kill_after, in.max_output_bytes);
  if (!out) {
    // Both finished and timed_out stay false here, which is how the readers of the outcome tell a
    // run that failed from one that was killed at its limit.
    outcome.error = out.error();
  } else {
    outcome.finished = !out->timed_out;
    outcome.timed_out = out->timed_out;
    // A child ended by a signal has no exit code, so -1 stands in and the signal field tells the
    // rest. Code that tests for exit code 0 thus counts a signalled run as failed.
    outcome.exit_code = out->status.exited() ? out->status.code : -1;
    outcome.signal = out->status.signal;
    outcome.stdout_bytes = std::move(out->stdout_bytes);
    outcome.stderr_bytes = std::move(out->stderr_bytes);
    outcome.stdout_dropped = out->stdout_dropped;
    outcome.stderr_dropped = out->stderr_dropped;
  }
  (void)tx.send(std::move(outcome));
}

// Valid text is copied once: a run's output may be megabytes.
std::string trimmed_lossy(const std::string& bytes) {
  if (is_valid_utf8(bytes)) return std::string(trim_unicode(bytes));
  return std::string(trim_unicode(utf8_lossy(bytes)));
}

// Limit, in characters, on how much of the CLI's own failure text is shown to the user.
constexpr size_t kInspectMessageChars = 400;

std::string exit_status_text(const CliRunOutcome& o) {
  return o.signal != 0 ? fmt::format("signal: {}", o.signal) : fmt::format("exit status: {}", o.exit_code);
}

// Turns an outcome into a document, an error text, or neither, where neither means that the CLI
// does not know the subcommand. The order of the tests matters: exit code and output mean
// something only once a time-out and a failed start are ruled out.
InspectRunOutcome inspect_outcome(const std::optional<CliRunOutcome>& got) {
  InspectRunOutcome r;
  if (!got || got->timed_out) {
    // The text names the standard limit even when run_cli_inspect_using was given a shorter wait.
    r.error_text = fmt::format("morvet inspect timed out after {}s", kInspectRunSecs);
    return r;
  }
  if (!got->finished) {
    r.error_text = "Failed to run morvet inspect: " + got->error;
    return r;
  }
  // A successful run's output cut at the cap is not one document, whatever its kept part would parse
  // as: it is answered as any output that is not (the runner logged the cut).
  if (got->exit_code == 0 && got->stdout_dropped > 0) {
    r.error_text = fmt::format("Failed to parse morvet inspect JSON: the output was cut at {} bytes ({} bytes dropped)",
                               kInspectOutputBytes, got->stdout_dropped);
    return r;
  }
  const std::string out = trimmed_lossy(got->stdout_bytes);
  const std::string err = trimmed_lossy(got->stderr_bytes);
  if (got->exit_code != 0) {
    // The error stream is preferred, then standard output, then the bare status. A silent run with
    // exit code 2 gives "morvet inspect exited with exit status: 2".
    const std::string msg = utf8_first_chars(
        !err.empty() ? err : !out.empty() ? out : "morvet inspect exited with " + exit_status_text(*got),
        kInspectMessageChars);
    // The test sees the shortened message, so a refusal has to show within its first 400
    // characters to count as one.
    if (!cli_rejects_inspect(msg)) r.error_text = msg;
    return r;
  }
  // Some refusals come with exit code 0 and only an error text. They are caught before the parser,
  // which would otherwise report empty output as broken JSON.
  if (out.empty() && !err.empty() && cli_rejects_inspect(err)) return r;
  auto doc = parse_json_strict(out);
  if (doc) r.document = std::move(*doc);
  else r.error_text = "Failed to parse morvet inspect JSON: " + doc.error();
  return r;
}

}  // namespace

// CliJob is a plain function pointer and cannot carry a step mask, so each combination in use gets
// a function of its own. Only the jobs passing true as the last argument look at the working
// folder.
void run_cli_job_plain(CliOutcomeSender tx, CliJobInput in) { run_job(tx, in, kPath, false); }
void run_cli_command_job(CliOutcomeSender tx, CliJobInput in) { run_job(tx, in, kHome | kPath | kProxy, false); }
void run_cli_job_with_home(CliOutcomeSender tx, CliJobInput in) { run_job(tx, in, kHome | kPath, false); }
void run_cli_inspect_job(CliOutcomeSender tx, CliJobInput in) {
  // The input is the job's own copy, so replacing its arguments does not touch the caller's.
  in.args = {"inspect", "--json"};
  run_job(tx, in, kHome | kPath, true);
}
void run_cli_job_with_home_var_and_proxy(CliOutcomeSender tx, CliJobInput in) {
  run_job(tx, in, kHomeVar | kPath | kProxy, false);
}
void run_cli_job_with_home_var(CliOutcomeSender tx, CliJobInput in) { run_job(tx, in, kHomeVar | kPath, false); }
void run_cli_job_plain_in_dir(CliOutcomeSender tx, CliJobInput in) { run_job(tx, in, kPath, true); }

// Probing runs the candidates and blocks, hence a job with a channel. A missing path or version is
// sent as null, so the four keys are present in every answer.
void cli_probe_job(Channel<Json>::Sender tx, std::optional<std::string> manual_path) {
  const AgentCliResolution r = resolve_agent_cli(manual_path);
  Json j = Json::object();
  j["found"] = r.found;
  j["path"] = r.path ? Json(*r.path) : Json(nullptr);
  j["version"] = r.version ? Json(*r.version) : Json(nullptr);
  j["source"] = r.source;
  (void)tx.send(std::move(j));
}

// An error here means that the run gave no result. A CLI that ran and exited with a non-zero code
// is still a value, with success false and its texts kept, so callers must check both.
Result<CliRunOutput> cli_output_from_outcome(const std::optional<CliRunOutcome>& outcome, uint64_t timeout_secs) {
  if (!outcome || outcome->timed_out) return fail(fmt::format("zivo command timed out after {}s", timeout_secs));
  if (!outcome->finished) return fail("Failed to run zivo: " + outcome->error);
  CliRunOutput out;
  out.stdout = trimmed_lossy(outcome->stdout_bytes);
  out.stderr = trimmed_lossy(outcome->stderr_bytes);
  out.success = outcome->exit_code == 0;
  return out;
}

// The wait is the real limit, and timeout_secs is used only in the message. The path lookup
// happens before the clock starts, so its probes come on top of the limit.
Result<CliRunOutput> run_agent_cli_with_timeout_using(const std::optional<std::string>& manual_cli_path,
                                                      const std::vector<std::string>& args, uint64_t timeout_secs,
                                                      std::chrono::milliseconds wait) {
  const AgentCliResolution r = resolve_agent_cli(manual_cli_path);
  if (!r.found || !r.path) return fail("Morvet CLI not found");
  // A time-out is only answered once the CLI can no longer change anything (a setup run writing the
  // configuration, say).
  CliJobInput in{*r.path, args, std::nullopt, std::nullopt, wait};
  return cli_output_from_outcome(run_cli_job_and_wait(run_cli_job_with_home, std::move(in)), timeout_secs);
}

Status start_cli_job(CliJob job, CliOutcomeSender tx, CliJobInput in) {
  // The lambda is mutable because it moves its captures on into the job. It can therefore run only
  // once, and the sender goes away when the job ends, which closes the channel.
  auto started = spawn_named_thread(
      "cli-job", [job, tx = std::move(tx), in = std::move(in)]() mutable { job(std::move(tx), std::move(in)); });
  if (!started) return fail(started.error());
  return {};
}

std::optional<CliRunOutcome> run_cli_job_and_wait(CliJob job, CliJobInput in) {
  auto [tx, rx] = Channel<CliRunOutcome>::make();
  // This must be read before the input is moved into the job below. Without a limit of its own a
  // job is waited for only during the grace time: no kill_after gives 2000 ms, and 12000 ms gives
  // 14000 ms.
  const auto limit = in.kill_after.value_or(std::chrono::milliseconds{0});
  const auto deadline = std::chrono::steady_clock::now() + limit + kCliKillGrace;
  if (auto st = start_cli_job(job, std::move(tx), std::move(in)); !st) throw_errno_error(EAGAIN, st.error());
  // Returning drops the receiver, so an outcome sent after the deadline is discarded instead of
  // piling up.
  return rx.receive_until(deadline);
}

Result<CliRunOutput> run_agent_cli_with_timeout(const std::vector<std::string>& args, uint64_t timeout_secs) {
  const AppSettings s = load_settings();
  // The cap of 2^30 seconds, about 34 years, keeps a huge limit from overflowing when it is
  // converted to finer units and added to the clock.
  return run_agent_cli_with_timeout_using(s.manualCliPath, args, timeout_secs,
                                          std::chrono::seconds(static_cast<int64_t>(std::min<uint64_t>(timeout_secs, 1ull << 30))));
}

CliCaptured default_cli_captured() {
  // The settings are loaded on each call, so a changed manual path takes effect without making a
  // new function.
  return [](const std::vector<std::string>& args, uint64_t secs) { return run_agent_cli_with_timeout(args, secs); };
}

bool is_cli_flag_unsupported(std::string_view first, std::string_view second) {
  // The line feed keeps a phrase from matching across the end of one text and the start of the
  // other.
  const std::string t = ascii_lower(std::string(first) + "\n" + std::string(second));
  if (contains_any_of(t, {"unexpected argument", "unknown flag", "unrecognized option"})) return true;
  // The looser words count only beside "--json", since "not found" alone may be about a file.
  // "Unknown option: --json" passes here although no phrase above matches it.
  return t.find("--json") != std::string::npos && contains_any_of(t, {"not found", "unknown", "unexpected"});
}

bool is_cli_option_rejected(std::string_view first, std::string_view second) {
  if (is_cli_flag_unsupported(first, second)) return true;
  // "invalid option -- 'x'" is accepted here but not by is_cli_flag_unsupported, so swapping the
  // two functions changes which failures callers treat as an old CLI.
  return contains_any_of(ascii_lower(std::string(first) + "\n" + std::string(second)),
                         {"unknown option", "invalid option"});
}

bool cli_rejects_inspect(std::string_view text) {
  if (is_cli_flag_unsupported(text, "")) return true;
  const std::string t = ascii_lower(text);
  // The subcommand must be named as well: "unrecognized subcommand 'inspect'" counts, while
  // "unknown command: sessions" does not.
  return t.find("inspect") != std::string::npos &&
         contains_any_of(t, {"unknown command", "unrecognized subcommand", "unexpected argument"});
}

InspectRunOutcome run_cli_inspect_using(const std::optional<std::string>& manual_cli_path,
                                        const std::optional<std::string>& project_path,
                                        std::chrono::milliseconds wait) {
  const AgentCliResolution r = resolve_agent_cli(manual_cli_path);
  if (!r.found || !r.path) return {std::nullopt, std::string("Morvet CLI not found")};
  // The arguments stay empty because run_cli_inspect_job fills in its own.
  CliJobInput in{*r.path, {}, std::nullopt, std::nullopt, wait, kInspectOutputBytes};
  if (project_path) {
    const std::string_view dir = trim_unicode(*project_path);
    // A blank project path leaves the working folder unset instead of passing on an empty one.
    if (!dir.empty()) in.cwd = std::filesystem::path(std::string(dir));
  }
  auto [tx, rx] = Channel<CliRunOutcome>::make();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  (void)start_cli_job(run_cli_inspect_job, std::move(tx), std::move(in));
  // An outcome marked as timed out and no outcome by the deadline give the same error text.
  return inspect_outcome(rx.receive_until(deadline));
}

InspectRunOutcome run_cli_inspect(const std::optional<std::string>& project_path) {
  return run_cli_inspect_using(load_settings().manualCliPath, project_path, std::chrono::seconds(kInspectRunSecs));
}

std::vector<std::string> side_job_cli_args(std::string_view prompt, std::string_view disallowed_tools) {
  std::vector<std::string> a = option_text_args("-p", prompt);
  a.insert(a.end(), {"--effort", "low", "--max-turns", "2", "--always-approve", "--no-subagents",
                     "--disable-web-search", "--disallowed-tools", std::string(disallowed_tools)});
  return a;
}

// The command is only prepared. The caller starts it, and so has to set the time limit and the
// output cap itself.
Command side_job_command(const std::string& cli, std::vector<std::string> args) {
  Command cmd(cli, std::move(args));
  cmd.stdin_mode = Stdio::Null;
  cmd.new_process_group = true;
  prepare_child_env(cmd);
  apply_proxy_env(cmd);
  return cmd;
}

}  // namespace morvet
