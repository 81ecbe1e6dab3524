// A fake agent CLI for tests: answers --version and plays an agent-protocol scenario (see
// tests/support/fake_agent.hpp for the scenario format), recording everything it receives.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"

using Json = nlohmann::ordered_json;

extern char** environ;

namespace {

// Close-on-exec: the agent's children inherit only what the app gave it.
std::FILE* g_record = nullptr;
Json g_answers = Json::object();  // method -> result given to any such request no step waits for
std::string g_expected;           // the method the running step waits for
std::map<std::string, Json> g_saved;
bool g_stdout_open = true;
Json g_on_initialize = Json::object();  // the scenario's "as_agent": what a process does once it is an agent
bool g_stay_at_eof = false;

void record(const Json& j) {
  if (g_record == nullptr) return;
  const std::string line = j.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), g_record);
  std::fflush(g_record);
}

// The descriptors this process was started with and what each is ("pipe:[…]", "socket:[…]", a path).
Json inherited_descriptors() {
  Json out = Json::object();
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return out;
  for (dirent* e; (e = ::readdir(d)) != nullptr;) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(d)) continue;
    char target[4096];
    const ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
    out[e->d_name] = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
  }
  ::closedir(d);
  return out;
}

Json load_scenario() {
  const char* p = std::getenv("FAKE_AGENT_SCENARIO");
  if (!p) return Json::object();
  std::ifstream in(p);
  Json j = Json::parse(in, nullptr, false);
  return j.is_discarded() ? Json::object() : j;
}

void write_out(const std::string& text) {
  if (!g_stdout_open) return;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Json substitute(const Json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.size() > 1 && s[0] == '$') {
      auto it = g_saved.find(s.substr(1));
      if (it != g_saved.end()) return it->second;
    }
    return v;
  }
  if (v.is_object()) {
    Json o = Json::object();
    for (auto& [k, x] : v.items()) o[k] = substitute(x);
    return o;
  }
  if (v.is_array()) {
    Json a = Json::array();
    for (auto& x : v) a.push_back(substitute(x));
    return a;
  }
  return v;
}

// A child that sleeps until killed, as an agent's MCP server would run beside it: a program of its own
// (this one again) with no pipe of the agent's but standard error, in a session of its own when
// `own_session` (a tool that daemonises).
pid_t start_sleeping_child(bool own_session) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (own_session) ::setsid();
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ::dup2(null_fd, 0);
  ::dup2(null_fd, 1);
  char self[] = "/proc/self/exe", hold[] = "--hold-until-killed";
  char* args[] = {self, hold, nullptr};
  ::execv(self, args);
  ::_exit(127);
}

// Processes that sleep until killed holding this one's standard streams, as tools a turn leaves
// running do: "plain" (a child), "setsid" (a child in a session of its own), "daemon" (forked twice, in
// a session of its own, its parent gone), "daemon_clean_env" (the same with an empty environment, as
// `env -i` gives). Their pids by kind.
Json start_stream_holders(const Json& kinds) {
  Json pids = Json::object();
  for (const auto& k : kinds) {
    const std::string kind = k.get<std::string>();
    const bool daemon = kind.rfind("daemon", 0) == 0;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) continue;
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (kind != "plain") ::setsid();
      if (daemon && ::fork() != 0) ::_exit(0);
      const pid_t self_pid = ::getpid();
      (void)!::write(report[1], &self_pid, sizeof self_pid);
      char self[] = "/proc/self/exe", hold[] = "--hold-until-killed";
      char* args[] = {self, hold, nullptr};
      char* no_env[] = {nullptr};
      ::execve(self, args, kind == "daemon_clean_env" ? no_env : environ);
      ::_exit(127);
    }
    ::close(report[1]);
    pid_t holder = 0;
    if (pid > 0 && ::read(report[0], &holder, sizeof holder) == sizeof holder) pids[kind] = static_cast<int>(holder);
    ::close(report[0]);
    if (pid > 0 && daemon) (void)::waitpid(pid, nullptr, 0);
  }
  return pids;
}

// The "as_agent" behaviours, taken on at the first "initialize" request (the CLI's other runs never
// read one): {"ignore_term": true, "stay_at_eof": true, "child": true, "child_setsid": true}.
void become_agent() {
  if (g_on_initialize.empty()) return;
  Json armed = Json{{"agent", static_cast<int>(::getpid())}};
  if (g_on_initialize.value("ignore_term", false)) std::signal(SIGTERM, SIG_IGN);
  g_stay_at_eof = g_on_initialize.value("stay_at_eof", false);
  if (g_on_initialize.value("child", false))
    armed["child"] = static_cast<int>(start_sleeping_child(g_on_initialize.value("child_setsid", false)));
  if (g_on_initialize.contains("holders")) armed["holders"] = start_stream_holders(g_on_initialize["holders"]);
  g_on_initialize = Json::object();
  record(armed);
}

// The end of standard input: the program exits 0, or with "stay_at_eof" runs on until killed.
[[noreturn]] void input_ended() {
  if (g_stay_at_eof) {
    for (;;) ::pause();
  }
  std::exit(0);
}

// Reads one input line; false at the end of input.
bool read_line(Json& out) {
  std::string line;
  if (!std::getline(std::cin, line)) return false;
  Json j = Json::parse(line, nullptr, false);
  out = j.is_discarded() ? Json(line) : j;
  record(Json{{"line", out}, {"raw", line}, {"pid", static_cast<int>(::getpid())}});
  if (out.is_object() && out.value("method", Json()) == "initialize") become_agent();
  if (out.is_object() && out.contains("id") && out.contains("method") && out["method"].is_string()) {
    const std::string method = out["method"].get<std::string>();
    if (method != g_expected && g_answers.contains(method)) {
      write_out(Json{{"jsonrpc", "2.0"}, {"id", out["id"]}, {"result", g_answers[method]}}.dump() + "\n");
    }
  }
  return true;
}

volatile std::sig_atomic_t g_term_seen = 0;
void on_term(int) { g_term_seen = 1; }

// Listens on the address that follows `flag` in argv (host:port over TCP, or a unix socket path) and
// keeps the socket open; the kernel completes connections without an accept.
void listen_after(int argc, char** argv, const std::string& flag, bool unix_socket) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (flag != argv[i]) continue;
    const std::string where = argv[i + 1];
    int fd = -1;
    if (unix_socket) {
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", where.c_str());
      fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(70);
    } else {
      const size_t colon = where.rfind(':');
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(std::stoi(where.substr(colon + 1))));
      ::inet_pton(AF_INET, where.substr(0, colon).c_str(), &a.sin_addr);
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(70);
    }
    ::listen(fd, 16);
    return;
  }
}

// Writes `w["text"]` (after `w["delay_ms"]`) to the path that follows the flag `w["path_after"]` in argv,
// or to the last argument with `w["path_last"]`.
void write_named_file(int argc, char** argv, const Json& w) {
  std::string path;
  if (w.value("path_last", false) && argc > 1) path = argv[argc - 1];
  const std::string flag = w.value("path_after", "");
  for (int i = 1; !flag.empty() && i + 1 < argc; ++i) {
    if (flag == argv[i]) path = argv[i + 1];
  }
  // "in_cwd": a file of that name in the current folder; "base64": its bytes (for binary content).
  if (w.contains("in_cwd")) path = (std::filesystem::current_path() / w["in_cwd"].get<std::string>()).string();
  if (path.empty()) return;
  if (w.contains("delay_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(w["delay_ms"].get<int>()));
  std::string text = w.value("text", "");
  if (w.contains("base64")) text = morvet::decode_base64_strict(w["base64"].get<std::string>()).value_or("");
  std::ofstream(path, std::ios::binary) << text;
}

// The number of protocol runs started before this one (0 for the first), counted in "<record>.runs"
// under an exclusive lock, so processes started at once each get their own number.
int take_run_number() {
  const char* r = std::getenv("FAKE_AGENT_RECORD");
  if (!r) return 0;
  const std::string path = std::string(r) + ".runs";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  ::flock(fd, LOCK_EX);
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  const int before = n > 0 ? std::atoi(buf) : 0;
  const std::string next = std::to_string(before + 1);
  (void)::ftruncate(fd, 0);
  (void)::pwrite(fd, next.data(), next.size(), 0);
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return before;
}

void drain_and_exit() {
  Json j;
  while (read_line(j)) {
  }
  input_ended();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--hold-until-killed") {
    for (;;) ::pause();
  }
  const Json inherited = inherited_descriptors();
  Json sc = load_scenario();
  if (argc > 1 && std::string(argv[1]) == "--version") {
    if (sc.contains("version_delay_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(sc["version_delay_ms"].get<int>()));
    }
    if (sc.contains("version")) std::cout << sc["version"].get<std::string>() << std::endl;
    return sc.value("version_exit", 0);
  }
  if (const char* r = std::getenv("FAKE_AGENT_RECORD")) g_record = std::fopen(r, "ae");
  Json start = Json::object();
  Json args = Json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  start["argv"] = args;
  start["cwd"] = std::filesystem::current_path().string();
  Json env = Json::object();
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string k = kv.substr(0, eq);
    const bool proxy = k == "HTTP_PROXY" || k == "HTTPS_PROXY" || k == "ALL_PROXY" || k == "NO_PROXY" ||
                       k == "http_proxy" || k == "https_proxy" || k == "all_proxy" || k == "no_proxy";
    if (k.rfind("MORVET_", 0) == 0 || k.rfind("ZIVO_", 0) == 0 || k == "HOME" || k == "PATH" || proxy)
      env[k] = kv.substr(eq + 1);
  }
  start["env"] = env;
  start["pid"] = static_cast<int>(::getpid());
  start["fds"] = inherited;
  if (rlimit nofile{}; ::getrlimit(RLIMIT_NOFILE, &nofile) == 0)
    start["nofile"] = {{"soft", static_cast<uint64_t>(nofile.rlim_cur)},
                       {"hard", static_cast<uint64_t>(nofile.rlim_max)}};
  record(start);

  // A headless subcommand run ("mcp list --json" and the like): canned output, exit code or a hang.
  if (sc.contains("cli") && argc > 1) {
    std::string joined;
    for (int i = 1; i < argc; ++i) joined += (i > 1 ? " " : "") + std::string(argv[i]);
    auto it = sc["cli"].find(joined);
    if (it == sc["cli"].end()) {
      // A key ending in "*" matches every argv that starts with the text before it.
      for (auto p = sc["cli"].begin(); p != sc["cli"].end(); ++p) {
        const std::string& key = p.key();
        if (!key.empty() && key.back() == '*' && joined.rfind(key.substr(0, key.size() - 1), 0) == 0) {
          it = p;
          break;
        }
      }
    }
    if (it != sc["cli"].end()) {
      const Json& run = *it;
      if (run.value("term", "") == "record") std::signal(SIGTERM, on_term);
      if (run.contains("write")) write_named_file(argc, argv, run["write"]);
      if (run.contains("listen")) listen_after(argc, argv, run["listen"].get<std::string>(), false);
      if (run.contains("unix_listen")) listen_after(argc, argv, run["unix_listen"].get<std::string>(), true);
      if (run.contains("holders"))
        record(Json{{"holders", start_stream_holders(run["holders"])}, {"pid", static_cast<int>(::getpid())}});
      if (run.value("hang", false)) {
        for (;;) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          if (g_term_seen) {
            g_term_seen = 0;
            record(Json{{"signal", "TERM"}});
          }
        }
      }
      if (run.contains("stdout_fill")) {
        const Json& fill = run["stdout_fill"];
        std::cout << fill.value("first", "");
        const std::string block(size_t{1} << 16, fill.value("char", "a").at(0));
        for (size_t left = fill.value("bytes", size_t{0}); left > 0;) {
          const size_t n = std::min(left, block.size());
          std::cout.write(block.data(), static_cast<std::streamsize>(n));
          left -= n;
        }
        std::cout << std::flush;
      }
      if (run.contains("stdout")) {
        const Json& out = run["stdout"];
        // "$CWD" in the output stands for the folder the program runs in.
        std::string text = out.is_string() ? out.get<std::string>() : out.dump();
        for (size_t at = text.find("$CWD"); at != std::string::npos; at = text.find("$CWD", at)) {
          text.replace(at, 4, std::filesystem::current_path().string());
        }
        std::cout << text << std::flush;
      }
      if (run.contains("stderr")) std::cerr << run["stderr"].get<std::string>() << std::flush;
      return run.value("exit", 0);
    }
  }

  if (sc.contains("stderr")) {
    for (auto& l : sc["stderr"]) std::cerr << l.get<std::string>() << std::endl;
  }
  if (sc.contains("answer") && sc["answer"].is_object()) g_answers = sc["answer"];
  if (sc.contains("as_agent") && sc["as_agent"].is_object()) g_on_initialize = sc["as_agent"];
  Json steps = sc.value("steps", Json::array());
  if (sc.contains("runs") && sc["runs"].is_array() && !sc["runs"].empty()) {
    // Only a process that opens the protocol takes a number: the CLI's other runs (listings, probes)
    // read no "initialize".
    Json first;
    if (!read_line(first)) input_ended();
    const bool opens = first.is_object() && first.value("method", "") == "initialize";
    const size_t run = opens ? static_cast<size_t>(take_run_number()) : sc["runs"].size() - 1;
    steps = sc["runs"][std::min(run, sc["runs"].size() - 1)];
  }
  for (auto& step : steps) {
    if (step.contains("expect")) {
      const std::string method = step["expect"].get<std::string>();
      g_expected = method;
      Json msg;
      for (;;) {
        if (!read_line(msg)) input_ended();
        if (msg.is_object() && msg.value("method", "") == method) break;
      }
      g_expected.clear();
      Json id = msg.contains("id") ? msg["id"] : Json();
      if (step.contains("save")) g_saved[step["save"].get<std::string>()] = id;
      if (step.contains("delay_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(step["delay_ms"].get<int>()));
      if (step.contains("reply")) {
        write_out(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", substitute(step["reply"])}}.dump() + "\n");
      } else if (step.contains("error")) {
        write_out(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", substitute(step["error"])}}.dump() + "\n");
      }
    } else if (step.contains("expect_reply")) {
      // Reads lines until the answer (result or error) to the request id given arrives.
      const Json want = step["expect_reply"];
      Json msg;
      for (;;) {
        if (!read_line(msg)) input_ended();
        if (msg.is_object() && msg.contains("id") && msg["id"] == want && !msg.contains("method")) break;
      }
    } else if (step.contains("send")) {
      write_out(substitute(step["send"]).dump() + "\n");
    } else if (step.contains("send_raw")) {
      write_out(step["send_raw"].get<std::string>() + (step.value("newline", true) ? "\n" : ""));
    } else if (step.contains("send_lines")) {
      std::string text;
      for (auto& v : step["send_lines"]) text += substitute(v).dump() + "\n";
      write_out(text);
    } else if (step.contains("repeat")) {
      // As fast as the pipe takes it, in blocks of whole lines: the reader starts on the first block while
      // the rest is made, and a long flood never sits whole in memory.
      const std::string line = substitute(step["repeat"]).dump() + "\n";
      const int count = step.value("count", 1);
      constexpr size_t kBlock = 256u << 10;
      const size_t per_block = std::max<size_t>(1, kBlock / line.size());
      std::string text;
      text.reserve(line.size() * per_block);
      for (int i = 0; i < count;) {
        text.clear();
        for (size_t k = 0; k < per_block && i < count; ++k, ++i) text += line;
        write_out(text);
      }
    } else if (step.contains("touch_file")) {
      // Tells the test this step was reached (what was sent before it has been written).
      std::ofstream(step["touch_file"].get<std::string>()) << "reached";
    } else if (step.contains("sleep_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
    } else if (step.contains("wait_file")) {
      // Goes on once the test has made the file (or after 120 s): the test says when, whatever the machine's pace.
      const std::filesystem::path until = step["wait_file"].get<std::string>();
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (!std::filesystem::exists(until) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else if (step.contains("stderr_line")) {
      std::cerr << step["stderr_line"].get<std::string>() << std::endl;
    } else if (step.contains("close_stdout")) {
      std::fclose(stdout);
      ::close(1);
      g_stdout_open = false;
    } else if (step.contains("hang")) {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
    } else if (step.contains("exit")) {
      std::fflush(stdout);
      std::_Exit(step["exit"].get<int>());
    }
  }
  drain_and_exit();
}
