// The scenario-driven fake agent CLI for tests: where it is, and a fixture that writes its scenario
// and reads back what it received.
//
// The program (build folder, "fake_agent") reads its scenario from the JSON file named by
// FAKE_AGENT_SCENARIO and appends what it sees to the JSON-lines file named by FAKE_AGENT_RECORD.
//
// Scenario format (one JSON object; every key optional):
//   "version":          text printed (with a line feed) for "--version"; nothing printed when absent
//   "version_delay_ms": sleep before answering "--version"
//   "version_exit":     exit code of "--version" (default 0)
//   "stderr":           [texts] written to standard error, one line each, at start
//   "cli":              {"<argv joined with blanks>": {"stdout": T or JSON, "stderr": T, "exit": n, "hang": bool}}
//                       a headless run whose arguments match answers so (after its start record) and exits;
//                       a key ending in "*" matches every argv that starts with the text before it. Also:
//                       "listen": "<flag>"       listens on the host:port (TCP) that follows the flag in argv
//                       "unix_listen": "<flag>"  listens on the unix socket path that follows the flag
//                       "term": "record"         SIGTERM does not end a hang; it adds {"signal":"TERM"} to the record
//                       "write": {"path_after": "<flag>" | "path_last": true, "text": T, "delay_ms": n}
//                                                writes T to the path that follows the flag (or the last argument);
//                                                "in_cwd": "<name>" a file in the current folder, "base64": B its bytes
//                       "holders": [kind]  starts processes that hold its standard streams and sleep until
//                                          killed: "plain", "setsid", "daemon", "daemon_clean_env" (forked
//                                          twice, an empty environment); the record gets {"holders": {kind: pid},
//                                          "pid": the run's pid}
//                       "$CWD" in "stdout" is replaced by the current folder
//                       "stdout_fill": {"bytes": n, "char": C, "first": T}  T (default none), then n copies
//                                                of C (default "a") written before "stdout", in blocks, with no
//                                                line break of their own
//   "steps":            [step] run in order, then (unless a step ended the run) standard input is read
//                       to its end, recording every line, and the program exits 0
//   "answer":           {"<method>": R}: a request with that method that no running step waits for is
//                       answered {"id","jsonrpc","result":R} as soon as it is read
//   "runs":             [[step], ...] in place of "steps": the Nth process whose first line is an
//                       "initialize" request (counted from 0 across the processes sharing the record
//                       file) plays runs[N] after that line, the last entry every process after (and
//                       any other run); answer "initialize" through "answer"
//   "as_agent":         {"ignore_term": bool, "stay_at_eof": bool, "child": bool, "child_setsid": bool},
//                       taken on when a process reads its first "initialize" request (the CLI's other runs
//                       read none): SIGTERM is ignored (by the child too), the end of input no longer ends
//                       the program (it runs until killed), and a child of its own (a program it runs, with
//                       only its standard error; in a session of its own with "child_setsid") sleeps until
//                       killed; the record gets a line {"agent": pid, "child": pid}; "holders": [kind] as
//                       for "cli", their pids under "holders" in that line
// Steps (one key names the kind):
//   {"expect": M, "save": "name"?, "reply": R?, "error": E?, "delay_ms": n?}
//        reads lines until a message whose "method" is M arrives (other lines are only recorded);
//        saves its id under "name"; answers {"id","jsonrpc","result":R} or {"id","jsonrpc","error":E}
//        after delay_ms; with neither key it stays silent. End of input ends the run (exit 0).
//   {"expect_reply": id}   reads lines until the answer (a message with that id and no method) arrives
//   {"send": V}            writes V as one compact JSON line; a string "$name" anywhere inside V is
//                          replaced by the id saved under that name
//   {"send_raw": T, "newline": false?}   writes the text T as it is (a line feed follows by default)
//   {"send_lines": [V, ...]}             writes each V as one line (with "$name" replaced), all in one write
//   {"repeat": V, "count": n}            writes V n times, all in one write
//   {"sleep_ms": n}
//   {"stderr_line": T}
//   {"close_stdout": true}               closes standard output, keeps running
//   {"hang": true}                        stops reading and sleeps until killed
//   {"exit": code}                        exits at once
// Record file: the first line is {"argv":[...], "cwd": ..., "env": {MORVET_*, ZIVO_*, HOME, PATH, the proxy variables},
// "pid": n, "fds": {...}, "nofile": {"soft": n, "hard": n} (its limits of open files)}; then one line {"line": <the
// received line parsed as JSON, or the raw text when it is not JSON>, "raw": <the bytes as received, without the line
// feed>, "pid": the pid of the process that read it} per input line.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/temp_home.hpp"

namespace morvet::test {

std::filesystem::path fake_agent_path();

class FakeAgent {
 public:
  explicit FakeAgent(const Json& scenario);
  const std::filesystem::path& scenario_path() const { return scenario_; }
  const std::filesystem::path& record_path() const { return record_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // The start record (argv, cwd, env, pid, and "fds": {"<number>": what /proc names it} for each
  // descriptor the program was started with); null before the program started.
  Json start_record() const;
  // The lines received so far, in order.
  std::vector<Json> received() const;
  // Waits until `pred` holds for the received lines.
  bool wait_received(const std::function<bool(const std::vector<Json>&)>& pred,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The app's answer to the agent's request `id` (the received line of that id that names no method), once it has
  // come; null when none came within `timeout`.
  Json answer_to(int64_t id, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The received lines as raw text.
  std::vector<std::string> received_raw() const;
  // The received lines whose "method" is `method`.
  std::vector<Json> received_method(const std::string& method) const;
  // The processes that read a line whose "method" is `method` (each once, in the order of their first).
  std::vector<pid_t> readers_of(const std::string& method) const;

 private:
  TempDir dir_;
  std::filesystem::path scenario_;
  std::filesystem::path record_;
  ScopedEnv scenario_env_;
  ScopedEnv record_env_;
};

// A fake agent playing `scenario`, saved as the agent CLI (the manualCliPath setting).
std::unique_ptr<FakeAgent> install_fake_cli(const Json& scenario);

}  // namespace morvet::test
