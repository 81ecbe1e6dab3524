// The single-instance lock: flock on "single-instance.lock", the hand-over socket "single-instance.sock".
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stop_token>
#include <thread>

#include "core/errno_text.hpp"
#include "core/json.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/named_thread.hpp"

namespace morvet::platform {

namespace {
// Lets one process per directory run and hands later launches to it. `acquire_single_instance`
// tries a non-blocking `flock`: the winner binds the socket and serves it on a listener thread,
// while a loser sends its arguments and working directory as one JSON line and waits for `ok`. The
// winner gets an object that holds the lock as long as it lives; a loser whose launch was taken
// gets a null pointer, and other outcomes are errors. The second-launch callback runs on the
// listener thread.
constexpr const char* kSingleInstanceTarget = "morvet_gui_lib::platform::single_instance";
constexpr size_t kMaxMessage = 1 << 20;

Result<sockaddr_un> unix_address(const std::filesystem::path& p) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = p.string();
  // The `>=` leaves room for the closing NUL: with a 108-byte `sun_path`, as on Linux, 107 bytes
  // is the longest path that fits.
  if (s.size() >= sizeof(addr.sun_path)) return fail(fmt::format("socket path too long: {}", s));
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // `MSG_NOSIGNAL` turns a vanished peer into an error instead of a `SIGPIPE`. A send may take
    // only part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads up to the first line feed, waiting at most `timeout_ms` in all.
std::optional<std::string> read_line(int fd, int timeout_ms) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[4096];
  // The cap bounds memory when no line feed comes. It is checked before a read, so the buffer may
  // pass it by less than 4096 bytes.
  while (out.size() < kMaxMessage) {
    // Computed anew each round, so a peer that sends one byte at a time cannot stretch the limit.
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    out.append(buf, static_cast<size_t>(n));
    if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
  }
  return std::nullopt;
}
}  // namespace

struct SingleInstance::Impl {
  int lock_fd = -1;
  int listen_fd = -1;
  std::filesystem::path socket_path;
  ThreadHandle listener;
  std::atomic<bool> stopping{false};
  SecondInstanceCallback on_second;

  // Ends on the thread's stop as on the owner's end: either shuts the socket, which wakes the accept.
  void serve(const std::stop_token& stop) {
    std::stop_callback wake(stop, [this] { stop_listening(); });
    for (;;) {
      int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      // `stopping` is set before the shutdown, so it is tested before the accept result; a
      // connection that slipped in is closed unanswered.
      if (stopping) {
        if (c >= 0) ::close(c);
        return;
      }
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      auto line = read_line(c, 5000);
      if (line) {
        try {
          Json j = parse_json(*line).value();
          std::vector<std::string> args;
          for (const auto& a : j.at("args")) args.push_back(a.get<std::string>());
          std::string cwd = j.value("cwd", "");
          // The answer goes out before the callback runs, so the launching process does not wait
          // for the callback's work.
          write_all(c, "ok\n");
          ::close(c);
          if (on_second) on_second(std::move(args), std::move(cwd));
          continue;
        } catch (const std::exception& e) {
          log::warn(kSingleInstanceTarget, "second launch message refused: {}", e.what());
        }
      }
      ::close(c);
    }
  }

  void stop_listening() {
    stopping = true;
    if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
  }

  ~Impl() {
    stop_listening();
    if (listener.joinable()) listener.join();
    if (listen_fd >= 0) {
      ::close(listen_fd);
      std::error_code ec;
      // The socket file goes while the lock is still held; were the lock released earlier, a new
      // instance could bind its own socket and have it deleted here.
      std::filesystem::remove(socket_path, ec);
    }
    if (lock_fd >= 0) ::close(lock_fd);
  }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstance::~SingleInstance() = default;

Result<std::unique_ptr<SingleInstance>> acquire_single_instance(const std::filesystem::path& dir,
                                                                const std::vector<std::string>& args,
                                                                const std::string& cwd,
                                                                SecondInstanceCallback on_second) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const auto lock_path = dir / "single-instance.lock";
  const auto sock_path = dir / "single-instance.sock";
  auto addr = unix_address(sock_path);
  if (!addr) return fail(addr.error());

  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return fail(fmt::format("single-instance lock {}: {}", lock_path.string(), errno_text(errno)));
  // The lock belongs to this open file, so the kernel drops it when the process dies; a leftover
  // lock file blocks nobody.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
    auto impl = std::make_unique<SingleInstance::Impl>();
    // From here `Impl` owns the descriptor, and the error returns below release the lock through
    // its destructor.
    impl->lock_fd = lock_fd;
    impl->socket_path = sock_path;
    impl->on_second = std::move(on_second);
    std::filesystem::remove(sock_path, ec);  // left by an instance that died; the lock proves it is gone
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(fmt::format("single-instance socket: {}", errno_text(errno)));
    impl->listen_fd = fd;
    // The mode is set before `listen`, so no client can connect while the socket still has its
    // default permissions.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
        ::chmod(sock_path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
      return fail(fmt::format("single-instance socket {}: {}", sock_path.string(), errno_text(errno)));
    }
    // The heap address stays the same when `impl` is moved into the result, so the thread can keep
    // the bare pointer.
    auto* raw = impl.get();
    auto listener = spawn_named_thread("single-instance", [raw](const std::stop_token& stop) { raw->serve(stop); });
    if (!listener) return fail(fmt::format("single-instance listener: {}", listener.error()));
    impl->listener = std::move(*listener);
    return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
  }
  ::close(lock_fd);

  // Another instance holds the lock; it may still be binding its socket.
  Json msg{{"args", args}, {"cwd", cwd}};
  std::string line = msg.dump() + "\n";
  // Fifty tries with 100 ms after each wait about five seconds for the socket to accept
  // connections.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) {
      bool ok = write_all(fd, line);
      auto reply = ok ? read_line(fd, 5000) : std::nullopt;
      ::close(fd);
      if (reply && *reply == "ok") return std::unique_ptr<SingleInstance>();
      // Once connected there is no retry: sending again could deliver the same launch twice.
      return fail("the running instance did not take the launch");
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return fail("another instance is running but cannot be reached");
}

}  // namespace morvet::platform
