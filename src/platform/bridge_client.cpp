// The bridge client: one connection per use, the key presented first, replies matched by id.
#include "platform/bridge_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/file_io.hpp"
#include "core/json_strict.hpp"
#include "platform/bridge.hpp"

namespace morvet::platform {

namespace {

constexpr std::string_view kNoWorkbench = "no workbench is running";

std::string trimmed_key(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

BridgeAddress default_bridge_address() { return {bridge_socket_path(), bridge_key_path()}; }

Result<BridgeConnection> BridgeConnection::open(const BridgeAddress& address, std::chrono::milliseconds key_timeout) {
  const std::string sock = address.socket.string();
  std::error_code ec;
  if (!std::filesystem::exists(address.socket, ec)) {
    return fail(fmt::format("{}: there is no bridge socket at {}", kNoWorkbench, sock));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (sock.size() >= sizeof addr.sun_path) return fail(fmt::format("the socket path {} is too long", sock));
  std::memcpy(addr.sun_path, sock.data(), sock.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("socket: {}", errno_text(errno)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == ECONNREFUSED || err == ENOENT) {
      return fail(fmt::format("{}: nothing listens on {} (left from an earlier run)", kNoWorkbench, sock));
    }
    return fail(fmt::format("cannot connect to {}: {}", sock, errno_text(err)));
  }
  BridgeConnection conn(fd, "");
  auto key = read_whole_file(address.key_file);
  if (!key) return fail(fmt::format("cannot read the bridge key {}: {}", address.key_file.string(), key.error()));
  conn.key_ = trimmed_key(std::move(*key));
  // The key alone, with an id, is acknowledged; a wrong key gets no answer at all.
  if (auto st = conn.send_line(Json{{"id", 0}, {"key", conn.key_}}); !st) return fail(st.error());
  for (;;) {
    auto m = conn.next_message(key_timeout);
    if (!m) {
      return fail(fmt::format("the workbench at {} did not accept the key in {}: {}", sock,
                              address.key_file.string(), m.error()));
    }
    if (!m->is_object()) continue;
    if (m->contains("event")) {
      conn.early_events_.push_back(std::move(*m));
      continue;
    }
    if (m->value("id", Json()) == Json(0)) break;
  }
  return conn;
}

BridgeConnection::BridgeConnection(BridgeConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      key_(std::move(other.key_)),
      buffered_(std::move(other.buffered_)),
      early_events_(std::move(other.early_events_)),
      next_id_(other.next_id_) {}

BridgeConnection::~BridgeConnection() {
  if (fd_ >= 0) ::close(fd_);
}

Status BridgeConnection::send_line(const Json& message) {
  const std::string line = message.dump() + "\n";
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(fmt::format("the workbench closed the connection: {}", errno_text(errno)));
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<Json> BridgeConnection::next_message(std::optional<std::chrono::milliseconds> timeout) {
  const auto until = timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point::max();
  for (;;) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      auto parsed = parse_json(std::string_view(buffered_).substr(0, nl));
      buffered_.erase(0, nl + 1);
      if (!parsed) return fail(fmt::format("the workbench sent a line that is not JSON: {}", parsed.error()));
      return parsed;
    }
    int wait_ms = -1;
    if (timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail("no answer in time");
      wait_ms = static_cast<int>(left.count());
    }
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(fmt::format("poll: {}", errno_text(errno)));
    if (r == 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("the workbench closed the connection");
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

Result<Json> BridgeConnection::call(std::string_view command, const Json& args,
                                    const std::function<void(const Json&)>& on_event) {
  const uint64_t id = next_id_++;
  if (auto st = send_line(Json{{"id", id}, {"invoke", std::string(command)}, {"args", args}, {"key", key_}}); !st) {
    return fail(st.error());
  }
  for (;;) {
    auto m = next_message();
    if (!m) return fail(m.error());
    if (!m->is_object()) continue;
    if (m->contains("event")) {
      if (on_event) on_event(*m);
      continue;
    }
    if (m->value("id", Json()) != Json(id)) continue;
    if (auto e = m->find("error"); e != m->end()) return fail(e->is_string() ? e->get<std::string>() : e->dump());
    return m->value("result", Json());
  }
}

Result<Json> BridgeConnection::next_event() {
  if (!early_events_.empty()) {
    Json e = std::move(early_events_.front());
    early_events_.pop_front();
    return e;
  }
  for (;;) {
    auto m = next_message();
    if (!m) return fail(m.error());
    if (m->contains("event")) return m;
  }
}

namespace {

constexpr const char* kUsage =
    "usage: morvet-bridge call <command> [<json args>]\n"
    "       morvet-bridge events [<prefix>]\n"
    "\n"
    "Talks to the running workbench over its bridge socket ($MORVET_GUI_BRIDGE_SOCKET, else\n"
    "bridge.sock in the application home: $MORVET_GUI_HOME, else $XDG_DATA_HOME/com.morvet.gui).\n"
    "call prints the result as JSON and exits 0, or prints the error and exits 1.\n"
    "events prints each event whose name starts with <prefix> as one JSON line until interrupted.\n"
    "Exit status 2: bad usage, or no workbench to talk to.\n";

void print_line(std::FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fputc('\n', to);
  std::fflush(to);
}

}  // namespace

int run_bridge_client(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  const std::string_view verb = args[0];
  if (verb == "call") {
    if (args.size() < 2 || args.size() > 3) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    Json call_args = Json::object();
    if (args.size() == 3) {
      auto parsed = parse_json(args[2]);
      if (!parsed) {
        print_line(stderr, fmt::format("morvet-bridge: the arguments are not JSON: {}", parsed.error()));
        return 2;
      }
      call_args = std::move(*parsed);
    }
    auto conn = BridgeConnection::open(default_bridge_address());
    if (!conn) {
      print_line(stderr, fmt::format("morvet-bridge: {}", conn.error()));
      return 2;
    }
    auto r = conn->call(args[1], call_args);
    if (!r) {
      print_line(stderr, r.error());
      return 1;
    }
    print_line(stdout, r->dump(2));
    return 0;
  }
  if (verb == "events") {
    if (args.size() > 2) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    const std::string prefix(args.size() == 2 ? args[1] : std::string_view());
    auto conn = BridgeConnection::open(default_bridge_address());
    if (!conn) {
      print_line(stderr, fmt::format("morvet-bridge: {}", conn.error()));
      return 2;
    }
    for (;;) {
      auto e = conn->next_event();
      if (!e) {
        print_line(stderr, fmt::format("morvet-bridge: {}", e.error()));
        return 1;
      }
      const Json* name = e->contains("event") ? &(*e)["event"] : nullptr;
      if (name && name->is_string() && name->get_ref<const std::string&>().starts_with(prefix)) {
        print_line(stdout, e->dump());
      }
    }
  }
  print_line(stderr, fmt::format("morvet-bridge: unknown subcommand `{}`", verb));
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace morvet::platform
