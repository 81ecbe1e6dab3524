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

// Both ways of finding nobody at the socket, a missing file and a refused connection, begin with
// this text, so a caller sees one wording for the same situation. Other connect errors do not
// carry it.
constexpr std::string_view kNoWorkbench = "no workbench is running";

// Trims only the tail, so "ab\r\n" becomes "ab". A line ending kept here would travel inside the
// JSON string as part of the key.
std::string trimmed_key(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

BridgeAddress default_bridge_address() { return {bridge_socket_path(), bridge_key_path()}; }

// Connects, reads the key file, then waits for the workbench to acknowledge the key before handing
// the connection out. `key_timeout` applies to each message awaited, so every event that comes
// first starts the wait afresh.
Result<BridgeConnection> BridgeConnection::open(const BridgeAddress& address, std::chrono::milliseconds key_timeout) {
  const std::string sock = address.socket.string();
  std::error_code ec;
  // With `ec` passed, a path that cannot be examined also gives false, and is reported as a
  // missing socket instead of throwing.
  if (!std::filesystem::exists(address.socket, ec)) {
    return fail(fmt::format("{}: there is no bridge socket at {}", kNoWorkbench, sock));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The `>=` keeps room for the terminating zero that `addr{}` already put there: with the
  // 108-byte `sun_path` of Linux, 107 characters is the longest path that passes.
  if (sock.size() >= sizeof addr.sun_path) return fail(fmt::format("the socket path {} is too long", sock));
  std::memcpy(addr.sun_path, sock.data(), sock.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("socket: {}", errno_text(errno)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because `close` may overwrite `errno` before it is compared and printed.
    const int err = errno;
    ::close(fd);
    if (err == ECONNREFUSED || err == ENOENT) {
      return fail(fmt::format("{}: nothing listens on {} (left from an earlier run)", kNoWorkbench, sock));
    }
    return fail(fmt::format("cannot connect to {}: {}", sock, errno_text(err)));
  }
  // From here `conn` owns the descriptor, so each early return below closes it through the
  // destructor.
  BridgeConnection conn(fd, "");
  auto key = read_whole_file(address.key_file, kSmallFileCap);
  if (!key) return fail(fmt::format("cannot read the bridge key {}: {}", address.key_file.string(), key.error()));
  conn.key_ = trimmed_key(std::move(*key));
  // The key alone, with an id, is acknowledged; a wrong key gets no answer at all.
  if (auto st = conn.send_line(Json{{"id", 0}, {"key", conn.key_}}); !st) return fail(st.error());
  // Events are collected apart from `conn.early_events_`: `next_message` takes from that queue
  // first, so an event put back there during the loop would be read again forever and the
  // acknowledgement never reached.
  std::deque<Json> early;
  for (;;) {
    auto m = conn.next_message(key_timeout);
    if (!m) {
      return fail(fmt::format("the workbench at {} did not accept the key in {}: {}", sock,
                              address.key_file.string(), m.error()));
    }
    if (!m->is_object()) continue;
    if (m->contains("event")) {
      early.push_back(std::move(*m));
      continue;
    }
    // A message without an id yields null, which is not equal to 0, so it is skipped and the wait
    // goes on.
    if (m->value("id", Json()) == Json(0)) break;
  }
  conn.early_events_ = std::move(early);
  return conn;
}

// The source is left with descriptor -1, so its destructor closes nothing and the socket has a
// single owner. Its offsets return to 0 because they index a buffer that has moved away.
BridgeConnection::BridgeConnection(BridgeConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      key_(std::move(other.key_)),
      buffered_(std::move(other.buffered_)),
      read_at_(std::exchange(other.read_at_, 0)),
      scanned_(std::exchange(other.scanned_, 0)),
      early_events_(std::move(other.early_events_)),
      early_line_(std::move(other.early_line_)),
      next_id_(other.next_id_) {}

BridgeConnection::~BridgeConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns once the whole line is handed to the kernel, which says nothing about the workbench
// having acted on it. JSON escapes newlines inside strings, so the one appended here is the only
// line break sent.
Status BridgeConnection::send_line(const Json& message) {
  const std::string line = message.dump() + "\n";
  size_t done = 0;
  while (done < line.size()) {
    // `MSG_NOSIGNAL` turns a write to a closed peer into an error return; without it SIGPIPE would
    // by default end the process. A send may take only part of the line, hence the loop over
    // `done`.
    ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(fmt::format("the workbench closed the connection: {}", errno_text(errno)));
    done += static_cast<size_t>(n);
  }
  return {};
}

// Messages set aside earlier come before anything on the socket, and are returned without regard
// to `timeout`. Without a timeout the wait is unbounded.
Result<Json> BridgeConnection::next_message(std::optional<std::chrono::milliseconds> timeout) {
  if (!early_events_.empty()) {
    Json m = std::move(early_events_.front());
    early_events_.pop_front();
    return m;
  }
  auto line = read_line(timeout);
  if (!line) return fail(line.error());
  auto parsed = parse_json(*line);
  if (!parsed) return fail(fmt::format("the workbench sent a line that is not JSON: {}", parsed.error()));
  return parsed;
}

// The view points into this connection's own storage and holds only until the next read on it.
// Lines from the socket are passed on unparsed, while events set aside are turned back into text.
Result<std::string_view> BridgeConnection::next_line() {
  if (!early_events_.empty()) {
    // The text is kept in a member because the returned view must outlive both this function and
    // the queue entry removed next.
    early_line_ = early_events_.front().dump();
    early_events_.pop_front();
    return std::string_view(early_line_);
  }
  return read_line(std::nullopt);
}

// `read_at_` is where the unread text starts and `scanned_` how much of it is known to hold no
// newline. With "abc\nde" buffered, "abc" is returned and `read_at_` becomes 4; the next call
// finds no newline, receives "f\n", drops the first 4 bytes, sets `scanned_` to 2 and searches
// "def\n" from there.
Result<std::string_view> BridgeConnection::read_line(std::optional<std::chrono::milliseconds> timeout) {
  const auto until = timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point::max();
  for (;;) {
    // A line of many megabytes arrives in many receives: each receive's bytes are searched once.
    if (auto nl = buffered_.find('\n', read_at_ + scanned_); nl != std::string::npos) {
      const std::string_view line = std::string_view(buffered_).substr(read_at_, nl - read_at_);
      read_at_ = nl + 1;
      // The text after this line has not been searched yet, so the count starts again at 0.
      scanned_ = 0;
      return line;
    }
    int wait_ms = -1;
    if (timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // Checked only when no full line is buffered, so a line already received is returned even
      // after the deadline. Less than a millisecond left rounds down to 0 and counts as expired.
      if (left.count() <= 0) return fail("no answer in time");
      wait_ms = static_cast<int>(left.count());
    }
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(fmt::format("poll: {}", errno_text(errno)));
    // A poll that ran out goes back to the top, where the deadline check produces the error.
    if (r == 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed in an orderly way. Bytes still buffered without a newline are not
    // delivered as a line.
    if (n <= 0) return fail("the workbench closed the connection");
    // The lines already read are dropped only before new bytes come in, once per receive.
    buffered_.erase(0, std::exchange(read_at_, 0));
    // Taken after the erase and before the append, so it covers exactly the old bytes, which the
    // search above found free of newlines.
    scanned_ = buffered_.size();
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

// Blocks without a time limit until the reply with its own id arrives. `on_event` runs inside this
// loop and may use the same connection: if `answer_dialog` meets this call's reply while waiting
// for its own, it puts it back and the next `next_message` here returns it.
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
      // Without a handler, events that arrive during the call are dropped.
      if (on_event) on_event(*m);
      continue;
    }
    if (m->value("id", Json()) != Json(id)) continue;
    // The presence of "error" decides, whatever its value; one that is not a string is reported as
    // its JSON text. A reply with neither "error" nor "result" succeeds with null.
    if (auto e = m->find("error"); e != m->end()) return fail(e->is_string() ? e->get<std::string>() : e->dump());
    return m->value("result", Json());
  }
}

// Replies and other messages that are not events are discarded while waiting.
Result<Json> BridgeConnection::next_event() {
  for (;;) {
    auto m = next_message();
    if (!m) return fail(m.error());
    if (m->is_object() && m->contains("event")) return m;
  }
}

// No value in `paths` cancels the dialog, whereas an empty list is sent as an answer with no
// paths. The id comes from the same counter as `call`, so the two replies cannot be confused.
Status BridgeConnection::answer_dialog(uint64_t dialog, const std::optional<std::vector<std::string>>& paths) {
  const uint64_t id = next_id_++;
  Json line{{"id", id}, {"dialog", dialog}, {"key", key_}};
  if (paths) {
    line["paths"] = *paths;
  } else {
    line["cancel"] = true;
  }
  if (auto st = send_line(line); !st) return st;
  // What comes before the answer's reply is kept, in order, for the caller's next read.
  std::deque<Json> before;
  Status outcome;
  for (;;) {
    // The 30 seconds apply to each message, not to the whole exchange.
    auto m = next_message(std::chrono::seconds(30));
    if (!m) {
      outcome = fail(m.error());
      break;
    }
    if (m->is_object() && !m->contains("event") && m->value("id", Json()) == Json(id)) {
      if (auto e = m->find("error"); e != m->end()) outcome = fail(e->is_string() ? e->get<std::string>() : e->dump());
      break;
    }
    before.push_back(std::move(*m));
  }
  // Walking backwards with `push_front` restores the order: for A then B, B goes in first and A
  // lands ahead of it. This also runs after a timeout or a lost connection, so what was read is
  // kept.
  for (auto it = before.rbegin(); it != before.rend(); ++it) early_events_.push_front(std::move(*it));
  return outcome;
}

namespace {

constexpr const char* kUsage =
    "usage: morvet-bridge call <command> [<json args>]\n"
    "       morvet-bridge call <command> [<json args>] --answer-dialogs <path>\n"
    "       morvet-bridge events [<prefix>]\n"
    "       morvet-bridge dialogs\n"
    "\n"
    "Talks to the running workbench over its bridge socket ($MORVET_GUI_BRIDGE_SOCKET, else\n"
    "bridge.sock in the application home: $MORVET_GUI_HOME, else $XDG_DATA_HOME/com.morvet.gui).\n"
    "call prints the result as JSON and exits 0, or prints the error and exits 1; with\n"
    "--answer-dialogs, every file, folder or save dialog the call opens is answered with <path>.\n"
    "events prints each event whose name starts with <prefix> as one JSON line until interrupted.\n"
    "dialogs prints each dialog the workbench opens as one JSON line and reads its answer from\n"
    "standard input: a path (several, separated by tabs, where the dialog takes several), or an\n"
    "empty line to cancel. A dialog left unanswered for 120 seconds is cancelled.\n"
    "Exit status 2: bad usage, or no workbench to talk to.\n";

void print_line(std::FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fputc('\n', to);
  // Flushed per line because output to a pipe is otherwise held back in a buffer, and a script
  // reading events would see them late.
  std::fflush(to);
}

// The dialog record of a `shell://dialog` event, or null for any other event.
const Json* dialog_of(const Json& event) {
  auto name = event.find("event");
  if (name == event.end() || *name != "shell://dialog") return nullptr;
  auto payload = event.find("payload");
  if (payload == event.end() || !payload->is_object() || !(*payload)["dialogId"].is_number_unsigned()) return nullptr;
  return &*payload;
}

// A path as the workbench needs it: the workbench runs elsewhere, so a relative path is made absolute here.
std::string absolute_text(std::string_view path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  // Normalising works on the text alone, so "/home/u/../x" becomes "/home/x" and the file need not
  // exist, as with a save dialog. If no absolute path can be formed, the text is passed on as
  // given.
  return ec ? std::string(path) : abs.lexically_normal().string();
}

// Empty parts are dropped: "a\t\tb" gives two paths, and a line of tabs alone gives an empty list,
// which the caller turns into a cancel.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    std::string part = line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
    if (!part.empty()) out.push_back(absolute_text(part));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

// Prints each dialog and answers it from standard input until the input or the connection ends.
int answer_dialogs_from_terminal(BridgeConnection& conn) {
  for (;;) {
    auto e = conn.next_event();
    if (!e) {
      print_line(stderr, fmt::format("morvet-bridge: {}", e.error()));
      return 1;
    }
    const Json* d = dialog_of(*e);
    if (!d) continue;
    print_line(stdout, d->dump());
    const uint64_t id = (*d)["dialogId"].get<uint64_t>();
    for (;;) {
      std::string line;
      // An `int`, so that EOF stays distinct from every byte value.
      int c = 0;
      while ((c = std::fgetc(stdin)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Text before the end of input without a final newline still counts as an answer. Only an
      // end with nothing read cancels the current dialog and finishes with status 0.
      const bool at_end = c == EOF && line.empty();
      std::optional<std::vector<std::string>> paths;
      if (!at_end && !line.empty()) paths = split_tabs(line);
      if (paths && paths->empty()) paths.reset();
      auto st = conn.answer_dialog(id, paths);
      if (at_end) return 0;
      if (st) break;
      print_line(stderr, fmt::format("morvet-bridge: dialog {}: {}", id, st.error()));
      // Asking again cannot help once the dialog is gone; after any other refusal the inner loop
      // reads a new answer for the same dialog. The test relies on the wording of the workbench's
      // error.
      if (st.error().starts_with("no open dialog")) break;
    }
  }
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
    std::optional<std::string> dialog_answer;
    // The option and its value are removed wherever they stand, leaving the positional arguments
    // to be counted: call, open, --answer-dialogs, p, {} becomes call, open, {}. Only the first
    // occurrence is taken.
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] != "--answer-dialogs") continue;
      if (i + 1 >= args.size()) {
        std::fputs(kUsage, stderr);
        return 2;
      }
      dialog_answer = absolute_text(args[i + 1]);
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      break;
    }
    if (args.size() < 2 || args.size() > 3) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    // A command given without arguments is sent an empty object, not null.
    Json call_args = Json::object();
    if (args.size() == 3) {
      // Parsed before connecting, so malformed input ends with status 2 and nothing is sent.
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
    std::function<void(const Json&)> on_event;
    if (dialog_answer) {
      // Capturing by reference works because the handler runs only within `conn->call` below,
      // while both variables are alive.
      on_event = [&conn, &dialog_answer](const Json& event) {
        const Json* d = dialog_of(event);
        if (!d) return;
        const uint64_t id = (*d)["dialogId"].get<uint64_t>();
        auto st = conn->answer_dialog(id, std::vector<std::string>{*dialog_answer});
        if (st || st.error().starts_with("no open dialog")) return;
        // A refused path would leave the dialog, and the call, waiting: it is cancelled instead.
        print_line(stderr, fmt::format("morvet-bridge: dialog {}: {}", id, st.error()));
        (void)conn->answer_dialog(id, std::nullopt);
      };
    }
    auto r = conn->call(args[1], call_args, on_event);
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
    // Without an argument the prefix is empty, and every event with a string name matches.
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
  if (verb == "dialogs") {
    if (args.size() != 1) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    auto conn = BridgeConnection::open(default_bridge_address());
    if (!conn) {
      print_line(stderr, fmt::format("morvet-bridge: {}", conn.error()));
      return 2;
    }
    // Goes to standard error so that standard output carries only the dialog lines a script would
    // parse.
    print_line(stderr, "morvet-bridge: waiting for dialogs (a path answers one, an empty line cancels it)");
    return answer_dialogs_from_terminal(*conn);
  }
  print_line(stderr, fmt::format("morvet-bridge: unknown subcommand `{}`", verb));
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace morvet::platform
