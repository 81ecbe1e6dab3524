// The leader process: socket path, CLI support, listing, tracker, status, start, stop, info and list.
#include "agent_server/leader.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "agent_env/child_env.hpp"
#include "agent_env/cli_probe.hpp"
#include "agent_server/child_slot.hpp"
#include "core/descendants.hpp"
#include "core/env_flag.hpp"
#include "core/json_members.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/text_util.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

constexpr std::string_view kLeaderTarget = "morvet_gui::leader";
constexpr std::chrono::milliseconds kLeaderStopGrace{200};
constexpr std::chrono::milliseconds kLeaderStartWait{2500};
constexpr std::chrono::milliseconds kLeaderStartPoll{150};

// The slot wants a record type beside the child; for the leader the pid that the slot reports is
// enough.
struct NoInfo {};

ChildSlot<NoInfo>& leader_tracker() {
  static auto* slot = new ChildSlot<NoInfo>();  // lives as long as the process and its waiter threads
  return *slot;
}


// Bounds the text by characters, not bytes, so a long CLI message is not cut inside a UTF-8
// sequence.
std::string cut_error(std::string_view text) { return utf8_first_chars(text, kLeaderErrorChars); }

// The probes' view of a run: its two texts joined (standard output first), lower-cased.
std::string joined_lower(const CliRunOutput& r) { return ascii_lower(r.stdout + "\n" + r.stderr); }
bool run_unsupported(const CliRunOutput& r) { return leader_output_unsupported(r.stderr, r.stdout); }

LeaderSupport supported() { return {true, true, std::nullopt}; }
LeaderSupport unsupported_cli() { return {true, false, std::string(kLeaderUnsupportedMessage)}; }

// A JSON integer as a u64: a negative one keeps its two's-complement pattern.
std::optional<uint64_t> integer_u64(const Json& v) {
  // The unsigned test comes first so that values above the signed 64-bit range are read whole. A
  // stored -1 becomes 18446744073709551615; a fraction or a numeric string gives nothing.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// The listing's rule: the first key present decides; a value of the wrong type gives nothing.
std::optional<std::string> listed_string(const Json& obj, std::initializer_list<const char*> keys) {
  // With {"socket_path": null, "socket": "/x"} the result is empty: the null under the earlier key
  // hides the later one. info_string() would go on and return "/x".
  const Json* v = json_first_member(obj, keys);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// An element that is no object still yields an entry, with nothing but `raw` set, so the number of
// entries matches the number of elements listed.
LeaderEntry entry_from(const Json& el) {
  LeaderEntry e;
  e.raw = el;
  if (!el.is_object()) return e;
  if (const Json* p = json_first_member(el, {"pid", "leader_pid", "leaderPid", "pidLive"})) e.pid = integer_u64(*p);
  e.socketPath = listed_string(el, {"socket_path", "socketPath", "socket"});
  // The nested "info" object is consulted only when none of these keys is present. A version key
  // holding a number therefore leaves the version empty instead of falling back.
  if (json_first_member(el, {"version", "leader_version", "leaderVersion", "leader_binary_version"})) {
    e.version = listed_string(el, {"version", "leader_version", "leaderVersion", "leader_binary_version"});
  } else if (auto info = el.find("info"); info != el.end() && info->is_object()) {
    e.version = listed_string(*info, {"leader_binary_version"});
  }
  e.classification = listed_string(el, {"classification"});
  e.lockPath = listed_string(el, {"lock_path", "lockPath"});
  e.wsUrlSuffix = listed_string(el, {"ws_url_suffix", "wsUrlSuffix"});
  return e;
}

// The info reader's rule: the first key whose value qualifies gives the field.
std::optional<std::string> info_string(const Json& obj, std::initializer_list<const char*> keys) {
  // A missing, non-string or blank value passes the turn to the next key, and the winner is
  // returned trimmed: {"version": " ", "leader_version": "1.2 "} gives "1.2".
  for (const char* k : keys) {
    auto it = obj.find(k);
    if (it == obj.end() || !it->is_string()) continue;
    const std::string_view t = trim_unicode(it->get_ref<const std::string&>());
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}
std::optional<uint64_t> info_u64(const Json& obj, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = obj.find(k);
    if (it == obj.end()) continue;
    if (auto v = integer_u64(*it)) return v;
  }
  return std::nullopt;
}

SortedJson sorted(const Json& v) { return SortedJson(v); }

struct SocketFacts {
  bool exists = false;
  std::optional<uint64_t> age_secs;
};

SocketFacts examine_socket(const std::filesystem::path& p) {
  SocketFacts f;
  struct stat st {};
  // Any stat failure counts as "no socket", an unreadable parent directory included. The file's
  // type is not tested, so a regular file at this path counts as existing.
  if (::stat(p.c_str(), &st) != 0) return f;
  f.exists = true;
  const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                           std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  const auto now = std::chrono::system_clock::now();
  // A modification time in the future leaves the age empty; the negative difference would
  // otherwise turn into a huge unsigned number.
  if (mtime <= now) f.age_secs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - mtime).count());
  return f;
}

Result<int> spawn_agent_leader(const std::string& cli, const std::filesystem::path& socket) {
  Command cmd(cli, {"agent", "leader", "--no-exit-on-disconnect", "--no-auto-update", "--leader-socket",
                    path_text(socket)});
  // Nobody reads this child's output, and as it outlives the application a pipe would lose its
  // reader.
  cmd.stdin_mode = cmd.stdout_mode = cmd.stderr_mode = Stdio::Null;
  ensure_child_home_env(cmd);
  if (auto path = augment_child_path()) cmd.set_env("PATH", *path);
  // A session of its own detaches the leader from the application's terminal and makes it the head
  // of its own process group.
  cmd.new_session = true;
  // Started with spawn() and not start_run_child(): no run id is set here and no group is
  // recorded, because the clean-up of a run's agents would end a process that is meant to stay.
  auto child = spawn(cmd);
  if (!child) return fail("failed to spawn zivo agent leader: " + child.error());
  const int pid = child->pid();
  keep_after_exit(pid);  // it runs on when the application exits
  log::info(kLeaderTarget, "spawned agent leader pid={} socket={}", pid, path_text(socket));
  // From here the slot owns the child and its waiter thread reaps it. An earlier tracked leader
  // would be replaced without a signal, which is why start_leader() first looks for a running one.
  leader_tracker().put(std::move(*child), NoInfo{});
  return pid;
}

std::optional<uint64_t> tracked_leader_pid() {
  if (auto t = leader_tracker().live()) return static_cast<uint64_t>(t->pid);
  return std::nullopt;
}

}  // namespace

std::filesystem::path resolve_leader_socket_path() {
  if (auto v = env_text("ZIVO_LEADER_SOCKET")) {
    // A variable holding only blanks counts as unset and the default under the home directory
    // applies.
    const std::string_view t = trim_unicode(*v);
    if (!t.empty()) return std::filesystem::path(std::string(t));
  }
  return user_home_dir() / ".zivo" / "leader.sock";
}

Result<CliRunOutput> run_leader_cli(const std::vector<std::string>& args, uint64_t limit_secs) {
  return run_agent_cli_with_timeout(args, limit_secs);
}

bool leader_output_unsupported(std::string_view stderr_text, std::string_view stdout_text) {
  if (is_cli_option_rejected(stderr_text, stdout_text)) return true;
  const std::string t = ascii_lower(std::string(stderr_text) + "\n" + std::string(stdout_text));
  if (contains_any_of(t, {"too many arguments", "expected 1 argument", "expected at most 1 argument"})) return true;
  // The general "unknown command" wording counts only when the output also mentions "leader"; a
  // complaint about some other word proves nothing about this subcommand.
  if (contains_any_of(t, {"unknown command", "unrecognized subcommand", "unknown subcommand"}) && t.contains("leader"))
    return true;
  // Recognises a CLI that answers with its general help instead of rejecting the subcommand. Both
  // phrases must be there, and a help text that mentions the leader commands is exempt, since that
  // CLI does know them.
  return t.contains("starts an interactive session by default") && t.contains("execution-first") &&
         !contains_any_of(t, {"leader list", "leader kill", "--leader-socket", "shared leader"});
}

LeaderSupport detect_leader_support() {
  // Up to three probes follow, each a CLI run with its own time limit. An inconclusive probe hands
  // over to the next, and the first clear yes or no ends the search.
  const AgentCliResolution r = resolve_agent_cli(load_settings().manualCliPath);
  if (!r.found || !r.path) return {false, false, std::string("Morvet CLI not found")};

  if (auto a = run_leader_cli({"leader", "list", "--help"}, kLeaderProbeSecs); !a) {
    // Only a "not found" error settles the matter here. Another failure to run, such as a timeout,
    // leaves the question to the next probe.
    if (std::string_view(a.error()).contains("not found")) return {false, false, a.error()};
  } else {
    if (run_unsupported(*a)) return unsupported_cli();
    const std::string h = joined_lower(*a);
    if (a->success && (contains_any_of(h, {"leader list", "list running", "list leader"}) ||
                       (h.contains("--json") && h.contains("list"))))
      return supported();
  }

  if (auto b = run_leader_cli({"leader", "list"}, kLeaderProbeSecs)) {
    if (run_unsupported(*b)) return unsupported_cli();
    const std::string h = joined_lower(*b);
    // A non-zero exit is accepted as long as something was printed: a CLI that fails with a
    // message about its socket still shows that it knows the command. The "[" test covers an empty
    // list, "[]", which contains neither word.
    const bool answered = b->success || !b->stdout.empty() || !b->stderr.empty();
    if (answered && (contains_any_of(h, {"pid", "socket"}) || starts_with(b->stdout, "["))) return supported();
  }

  auto c = run_leader_cli({"agent", "leader", "--help"}, kLeaderProbeSecs);
  // With no probe left, the run's own error becomes the message, and the CLI still counts as
  // found.
  if (!c) return {true, false, c.error()};
  if (run_unsupported(*c)) return unsupported_cli();
  if (c->success &&
      contains_any_of(joined_lower(*c), {"shared leader", "leader process", "leader-socket", "--no-exit-on-disconnect"}))
    return supported();
  // Output that proves nothing either way is treated as no support, so no leader is started on a
  // guess.
  return unsupported_cli();
}

Json to_json(const LeaderEntry& e) {
  Json j = Json::object();
  j["pid"] = json_or_null(e.pid);
  j["socketPath"] = json_or_null(e.socketPath);
  j["version"] = json_or_null(e.version);
  // The three fields from here on are left out when absent, whereas pid, socketPath and version
  // are written as null.
  if (e.classification) j["classification"] = *e.classification;
  if (e.lockPath) j["lockPath"] = *e.lockPath;
  if (e.wsUrlSuffix) j["wsUrlSuffix"] = *e.wsUrlSuffix;
  j["raw"] = e.raw;
  return j;
}

Result<std::vector<LeaderEntry>> parse_leader_list(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  std::vector<LeaderEntry> out;
  // No output means no leaders, not an error; parse_leader_info() treats the same case as a
  // failure.
  if (t.empty()) return out;
  auto doc = parse_json(t);
  if (!doc) return fail("invalid leader list JSON: " + doc.error());
  // These point into `doc`, so they are valid only while it lives and is not changed; entry_from()
  // copies what it needs before the return.
  std::vector<const Json*> elements;
  auto members_of = [&](const Json& list) {
    for (const Json& el : list) elements.push_back(&el);
  };
  if (doc->is_array()) {
    members_of(*doc);
  } else if (doc->is_object()) {
    const Json* list = nullptr;
    // "leaders" wins over "processes" by presence alone. If the chosen value is no array, or
    // neither key exists, the whole object is taken as one entry: {"pid": 7} gives one leader,
    // {"leaders": []} gives none.
    if (auto it = doc->find("leaders"); it != doc->end()) list = &*it;
    else if (auto it2 = doc->find("processes"); it2 != doc->end()) list = &*it2;
    if (list && list->is_array()) members_of(*list);
    else elements.push_back(&*doc);
  }
  for (const Json* el : elements) out.push_back(entry_from(*el));
  return out;
}

Json to_json(const LeaderStatus& s) {
  Json j = Json::object();
  j["state"] = s.state;
  j["socketPath"] = s.socketPath;
  j["socketExists"] = s.socketExists;
  j["socketAgeSecs"] = json_or_null(s.socketAgeSecs);
  j["pid"] = json_or_null(s.pid);
  j["version"] = json_or_null(s.version);
  j["classification"] = json_or_null(s.classification);
  j["trackedPid"] = json_or_null(s.trackedPid);
  j["cliFound"] = s.cliFound;
  j["cliSupportsLeader"] = s.cliSupportsLeader;
  j["message"] = json_or_null(s.message);
  j["leaders"] = Json::array();
  for (const auto& e : s.leaders) j["leaders"].push_back(to_json(e));
  if (s.serveHint) j["serveHint"] = *s.serveHint;
  return j;
}

LeaderStatus build_leader_status() {
  (void)leader_tracker().live();  // forgets a leader that has gone
  LeaderStatus s;
  const std::filesystem::path socket = resolve_leader_socket_path();
  const SocketFacts facts = examine_socket(socket);
  s.socketExists = facts.exists;
  s.socketAgeSecs = facts.age_secs;

  const LeaderSupport support = detect_leader_support();
  s.cliFound = support.cliFound;
  std::optional<std::string> err;
  // Set by the branches that have fixed state and message themselves. The others only fill
  // `leaders` or `err`, and the block after the chain derives the state from those.
  bool decided = false;
  auto mark_unsupported = [&] {
    s.state = "unsupported";
    s.message = "This Morvet CLI version does not expose `agent leader` / `leader` commands.";
    s.cliSupportsLeader = false;
    decided = true;
  };
  if (!support.cliFound) {
    s.state = "error";
    s.message = "Morvet CLI not found. Install or set the CLI path under Runtime.";
    s.cliSupportsLeader = false;
    decided = true;
  } else if (!support.supportsLeader) {
    mark_unsupported();
  } else if (auto first = run_leader_cli({"leader", "list", "--json"}, kLeaderRunSecs); !first) {
    // A run that could not be made at all is not repeated without --json; the plain form is tried
    // only after a run that finished unsuccessfully.
    err = first.error();
  } else if (run_unsupported(*first)) {
    mark_unsupported();
  } else if (first->success) {
    if (auto list = parse_leader_list(first->stdout)) s.leaders = std::move(*list);
    else err = list.error();
  } else if (auto second = run_leader_cli({"leader", "list"}, kLeaderRunSecs); !second) {
    err = second.error();
  } else if (run_unsupported(*second)) {
    mark_unsupported();
  } else if (second->success) {
    // Unlike after the --json run, a parse failure is no error here: plain text simply leaves the
    // list empty and `err` unset.
    if (auto list = parse_leader_list(second->stdout)) s.leaders = std::move(*list);
  } else {
    // The later run's complaint comes first, because the earlier one may only be about the --json
    // option.
    err = !second->stderr.empty() ? second->stderr
          : !first->stderr.empty() ? first->stderr
                                   : std::string("morvet leader list failed");
  }

  if (!decided) {
    s.cliSupportsLeader = true;
    if (err) err = cut_error(*err);
    // Only an entry with a pid makes the state "running"; entries without one are still reported
    // in `leaders`.
    bool any_pid = false;
    for (const auto& e : s.leaders) any_pid = any_pid || e.pid.has_value();
    if (any_pid) {
      s.state = "running";
    } else if (s.leaders.empty() && s.socketExists) {
      // A socket file with nobody listed behind it is an error, not "stopped". Without the socket
      // the same empty list ends as "stopped", with any CLI error kept as the message.
      s.state = "error";
      s.message = err ? *err : std::string("Leader socket exists but no reachable leader process was listed.");
    } else if (s.socketExists && err) {
      s.state = "error";
      s.message = err;
    } else {
      s.state = "stopped";
      s.message = err;
    }
  }

  // Read again after the CLI runs, which can take seconds, so a leader that ended meanwhile is not
  // reported as tracked.
  const std::optional<uint64_t> tracked = tracked_leader_pid();
  s.socketPath = path_text(socket);
  // The first listed leader stands for the whole status; the resolved path remains when that entry
  // names no socket.
  if (!s.leaders.empty()) {
    const LeaderEntry& first = s.leaders.front();
    if (first.socketPath) s.socketPath = *first.socketPath;
    s.version = first.version;
    s.classification = first.classification;
    s.pid = first.pid;
  }
  // The tracked pid fills the gap without touching the state, so "stopped" together with a pid is
  // possible: our child lives, but the CLI does not list it yet.
  if (!s.pid) s.pid = tracked;
  s.trackedPid = tracked;
  s.serveHint = "Managed in Settings → Runtime → Agent serve (`morvet serve`; secret masked).";
  return s;
}

Result<LeaderStatus> start_leader() {
  LeaderStatus status = build_leader_status();
  // An already listed leader is returned as it is, whoever started it, so a repeated call does not
  // spawn a second one.
  if (status.state == "running") return status;
  if (!status.cliFound) return fail("Morvet CLI not found");
  if (!status.cliSupportsLeader) return fail(status.message.value_or("This CLI version cannot run `morvet leader`"));
  // Resolved again because the status carries only whether the CLI was found, not its path.
  const AgentCliResolution cli = resolve_agent_cli(load_settings().manualCliPath);
  if (!cli.found || !cli.path) return fail("Morvet CLI not found");
  const std::filesystem::path socket = resolve_leader_socket_path();
  if (socket.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(socket.parent_path(), ec);
  }
  if (auto pid = spawn_agent_leader(*cli.path, socket); !pid) return fail(pid.error());

  // The limit is checked between status builds, and each build runs the CLI several times, so the
  // call can last well beyond 2.5 seconds.
  const auto deadline = std::chrono::steady_clock::now() + kLeaderStartWait;
  for (;;) {
    status = build_leader_status();
    if (status.state == "running") return status;
    // The status build forgot the leader if it ended before its start; one that ends during the build
    // is caught here.
    if (!status.trackedPid) {
      if (!leader_tracker().live())
        return fail("Leader process exited immediately after start. Check CLI auth / logs.");
    }
    if (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kLeaderStartPoll);
      continue;
    }
    status = build_leader_status();
    // At this point our child was alive at the last look but not listed in time, so "stopped" is
    // reported as "running" with a message that says how far it got. An "error" state goes back
    // unchanged, as a status and not as a failed Result.
    if (status.state == "stopped") {
      status.state = "running";
      if (status.socketExists) {
        status.message = "Leader started; socket present.";
      } else {
        status.message = "Leader process spawned; waiting for socket to become ready.";
        if (!status.pid) {
          if (auto t = tracked_leader_pid()) status.pid = status.trackedPid = t;
        }
      }
    }
    return status;
  }
}

Result<LeaderStatus> kill_leaders(const std::function<void()>& soft_respawn) {
  // The CLI is asked first, as it can also reach leaders this application did not start. Our own
  // child is then stopped whatever the CLI answered, and only afterwards is the answer judged.
  auto r = run_leader_cli({"leader", "kill"}, kLeaderRunSecs);
  if (auto taken = leader_tracker().take_and_stop(kLeaderStopGrace))
    log::info(kLeaderTarget, "stopped tracked agent leader pid={}", taken->pid);
  if (!r) {
    // What counts is the outcome: if the kill command could not be run but no leader is listed as
    // running now, the call goes on as a success.
    if (build_leader_status().state == "running") return fail(r.error());
  } else if (!r->success) {
    // Stricter than the case above: the command ran and refused, so every state except "stopped"
    // is a failure, "error" and "unsupported" included.
    if (build_leader_status().state != "stopped")
      return fail(r->stderr.empty() ? std::string("zivo leader kill failed") : cut_error(r->stderr));
  }
  // Comes after the stop, so that what the callback starts does not attach to the old leader. An
  // empty callback is allowed, and the status returned is built after it has run.
  if (load_settings().useLeader && soft_respawn) soft_respawn();
  return build_leader_status();
}

Json to_json(const LeaderInfo& i) {
  Json j = Json::object();
  j["pid"] = json_or_null(i.pid);
  j["socketPath"] = json_or_null(i.socketPath);
  j["lockPath"] = json_or_null(i.lockPath);
  j["version"] = json_or_null(i.version);
  j["protocolVersion"] = json_or_null(i.protocolVersion);
  j["classification"] = json_or_null(i.classification);
  j["uptimeMs"] = json_or_null(i.uptimeMs);
  j["activeToolCalls"] = json_or_null(i.activeToolCalls);
  j["wsUrlSuffix"] = json_or_null(i.wsUrlSuffix);
  j["unsupported"] = i.unsupported;
  // Absent `error` and `raw` are omitted, while the fields above are written as null, so a reader
  // can tell a failed query by the key alone.
  if (i.error) j["error"] = *i.error;
  if (i.raw) j["raw"] = Json(sorted(*i.raw));
  return j;
}

LeaderInfo leader_info_from_error(std::string_view error) {
  LeaderInfo i;
  i.error = cut_error(error);
  return i;
}

Result<LeaderInfo> parse_leader_info(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  if (t.empty()) return fail("empty leader info response");
  auto doc = parse_json(t);
  if (!doc) return fail("invalid leader info JSON: " + doc.error());
  const Json* sel = &*doc;
  // Unwraps one level: {"info": {...}} or {"leader": {...}}, with "info" winning if both exist.
  // Without either key the document itself is read.
  if (doc->is_object() && !doc->empty()) {
    if (auto it = doc->find("info"); it != doc->end()) sel = &*it;
    else if (auto it2 = doc->find("leader"); it2 != doc->end()) sel = &*it2;
  }
  LeaderInfo i;
  // `raw` keeps the unwrapped part, not its wrapper, and is set even when that part is no object
  // and no field can be read from it.
  i.raw = *sel;
  if (!sel->is_object()) return i;
  const Json& o = *sel;
  // "pidFromLock" stands last, so it is used only when no earlier key holds an integer.
  i.pid = info_u64(o, {"pid", "leader_pid", "leaderPid", "pidLive", "pidFromLock"});
  i.socketPath = info_string(o, {"socket_path", "socketPath", "socket", "leader_socket"});
  i.lockPath = info_string(o, {"lock_path", "lockPath"});
  i.version = info_string(o, {"version", "leader_binary_version", "leaderBinaryVersion", "leader_version", "leaderVersion"});
  // Reached by a shape such as {"leader": {"pid": 7, "info": {"leader_binary_version": "1.4"}}}:
  // "leader" is unwrapped first and the version sits one level deeper.
  if (!i.version) {
    if (auto inner = o.find("info"); inner != o.end() && inner->is_object())
      i.version = info_string(*inner, {"leader_binary_version", "leaderBinaryVersion"});
  }
  i.protocolVersion =
      info_string(o, {"protocol_version", "protocolVersion", "leader_protocol_version", "leaderProtocolVersion"});
  i.classification = info_string(o, {"classification"});
  i.uptimeMs = info_u64(o, {"uptime_ms", "uptimeMs", "uptime"});
  i.activeToolCalls = info_u64(o, {"active_tool_calls", "activeToolCalls", "active_tools"});
  i.wsUrlSuffix = info_string(o, {"ws_url_suffix", "wsUrlSuffix"});
  return i;
}

// Failures come back inside the result, in `error`, so callers have no separate failure path.
// `unsupported` marks those that come from the CLI's age or kind rather than from this one query.
LeaderInfo fetch_leader_info(std::optional<uint64_t> pid) {
  const LeaderSupport support = detect_leader_support();
  if (!support.cliFound) return leader_info_from_error(support.message.value_or("Morvet CLI not found"));
  if (!support.supportsLeader) {
    LeaderInfo i = leader_info_from_error(support.message.value_or(std::string(kLeaderUnsupportedMessage)));
    i.unsupported = true;
    return i;
  }
  std::vector<std::string> args{"leader", "info", "--json"};
  if (pid) {
    args.push_back("--pid");
    args.push_back(std::to_string(*pid));
  }
  auto r = run_leader_cli(args, kLeaderRunSecs);
  if (!r) return leader_info_from_error(r.error());
  if (run_unsupported(*r)) {
    LeaderInfo i = leader_info_from_error(kLeaderUnsupportedMessage);
    i.unsupported = true;
    return i;
  }
  if (r->success) {
    auto info = parse_leader_info(r->stdout);
    if (!info) return leader_info_from_error(info.error());
    // A reply without a pid is credited to the leader that was asked for; with no pid requested
    // the field stays empty.
    if (!info->pid) info->pid = pid;
    return *info;
  }
  const std::string m = !r->stderr.empty() ? r->stderr : !r->stdout.empty() ? r->stdout : "morvet leader info failed";
  LeaderInfo i = leader_info_from_error(m);
  // Matched against the chosen message alone and with looser phrases than run_unsupported(), which
  // has already let this output through.
  i.unsupported = contains_any_of(ascii_lower(m), {"unrecognized", "unknown subcommand", "unknown command",
                                                "unknown option", "too many arguments"});
  return i;
}

namespace {

// `leaders` is present as an empty array even on failure, so a reader can walk it without testing
// for the error first.
SortedJson leader_list_failure(std::string_view error, bool unsupported) {
  SortedJson j = SortedJson::object();
  j["error"] = cut_error(error);
  j["leaders"] = SortedJson::array();
  j["unsupported"] = unsupported;
  return j;
}
SortedJson leader_list_unsupported() { return leader_list_failure(kLeaderUnsupportedMessage, true); }
SortedJson leaders_listing(const std::vector<LeaderEntry>& entries) {
  SortedJson list = SortedJson::array();
  for (const auto& e : entries) list.push_back(sorted(to_json(e)));
  return SortedJson{{"leaders", std::move(list)}};
}

}  // namespace

Json list_leaders() {
  const LeaderSupport support = detect_leader_support();
  if (!support.cliFound) return Json(leader_list_failure(support.message.value_or("Morvet CLI not found"), false));
  if (!support.supportsLeader)
    return Json(leader_list_failure(support.message.value_or(std::string(kLeaderUnsupportedMessage)), true));
  auto first = run_leader_cli({"leader", "list", "--json"}, kLeaderRunSecs);
  // As in build_leader_status(), a run that could not be made ends the listing; the plain form
  // follows only a run that reported failure.
  if (!first) return Json(leader_list_failure(first.error(), false));
  if (run_unsupported(*first)) return Json(leader_list_unsupported());
  if (first->success) {
    auto list = parse_leader_list(first->stdout);
    if (!list) return Json(leader_list_failure(list.error(), false));
    return Json(leaders_listing(*list));
  }
  auto second = run_leader_cli({"leader", "list"}, kLeaderRunSecs);
  if (second) {
    if (run_unsupported(*second)) return Json(leader_list_unsupported());
    if (second->success) {
      auto list = parse_leader_list(second->stdout);
      // Plain output that is no JSON gives an empty listing without an error.
      return Json(leaders_listing(list ? *list : std::vector<LeaderEntry>{}));
    }
  }
  // The message comes from the first run, even when the second also failed or could not be
  // started.
  const std::string m = !first->stderr.empty() ? first->stderr
                        : !first->stdout.empty() ? first->stdout
                                                 : std::string("morvet leader list failed");
  // The phrases are broad on purpose of matching any rejection: "unknown option --json" sets the
  // flag, and so does a message with "not found" in it.
  const bool flag =
      contains_any_of(ascii_lower(m), {"unrecognized", "unknown", "not found", "no such", "too many arguments"});
  return Json(leader_list_failure(m, flag));
}

}  // namespace morvet
