// The headless bridge: requests in, replies in completion order, and every shell event to every client
// that has presented the key.
#include "core/crypto_init.hpp"
#include "platform/bridge.hpp"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <set>

#include "core/errno_text.hpp"
#include "core/ids.hpp"
#include "core/json_strict.hpp"
#include "core/json_write.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/store_lock.hpp"
#include "net/cloexec_socket.hpp"
#include "net/event_loop.hpp"
#include "platform/invoke.hpp"
#include "platform/shell.hpp"

namespace morvet::platform {

namespace net = boost::asio;
using local = net::local::stream_protocol;

namespace {

// About the length of a payload's text: its top-level texts and keys with room for some escapes, a
// little for each other member (what an event's payload mostly is: a few short members and one text).
size_t line_size_hint(const Json& payload) {
  if (!payload.is_object()) return 64;
  size_t n = 2;
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    const size_t text = it.value().is_string() ? it.value().get_ref<const std::string&>().size() : 16;
    n += it.key().size() + text + text / 16 + 6;
  }
  return n;
}

constexpr const char* kTarget = "morvet_gui_lib::platform::bridge";

void stderr_line(const std::string& text) {
  std::string line = "bridge: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The key the duplicate-checking reader names in "duplicate field `k`".
std::string repeated_key(std::string_view message) {
  const size_t open = message.find('`'), close = message.rfind('`');
  if (open == std::string_view::npos || close <= open) return {};
  return std::string(message.substr(open + 1, close - open - 1));
}

bool names_key_within(const Json& v, const std::string& key) {
  if (v.is_object() && v.contains(key)) return true;
  if (!v.is_structured()) return false;
  for (const auto& e : v) {
    if (names_key_within(e, key)) return true;
  }
  return false;
}

// The argument whose value holds an object naming `key` (as the plain reader kept it), else the
// argument of that name; empty when the key lies outside the arguments.
std::string argument_holding(const Json& args, const std::string& key) {
  if (!args.is_object() || key.empty()) return {};
  for (const auto& [name, value] : args.items()) {
    if (names_key_within(value, key)) return name;
  }
  return args.contains(key) ? key : std::string();
}

// The parser's message names the position and the fault, then quotes the text it read, which may
// hold a key: the quote is cut.
std::string parse_fault_text(std::string_view what) {
  if (auto cut = what.find("; last read"); cut != std::string_view::npos) what = what.substr(0, cut);
  if (what.starts_with("[json.exception.")) {
    if (auto end = what.find("] "); end != std::string_view::npos) what = what.substr(end + 2);
  }
  return std::string(what);
}

}  // namespace

// Held by a request handed to the main loop: when the loop drops it unrun, its caller hears why.
struct UnrunRefusal {
  UnrunRefusal(std::function<void(Result<Json>)> r, std::string n) : reply(std::move(r)), name(std::move(n)) {}
  UnrunRefusal(const UnrunRefusal&) = delete;
  UnrunRefusal& operator=(const UnrunRefusal&) = delete;
  ~UnrunRefusal() {
    if (!ran) reply(fail(fmt::format("the application is quitting: `{}` was not run", name)));
  }
  std::function<void(Result<Json>)> reply;
  std::string name;
  bool ran = false;
};

std::filesystem::path bridge_socket_path() {
  if (const char* p = std::getenv("MORVET_GUI_BRIDGE_SOCKET"); p != nullptr && *p != '\0') return p;
  return app_home_dir() / "bridge.sock";
}

std::filesystem::path bridge_key_path() { return app_home_dir() / "bridge.key"; }

Result<std::string> write_bridge_key(const std::filesystem::path& path) {
  unsigned char bytes[32];
  init_crypto_once();
  if (RAND_bytes(bytes, sizeof bytes) != 1) return fail("bridge key: no random bytes");
  std::string key;
  for (unsigned char b : bytes) key += fmt::format("{:02x}", b);
  StoreWriteOptions opts;
  opts.mode = 0600;
  if (auto st = locked_atomic_write(path, key + "\n", opts); !st) return fail(st.error());
  ::chmod(path.c_str(), 0600);
  return key;
}

struct Bridge::Impl : std::enable_shared_from_this<Bridge::Impl> {
  Impl()
      : acceptor(runtime::io_context()),
        strand(net::make_strand(runtime::io_context())),
        accept_retry(runtime::io_context()) {}

  struct Conn : std::enable_shared_from_this<Conn> {
    Conn(local::socket s, std::shared_ptr<Impl> b)
        : socket(std::move(s)),
          bridge(std::move(b)),
          strand(net::make_strand(runtime::io_context())),
          key_deadline(strand),
          stall_timer(strand) {}
    local::socket socket;
    std::shared_ptr<Impl> bridge;
    net::strand<net::io_context::executor_type> strand;
    net::steady_timer key_deadline;
    // Armed while more than the queue limit waits; the connection is closed if no write completes
    // before it fires, so a client that reads, however slowly, keeps its connection.
    net::steady_timer stall_timer;
    bool stall_armed = false;
    uint64_t writes_done = 0;
    std::string in;
    std::deque<std::string> out;
    // Bytes in `out` not yet handed to the socket.
    size_t waiting = 0;
    bool writing = false;
    bool closed = false;
    // Set once, under the bridge's mutex, by the first request that carries the key.
    std::atomic<bool> keyed{false};

    void start() {
      key_deadline.expires_after(bridge->limits.key_deadline);
      key_deadline.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec || self->closed || self->keyed) return;
        log::warn(kTarget, "closed a connection that presented no key within {} ms",
                  self->bridge->limits.key_deadline.count());
        self->close();
      });
      read();
    }

    void read() {
      const size_t cap = keyed ? bridge->limits.max_line : bridge->limits.max_line_before_key;
      net::async_read_until(
          socket, net::dynamic_buffer(in, cap), '\n',
          net::bind_executor(strand, [self = shared_from_this(), cap](boost::system::error_code ec, size_t n) {
            if (ec) {
              if (ec == net::error::not_found) {
                log::warn(kTarget, "closed a connection whose line passed {} bytes{}", cap,
                          self->keyed ? "" : " before the key");
              }
              self->close();
              return;
            }
            std::string line = self->in.substr(0, n);
            self->in.erase(0, n);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            if (!line.empty()) self->bridge->handle_line(self, line);
            if (!self->closed) self->read();
          }));
    }

    // Lines handed over by other threads, taken onto the strand by one posted task: a stream of events
    // costs one task (and one wake of the thread that runs it) per run of lines, not one per line. While
    // a write is in flight no task is posted, as its completion takes the lines that came meanwhile, until
    // they pass the queue limit: a client that never reads never completes that write, and the lines are
    // taken then so that the queue's limits judge them.
    std::mutex incoming_mu;
    std::vector<std::string> incoming;
    size_t incoming_bytes = 0;
    // Set while the strand is bound to look at `incoming` again: a take is posted or a write is in flight.
    bool take_posted = false;
    // Set once a take is due for the lines past the queue limit; the next take of `incoming` clears it.
    bool limit_take_posted = false;

    void send(std::string line) {
      {
        std::lock_guard<std::mutex> g(incoming_mu);
        incoming_bytes += line.size();
        incoming.push_back(std::move(line));
        if (take_posted && (limit_take_posted || incoming_bytes <= bridge->limits.max_queue)) return;
        if (take_posted) limit_take_posted = true;
        take_posted = true;
      }
      net::post(strand, [self = shared_from_this()] { self->take_incoming(); });
    }

    // Moves the lines handed over onto the queue and starts their write; on the strand.
    void take_incoming() {
      for (;;) {
        std::vector<std::string> lines;
        {
          std::lock_guard<std::mutex> g(incoming_mu);
          lines.swap(incoming);
          incoming_bytes = 0;
          limit_take_posted = false;
          if (lines.empty() || closed) {
            // A closed connection drops what it is handed; a write in flight looks again when it ends.
            incoming.clear();
            take_posted = writing && !closed;
            return;
          }
        }
        queue_lines(lines);
      }
    }

    void queue_lines(std::vector<std::string>& lines) {
      for (auto& l : lines) {
        if (closed) return;
        // Past the hard limit a client is closed at once, reading or not.
        const size_t hard = bridge->limits.max_queue * bridge->limits.hard_queue_factor;
        if (waiting > 0 && waiting + l.size() > hard) {
          log::warn(kTarget, "closed a connection that does not read: {} bytes waiting, at most {}", waiting + l.size(),
                    hard);
          close();
          return;
        }
        waiting += l.size();
        out.push_back(std::move(l));
        // One line is always taken when nothing waits, so a large reply reaches a client that reads.
        if (waiting > bridge->limits.max_queue && out.size() > 1) watch_stall();
        flush();
      }
    }

    void watch_stall() {
      if (stall_armed) return;
      stall_armed = true;
      stall_timer.expires_after(bridge->limits.queue_stall);
      stall_timer.async_wait([self = shared_from_this(), seen = writes_done](boost::system::error_code ec) {
        self->stall_armed = false;
        if (ec || self->closed) return;
        if (self->writes_done == seen) {
          log::warn(kTarget, "closed a connection that does not read: {} bytes waiting, at most {}", self->waiting,
                    self->bridge->limits.max_queue);
          self->close();
        } else if (self->waiting > self->bridge->limits.max_queue) {
          self->watch_stall();
        }
      });
    }

    // The lines queued when a write starts go out in one write (up to kLinesPerWrite of them): a
    // stream of small events costs one system call per batch instead of one per line.
    static constexpr size_t kLinesPerWrite = 64;
    std::vector<net::const_buffer> write_buffers;

    void flush() {
      if (writing || out.empty() || closed) return;
      writing = true;
      const size_t n = std::min(out.size(), kLinesPerWrite);
      write_buffers.clear();
      for (size_t i = 0; i < n; ++i) {
        waiting -= out[i].size();
        write_buffers.push_back(net::buffer(out[i]));
      }
      net::async_write(socket, write_buffers,
                       net::bind_executor(strand, [self = shared_from_this(), n](boost::system::error_code ec, size_t) {
                         self->writing = false;
                         if (ec) {
                           self->close();
                           return;
                         }
                         self->out.erase(self->out.begin(), self->out.begin() + static_cast<std::ptrdiff_t>(n));
                         ++self->writes_done;
                         self->flush();
                         self->take_incoming();
                       }));
    }

    bool idle() {
      std::lock_guard<std::mutex> g(incoming_mu);
      return out.empty() && !writing && incoming.empty();
    }

    void close() {
      if (closed) return;
      closed = true;
      {
        // Lines handed over from now on are dropped by the take they post.
        std::lock_guard<std::mutex> g(incoming_mu);
        incoming.clear();
        incoming_bytes = 0;
        take_posted = false;
      }
      key_deadline.cancel();
      stall_timer.cancel();
      boost::system::error_code ignored;
      socket.close(ignored);
      bridge->forget(shared_from_this());
    }
  };

  local::acceptor acceptor;
  net::strand<net::io_context::executor_type> strand;
  net::steady_timer accept_retry;
  std::string key;
  std::shared_ptr<Shell> shell;
  std::shared_ptr<const CommandInvoker> dispatcher;
  BridgeDeliver deliver;
  BridgeLimits limits;
  std::filesystem::path path;
  uint64_t subscription = 0;
  bool backing_off = false;

  std::mutex mu;
  std::set<std::shared_ptr<Conn>> conns;
  size_t without_key = 0;
  bool stopped = false;

  void accept() {
    morvet::net::async_accept_cloexec(
        acceptor, acceptor.get_executor(),
        net::bind_executor(strand, [self = shared_from_this()](boost::system::error_code ec, local::socket s) {
          if (ec == net::error::operation_aborted || !self->acceptor.is_open()) return;
          if (ec == boost::system::errc::too_many_files_open ||
              ec == boost::system::errc::too_many_files_open_in_system) {
            // The pending connection stays in the backlog, so accepting again at once would spin.
            if (!self->backing_off) {
              log::warn(kTarget, "accept failed: {}; retrying every {} ms", ec.message(),
                        self->limits.accept_backoff.count());
            }
            self->backing_off = true;
            self->accept_retry.expires_after(self->limits.accept_backoff);
            self->accept_retry.async_wait(net::bind_executor(self->strand, [self](boost::system::error_code wec) {
              if (!wec) self->accept();
            }));
            return;
          }
          if (!ec) {
            if (self->backing_off) log::info(kTarget, "accepting connections again");
            self->backing_off = false;
            auto c = std::make_shared<Conn>(std::move(s), self);
            bool refused = false;
            {
              std::lock_guard<std::mutex> g(self->mu);
              if (self->stopped) return;
              refused = self->without_key >= self->limits.max_connections_before_key;
              if (!refused) {
                self->conns.insert(c);
                ++self->without_key;
              }
            }
            if (refused) {
              log::warn(kTarget, "refused a connection: {} connections have not presented the key",
                        self->limits.max_connections_before_key);
              boost::system::error_code ignored;
              c->socket.close(ignored);
            } else {
              net::post(c->strand, [c] { c->start(); });
            }
          }
          self->accept();
        }));
  }

  void forget(const std::shared_ptr<Conn>& c) {
    bool no_one_left = false;
    {
      std::lock_guard<std::mutex> g(mu);
      if (conns.erase(c) > 0 && !c->keyed) --without_key;
      no_one_left = c->keyed && keyed_count() == 0;
    }
    // With no client left to answer them, open dialogs are closed.
    if (no_one_left && shell) shell->cancel_dialogs();
  }

  size_t keyed_count() const {
    size_t n = 0;
    for (const auto& c : conns) n += c->keyed ? 1 : 0;
    return n;
  }

  // Shows a dialog to every client that presented the key; false when there is none.
  bool present_dialog(const Json& dialog) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (stopped || keyed_count() == 0) return false;
    }
    Json line{{"event", "shell://dialog"}, {"window", nullptr}, {"payload", dialog}};
    broadcast(line.dump() + "\n");
    return true;
  }

  // {"dialog": id, "paths": [...]} or {"dialog": id, "cancel": true}.
  Status answer_dialog(const Json& req) {
    const Json& id = req["dialog"];
    if (!id.is_number_unsigned()) return fail("a dialog answer names its dialog by number");
    if (!shell) return fail(fmt::format("no open dialog {}", id.dump()));
    if (auto c = req.find("cancel"); c != req.end() && c->is_boolean() && c->get<bool>()) {
      return shell->answer_dialog(id.get<uint64_t>(), std::nullopt);
    }
    auto p = req.find("paths");
    if (p == req.end() || !p->is_array()) return fail("a dialog answer carries paths or cancel");
    std::vector<std::string> paths;
    for (const auto& e : *p) {
      if (!e.is_string()) return fail("a dialog answer's paths are texts");
      paths.push_back(e.get<std::string>());
    }
    return shell->answer_dialog(id.get<uint64_t>(), std::move(paths));
  }

  void mark_keyed(const std::shared_ptr<Conn>& c) {
    if (c->keyed) return;
    {
      std::lock_guard<std::mutex> g(mu);
      if (c->keyed) return;
      c->keyed = true;
      if (conns.count(c) > 0) --without_key;
    }
    c->key_deadline.cancel();
  }

  void broadcast(std::string line) {
    std::vector<std::shared_ptr<Conn>> cs;
    {
      std::lock_guard<std::mutex> g(mu);
      for (const auto& c : conns) {
        if (c->keyed) cs.push_back(c);
      }
    }
    for (size_t i = 0; i < cs.size(); ++i) cs[i]->send(i + 1 == cs.size() ? std::move(line) : line);
  }

  // Who a request speaks for: its window and webview, and its origin: the claimed one, unless the
  // shell shows a foreign page there.
  Invocation caller_of(const Json& req) const {
    Invocation c;
    if (auto w = req.find("window"); w != req.end() && w->is_string()) c.window = w->get<std::string>();
    if (auto w = req.find("webview"); w != req.end() && w->is_string()) c.webview = w->get<std::string>();
    c.origin = std::string(kAppOrigin);
    if (auto o = req.find("origin"); o != req.end() && o->is_string()) c.origin = o->get<std::string>();
    return shell ? shell->resolve_invocation(std::move(c)) : c;
  }

  // {"builtin": "<facility>:<operation>", "args": {...}, "window", "webview", "origin"}: one of the
  // shell's own operations, run on the main loop once the shell's authority allows it.
  template <class Reply>
  void handle_builtin(const Json& req, const Json& name, const Reply& reply) {
    if (!name.is_string()) {
      reply(fail("request without an operation name"));
      return;
    }
    if (!shell) {
      reply(fail(command_not_found_text(name.get<std::string>())));
      return;
    }
    Json args = Json::object();
    if (auto a = req.find("args"); a != req.end() && a->is_object()) args = *a;
    deliver([s = shell, op = name.get<std::string>(), args = std::move(args), caller = caller_of(req), reply]() mutable {
      reply(s->invoke_builtin(op, args, std::move(caller)));
    });
  }

  void handle_line(const std::shared_ptr<Conn>& conn, const std::string& line) {
    Json req;
    if (auto depth = check_json_depth(line); !depth) {
      stderr_line(fmt::format("dropped a line that is not JSON: {}", depth.error()));
      return;
    }
    // The duplicate-checking reader: a key given twice must fail the call, not lose its first value. The
    // plain reader then only recovers the envelope, to answer the call.
    std::optional<std::string> twice;
    if (auto strict = parse_json_strict(line)) {
      req = std::move(*strict);
    } else {
      try {
        req = Json::parse(line);
      } catch (const std::exception& e) {
        stderr_line(fmt::format("dropped a line that is not JSON: {}", parse_fault_text(e.what())));
        return;
      }
      twice = strict.error();
    }
    if (!req.is_object()) {
      stderr_line("dropped a request that is not a JSON object");
      return;
    }
    auto k = req.find("key");
    if (k == req.end() || !k->is_string() || !secrets_equal(k->get<std::string>(), key)) {
      stderr_line("dropped a request without the invocation key");
      return;
    }
    mark_keyed(conn);
    auto id_it = req.find("id");
    Json id = id_it != req.end() ? *id_it : Json(nullptr);
    auto reply = [conn, id](Result<Json> r) {
      Json out{{"id", id}};
      if (r) {
        out["result"] = std::move(*r);
      } else {
        out["error"] = r.error();
      }
      std::string line;
      append_json(line, out);
      line += '\n';
      conn->send(std::move(line));
    };
    // The same envelope around an answer already written: put in front of the text in place, so a long
    // answer is not copied again.
    auto raw_reply = [conn, id](RawJsonReply r) {
      std::string head = "{\"id\":";
      append_json(head, id);
      head += ",\"result\":";
      std::string line = std::move(r.text);
      line.insert(0, head);
      line += "}\n";
      conn->send(std::move(line));
    };
    if (req.contains("dialog")) {
      auto st = answer_dialog(req);
      if (id_it != req.end()) reply(st ? Result<Json>(Json(nullptr)) : Result<Json>(fail(st.error())));
      return;
    }
    auto inv = req.find("invoke");
    auto builtin = req.find("builtin");
    if (builtin != req.end() && !builtin->is_null()) {
      handle_builtin(req, *builtin, reply);
      return;
    }
    if (inv == req.end() || inv->is_null()) {
      // The key alone subscribes the connection to events; an id asks for an answer.
      if (id_it != req.end()) reply(Json(nullptr));
      return;
    }
    if (!inv->is_string()) {
      reply(fail("request without a command name"));
      return;
    }
    InvokeRequest ir;
    ir.command = inv->get<std::string>();
    if (auto a = req.find("args"); a != req.end() && !a->is_null()) ir.args = *a;
    if (twice) {
      const std::string holder = argument_holding(ir.args, repeated_key(*twice));
      if (holder.empty()) {
        reply(fail(*twice));
        return;
      }
      ir.args_fault = InvokeRequest::ArgsFault{holder, *twice};
    }
    ir.inv = caller_of(req);
    if (auto st = check_invocation_origin(ir.command, ir.inv.origin); !st) {
      reply(fail(st.error()));
      return;
    }
    auto d = dispatcher;
    // A request the main loop drops unrun (it came as the application quits) is answered so.
    auto unrun = std::make_shared<UnrunRefusal>(reply, ir.command);
    deliver([d, ir = std::move(ir), reply, raw_reply, unrun]() mutable {
      unrun->ran = true;
      std::string name = ir.command;
      if (!d->invoke(std::move(ir), InvokeReply(reply, raw_reply))) reply(fail(command_not_found_text(name)));
    });
  }
};

Bridge::Bridge(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Bridge::~Bridge() { stop(); }

void Bridge::stop(int timeout_ms) {
  if (!impl_) return;
  auto impl = std::move(impl_);
  if (impl->shell) {
    impl->shell->unsubscribe(impl->subscription);
    impl->shell->clear_dialog_presenter();
  }
  std::vector<std::shared_ptr<Impl::Conn>> cs;
  {
    std::lock_guard<std::mutex> g(impl->mu);
    impl->stopped = true;
    cs.assign(impl->conns.begin(), impl->conns.end());
  }
  net::post(impl->strand, [impl] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    impl->accept_retry.cancel();
  });
  // Replies already queued (the answer to a quit command among them) still reach their clients.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (auto& c : cs) {
    while (std::chrono::steady_clock::now() < until) {
      std::promise<bool> idle;
      auto f = idle.get_future();
      net::post(c->strand, [c, &idle] { idle.set_value(c->idle() || c->closed); });
      if (f.wait_until(until) != std::future_status::ready || f.get()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::promise<void> done;
    auto f = done.get_future();
    net::post(c->strand, [c, &done] {
      c->close();
      done.set_value();
    });
    f.wait_for(std::chrono::milliseconds(200));
  }
  std::error_code ec;
  std::filesystem::remove(impl->path, ec);
}

Result<std::unique_ptr<Bridge>> start_bridge(const std::filesystem::path& socket_path, std::string key,
                                             std::shared_ptr<Shell> shell, std::shared_ptr<const CommandInvoker> dispatcher,
                                             BridgeDeliver deliver, BridgeLimits limits) {
  auto impl = std::make_shared<Bridge::Impl>();
  impl->limits = limits;
  impl->key = std::move(key);
  impl->shell = std::move(shell);
  impl->dispatcher = std::move(dispatcher);
  impl->deliver = std::move(deliver);
  impl->path = socket_path;
  std::error_code ec;
  auto st = std::filesystem::symlink_status(socket_path, ec);
  if (!ec && std::filesystem::exists(st)) {
    if (st.type() != std::filesystem::file_type::socket) {
      return fail(fmt::format("bridge socket {}: a file that is not a socket is in the way", socket_path.string()));
    }
    std::filesystem::remove(socket_path, ec);
  }
  if (socket_path.has_parent_path()) std::filesystem::create_directories(socket_path.parent_path(), ec);
  // Bound under a name of its own and renamed into place once it listens with its narrow mode, so a
  // client that finds the socket's name finds it private and ready (connections need listen(), so the
  // mode is narrowed before any can come). A name too long for a socket address is bound where it is,
  // and so is the socket when something other than a socket (a killed run's) holds that name: that is
  // someone else's and stays as it is.
  std::string bound = socket_path.string() + ".new";
  if (bound.size() >= sizeof(sockaddr_un::sun_path)) bound = socket_path.string();
  if (bound != socket_path.string()) {
    const auto in_way = std::filesystem::symlink_status(bound, ec);
    if (!ec && in_way.type() == std::filesystem::file_type::socket) {
      std::filesystem::remove(bound, ec);
    } else if (!ec && std::filesystem::exists(in_way)) {
      log::warn(kTarget, "{} is not a socket and stays; the socket is bound in place", bound);
      bound = socket_path.string();
    }
  }
  boost::system::error_code bec;
  // Why a step of the socket's own failed (its mode, its rename), in the system's errno words.
  std::string why;
  local::endpoint ep(bound);
  morvet::net::open_cloexec(impl->acceptor, ep.protocol(), bec);
  if (!bec) impl->acceptor.bind(ep, bec);
  const bool made = !bec;  // the name holds this socket
  if (!bec && ::chmod(bound.c_str(), 0600) != 0) why = errno_text(errno);
  if (!bec && why.empty()) impl->acceptor.listen(net::socket_base::max_listen_connections, bec);
  if (!bec && why.empty() && bound != socket_path.string() && ::rename(bound.c_str(), socket_path.c_str()) != 0) {
    why = errno_text(errno);
  }
  if (bec || !why.empty()) {
    if (why.empty()) why = bec.message();
    if (bound == socket_path.string()) return fail(fmt::format("bridge socket {}: {}", bound, why));
    if (made) std::filesystem::remove(bound, ec);
    return fail(fmt::format("bridge socket {} (bound first as {}): {}", socket_path.string(), bound, why));
  }
  std::weak_ptr<Bridge::Impl> weak = impl;
  if (impl->shell) {
    impl->subscription = impl->shell->subscribe(
        [weak](std::string_view event, const Json& payload, const std::optional<std::string>& window) {
          auto b = weak.lock();
          if (!b) return;
          // The text of {"event","window","payload"} written in parts: the payload (a long stream batch, a
          // whole snapshot) is not copied into a line object first.
          std::string line;
          // Room for the whole line at once: grown by doubling from its first bytes, a stream batch's
          // line was copied several times over on its way out.
          line.reserve(64 + event.size() + line_size_hint(payload));
          line += "{\"event\":";
          line += Json(std::string(event)).dump();
          line += ",\"window\":";
          line += json_or_null(window).dump();
          line += ",\"payload\":";
          append_json(line, payload);
          line += "}\n";
          b->broadcast(std::move(line));
        });
    impl->shell->set_dialog_presenter(
        [weak](const Json& dialog) {
          auto b = weak.lock();
          return b && b->present_dialog(dialog);
        },
        limits.dialog_timeout);
  }
  impl->accept();
  log_emit(LogLevel::Info, kTarget, "command bridge listening", {{"socket", socket_path.string()}});
  return std::unique_ptr<Bridge>(new Bridge(std::move(impl)));
}

}  // namespace morvet::platform
