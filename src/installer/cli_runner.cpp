// The CLI runner with its time-out, and the release channel names.
#include "installer/cli_runner.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <system_error>

#include "agent_env/cli_run.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

// Runs a command as a job under a time limit and turns its outcome into output text or one error
// message; it also maps channel names to an enum and back. The outcome is judged in a fixed order:
// time-out, failure to run, clean exit, JSON answer, then the error texts. Error text taken from
// the child's output is cut to this many characters.
constexpr size_t kCliRunnerMessageChars = 400;

// A non-zero signal wins over the exit code, so a child ended by signal 9 reads "signal: 9".
std::string runner_exit_text(const CliRunOutcome& o) {
  return o.signal != 0 ? fmt::format("signal: {}", o.signal) : fmt::format("exit status: {}", o.exit_code);
}

}  // namespace

std::optional<CliChannel> parse_cli_channel(std::string_view text) {
  const std::string t = ascii_lower(trim_unicode(text));
  if (t == "stable") return CliChannel::Stable;
  if (t == "alpha") return CliChannel::Alpha;
  return std::nullopt;
}

const char* cli_channel_name(CliChannel channel) { return channel == CliChannel::Stable ? "stable" : "alpha"; }

Result<std::string> run_cli_with_timeout(const std::string& program, const std::vector<std::string>& args,
                                         uint64_t timeout_secs, std::optional<std::chrono::milliseconds> wait) {
  const std::string joined = fmt::format("{}", fmt::join(args, " "));
  // The seconds are capped at 2^30 before the signed cast, so a huge `timeout_secs` cannot
  // overflow when it becomes milliseconds.
  const std::chrono::milliseconds limit =
      wait ? *wait : std::chrono::milliseconds(std::chrono::seconds(static_cast<int64_t>(std::min<uint64_t>(timeout_secs, 1ull << 30))));
  std::optional<CliRunOutcome> got;
  try {
    got = run_cli_job_and_wait(run_cli_command_job, CliJobInput{program, args, std::nullopt, std::nullopt, limit});
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }
  if (!got || got->timed_out) return fail(fmt::format("morvet {} timed out after {}s", joined, timeout_secs));
  if (!got->finished) return fail(fmt::format("failed to run morvet {}: {}", joined, got->error));

  const std::string out = utf8_lossy(got->stdout_bytes);
  const std::string err = utf8_lossy(got->stderr_bytes);
  const std::string_view out_t = trim_unicode(out);
  const std::string_view err_t = trim_unicode(err);
  // The text goes back untrimmed; trimming only decides whether a stream is blank.
  if (got->exit_code == 0 && got->signal == 0) return out_t.empty() && !err_t.empty() ? err : out;
  // A JSON answer with a failing status is still the CLI's answer.
  if (out_t.starts_with('{')) return out;
  // Standard error explains a failure best, so standard output is used only when it is blank, and
  // the bare exit text when both are.
  if (!err_t.empty()) return fail(utf8_first_chars(err_t, kCliRunnerMessageChars));
  if (!out_t.empty()) return fail(utf8_first_chars(out_t, kCliRunnerMessageChars));
  return fail(fmt::format("morvet {} exited with {}", joined, runner_exit_text(*got)));
}

}  // namespace morvet
