// The HTTP server against hostile and faulty clients on real sockets: silent and half-sent heads, huge
// bodies, clients that never read, pipelined requests, the connection cap, stops in flight, raw and
// streamed answers and a listener bound by the caller.
#include "net/http_server.hpp"
#include "net/connection_share.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "support/loopback_listener.hpp"

namespace morvet::net {
namespace {

using namespace std::chrono_literals;

// A client on a bare socket, so that a test can send any bytes and stop reading when it likes.
struct RawClient {
  explicit RawClient(uint16_t port, int receive_buffer = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { ::close(fd); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // False once the server no longer takes bytes.
  bool send(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // What arrives until the server closes (`closed`), or until `limit` passes.
  struct Read {
    std::string text;
    bool closed = false;
  };
  Read read(std::chrono::milliseconds limit = 5s) const {
    Read out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      char buf[65536];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        out.closed = true;
        return out;
      }
      out.text.append(buf, static_cast<size_t>(n));
    }
  }
  int fd = -1;
  bool connected = false;
};

constexpr std::string_view kGet = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";

// A started server and its stop; the handler answers "path:body" unless the test gives its own.
struct Server {
  explicit Server(HttpServerOptions options, HttpHandler handler = echo) {
    auto started = start_http_server(std::move(options), std::move(handler));
    EXPECT_TRUE(started) << (started ? "" : started.error().message);
    if (!started) return;
    port = started->port;
    stop = std::move(started->shutdown);
  }
  static void echo(const HttpRequest& req, HttpRespond respond) {
    respond(HttpReply{HttpResponse::text(200, req.path + ":" + req.body), std::nullopt});
  }
  // One plain request on a new connection, answered and closed.
  std::string get() const {
    RawClient c(port);
    c.send("GET /next HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    return c.read().text;
  }
  uint16_t port = 0;
  std::unique_ptr<HttpShutdown> stop;
};

bool answered_ok(const std::string& answer) { return answer.starts_with("HTTP/1.1 200 OK\r\n"); }

TEST(HttpServerLimits, HostileClientsAreCutAndTheNextCallerIsServed) {
  struct Case {
    const char* name;
    std::function<void(HttpServerOptions&)> limit;
    std::string sent;
  } cases[] = {
      {"half a head, then silence", [](auto& o) { o.head_timeout = 200ms; }, "GET /a HTTP/1.1\r\nHost:"},
      {"nothing at all", [](auto& o) { o.head_timeout = 200ms; }, ""},
      {"a head and half its body", [](auto& o) { o.request_timeout = 200ms; },
       "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"},
      {"a head over its cap", [](auto& o) { o.max_head_bytes = 1024; },
       "GET /a HTTP/1.1\r\nX: " + std::string(4096, 'x') + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    HttpServerOptions o;
    c.limit(o);
    std::atomic<int> handled{0};
    Server s(o, [&](const HttpRequest& req, HttpRespond respond) {
      ++handled;
      Server::echo(req, std::move(respond));
    });
    RawClient hostile(s.port);
    hostile.send(c.sent);
    const auto r = hostile.read();
    EXPECT_TRUE(r.closed) << c.name;
    EXPECT_EQ(r.text, "") << c.name;
    EXPECT_EQ(handled.load(), 0) << c.name;
    EXPECT_TRUE(answered_ok(s.get())) << c.name;
  }
}

TEST(HttpServerLimits, ABodyOverTheCapIsRefusedWithoutBeingHeld) {
  std::atomic<int> handled{0};
  HttpServerOptions o;
  o.max_body_bytes = 1024 * 1024;
  std::atomic<bool> refused_too_large{false};
  o.on_read_failure = [&](const HttpReadFailure& f) -> std::optional<HttpResponse> {
    refused_too_large = f.too_large;
    return HttpResponse::text(413, "too large");
  };
  Server s(o, [&](const HttpRequest& req, HttpRespond respond) {
    ++handled;
    Server::echo(req, std::move(respond));
  });
  const size_t body = 60u * 1024 * 1024;
  for (const bool declared : {true, false}) {
    RawClient c(s.port);
    const std::string head = declared
                                 ? "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n"
                                 : "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    ASSERT_TRUE(c.send(head));
    // The client goes on sending; the server answers at the cap and reads the rest away.
    auto sender = std::async(std::launch::async, [&] {
      const std::string block(1024 * 1024, 'b');
      const std::string piece = declared ? block : "100000\r\n" + block + "\r\n";
      for (size_t sent = 0; sent < body; sent += block.size()) {
        if (!c.send(piece)) return;
      }
    });
    const auto r = c.read();
    sender.get();
    EXPECT_TRUE(r.text.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << declared << r.text.substr(0, 200);
    EXPECT_TRUE(r.text.ends_with("too large"));
    EXPECT_TRUE(refused_too_large.load());
  }
  EXPECT_EQ(handled.load(), 0);
  EXPECT_TRUE(answered_ok(s.get()));
}

TEST(HttpServerLimits, AClientThatNeverReadsIsCutAtTheWriteLimit) {
  HttpServerOptions o;
  o.write_timeout = 200ms;
  const std::string big(32 * 1024 * 1024, 'z');
  Server s(o, [&](const HttpRequest& req, HttpRespond respond) {
    if (req.path == "/big") return respond(HttpReply{HttpResponse::text(200, big), std::nullopt});
    Server::echo(req, std::move(respond));
  });
  RawClient stuck(s.port, 4096);
  stuck.send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  // Long after the limit, the answer has been given up: what is left ends before the whole body.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(answered_ok(s.get()));
  const auto r = stuck.read();
  EXPECT_TRUE(r.closed);
  EXPECT_LT(r.text.size(), big.size());
}

TEST(HttpServerLimits, PipelinedAndRepeatedRequestsAreAnsweredInOrder) {
  Server s({});
  RawClient c(s.port);
  c.send("POST /one HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nx" + std::string(kGet) +
         "GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  const auto r = c.read();
  EXPECT_TRUE(r.closed);
  const auto one = r.text.find("/one:x");
  const auto first_a = r.text.find("/a:");
  ASSERT_NE(one, std::string::npos) << r.text;
  ASSERT_NE(first_a, std::string::npos);
  EXPECT_LT(one, first_a);
  EXPECT_NE(r.text.find("/a:", first_a + 1), std::string::npos);
}

TEST(HttpServerLimits, ConnectionsOverTheCap) {
  for (const bool evict : {false, true}) {
    HttpServerOptions o;
    o.max_connections = 2;
    o.evict_waiting = evict;
    std::promise<void> release;
    auto released = release.get_future().share();
    Server s(o, [released](const HttpRequest& req, HttpRespond respond) {
      if (req.path != "/hold") return Server::echo(req, std::move(respond));
      std::thread([released, respond = std::move(respond)] {
        released.wait();
        respond(HttpReply{HttpResponse::text(200, "held"), std::nullopt});
      }).detach();
    });
    RawClient idle(s.port);
    RawClient busy(s.port);
    busy.send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
    // Past the tenth of a second a silent connection's place may go to a newcomer.
    std::this_thread::sleep_for(300ms);
    // Refusing, the cap closes the new connection; evicting, the idle one makes room for it.
    const std::string third = s.get();
    EXPECT_EQ(answered_ok(third), evict) << evict << third;
    const auto idle_end = idle.read(evict ? 5s : 300ms);
    EXPECT_EQ(idle_end.closed, evict);
    // A slot whose request is being answered is never given up.
    release.set_value();
    EXPECT_NE(busy.read(1s).text.find("held"), std::string::npos);
  }
}

// Servers seated in one share split its places: a lone server keeps all four waiting connections; once a
// second takes its seat each keeps two, and the first gives way down to its part at its next newcomer;
// when the second stops, the first keeps four again.
TEST(HttpServerLimits, ServersSeatedInOneShareSplitItsPlaces) {
  HttpServerOptions o;
  o.share = std::make_shared<ConnectionShare>(4);
  o.evict_waiting = true;
  o.request_timeout = 10s;
  Server first(o);
  auto open_waiting = [&](std::vector<std::unique_ptr<RawClient>>& into, int n) {
    for (int i = 0; i < n; ++i) into.push_back(std::make_unique<RawClient>(first.port));
    // Past the tenth of a second a silent connection's place may go to a newcomer.
    std::this_thread::sleep_for(300ms);
  };
  auto closed = [](const std::vector<std::unique_ptr<RawClient>>& clients, std::chrono::milliseconds wait) {
    size_t n = 0;
    for (const auto& c : clients) n += c->read(wait).closed ? 1 : 0;
    return n;
  };
  std::vector<std::unique_ptr<RawClient>> waiting;
  open_waiting(waiting, 4);
  EXPECT_EQ(closed(waiting, 50ms), 0u) << "alone in the share";
  {
    Server second(o);
    EXPECT_TRUE(answered_ok(first.get()));
    // The newcomer took one of the first server's two places: three of its four waiting ones went.
    EXPECT_EQ(closed(waiting, 1s), 3u);
  }
  std::vector<std::unique_ptr<RawClient>> more;
  open_waiting(more, 3);
  EXPECT_EQ(closed(more, 50ms), 0u) << "alone again";
}

// When every place is taken, the waiting connection that has gone longest without a byte gives way,
// whatever it has sent of its request: here a head whose body is late, before a silent connection
// opened after it.
TEST(HttpServerLimits, WhenEveryPlaceIsTakenTheConnectionLongestWithoutAByteGivesWay) {
  HttpServerOptions o;
  o.max_connections = 2;
  o.evict_waiting = true;
  o.request_timeout = 5s;
  Server s(o);
  RawClient headed(s.port);
  headed.send("POST /late HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\n");
  std::this_thread::sleep_for(200ms);
  RawClient silent(s.port);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(answered_ok(s.get()));
  EXPECT_TRUE(headed.read(2s).closed);
  silent.send("GET /kept HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(silent.read(2s).text.find("/kept:"), std::string::npos);
}

// A connection whose bytes came within the last tenth of a second never gives way: with both places
// sending a head a byte at a time, a newcomer waits for its place (it is not refused) until one of them
// stops, and that one goes while the other finishes its request.
TEST(HttpServerLimits, AConnectionWhoseBytesJustCameNeverGivesWay) {
  HttpServerOptions o;
  o.max_connections = 2;
  o.evict_waiting = true;
  o.request_timeout = 10s;
  Server s(o);
  RawClient going_on(s.port), stopping(s.port);
  const std::string head = "GET /dripped HTTP/1.1\r\nHost: h\r\nX-Pad: ";
  going_on.send(head);
  stopping.send(head);
  std::atomic<bool> stop_one{false}, done{false};
  std::thread drip([&] {
    // Bounded: at most 10 s of bytes.
    for (int i = 0; i < 300 && !done; ++i) {
      going_on.send("a");
      if (!stop_one) stopping.send("a");
      std::this_thread::sleep_for(30ms);
    }
  });
  auto newcomer = std::async(std::launch::async, [&] { return s.get(); });
  std::this_thread::sleep_for(500ms);
  // Neither sending connection was ended for the newcomer meanwhile.
  EXPECT_FALSE(going_on.read(10ms).closed);
  EXPECT_FALSE(stopping.read(10ms).closed);
  stop_one = true;
  ASSERT_EQ(newcomer.wait_for(5s), std::future_status::ready) << "the newcomer found no place";
  EXPECT_TRUE(answered_ok(newcomer.get()));
  EXPECT_TRUE(stopping.read(2s).closed);
  done = true;
  drip.join();
  going_on.send("\r\nConnection: close\r\n\r\n");
  EXPECT_NE(going_on.read(2s).text.find("/dripped:"), std::string::npos);
}

// A body must come at the least rate once its head is in: dripped, it loses its slot at the deadline
// the rate set, long before the request's own.
TEST(HttpServerLimits, ADrippedBodyEndsAtTheDeadlineOfTheLeastRate) {
  HttpServerOptions o;
  o.request_timeout = 30s;
  o.min_body_bytes_per_second = 1000;
  o.body_grace = 200ms;
  Server s(o);
  RawClient dripping(s.port);
  dripping.send("POST /slow HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n");
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - start < 10s) {
    dripping.send("x");
    closed = dripping.read(200ms).closed;
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(HttpServerLimits, AStopWithARequestInFlightReturnsAndTheAnswerStillGoes) {
  HttpServerOptions o;
  std::promise<HttpRespond> pending;
  Server s(o, [&](const HttpRequest&, HttpRespond respond) { pending.set_value(std::move(respond)); });
  RawClient waiting(s.port);
  RawClient asking(s.port);
  asking.send(kGet);
  auto respond = pending.get_future().get();
  auto stopped = std::async(std::launch::async, [&] { s.stop->fire(); });
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiting.read().closed);
  respond(HttpReply{HttpResponse::text(200, "late"), std::nullopt});
  const auto r = asking.read();
  EXPECT_TRUE(answered_ok(r.text));
  EXPECT_TRUE(r.closed);
  EXPECT_FALSE(RawClient(s.port).connected);
}

// A stop returns with the port free: a server started at once on the same port binds it (a reload does
// that), time after time.
TEST(HttpServerLimits, AStopReturnsWithThePortFreeForTheNextServer) {
  HttpServerOptions o;
  auto first = start_http_server(o, Server::echo);
  ASSERT_TRUE(first) << first.error().message;
  o.port = first->port;
  std::unique_ptr<HttpShutdown> stop = std::move(first->shutdown);
  for (int round = 0; round < 50; ++round) {
    stop->fire();
    auto next = start_http_server(o, Server::echo);
    ASSERT_TRUE(next) << "round " << round << ": " << next.error().message;
    stop = std::move(next->shutdown);
  }
}

TEST(HttpServerAnswers, RawBytesGoAsTheyAreAndCloseTheConnection) {
  Server s({}, [](const HttpRequest& req, HttpRespond respond) {
    HttpResponse r;
    r.raw = req.path == "/none" ? "" : "HTTP/1.1 204 Fine\r\n\r\n";
    respond(HttpReply{std::move(r), std::nullopt});
  });
  for (const auto& [path, answer] : {std::pair{"/some", "HTTP/1.1 204 Fine\r\n\r\n"}, std::pair{"/none", ""}}) {
    RawClient c(s.port);
    c.send("GET " + std::string(path) + " HTTP/1.1\r\nHost: h\r\n\r\n" + std::string(kGet));
    const auto r = c.read();
    EXPECT_TRUE(r.closed) << path;
    EXPECT_EQ(r.text, answer);
  }
}

std::string chunked_head(bool keep) {
  return std::string("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n") +
         (keep ? "" : "Connection: close\r\n") + "\r\n";
}

// A chunked body as its chunks give it, whatever their boundaries (pieces queued together may go out as
// one chunk), and whether the last chunk came.
struct StreamedBody {
  std::string body;
  bool ended = false;
};
StreamedBody read_chunks(std::string_view t) {
  StreamedBody out;
  for (;;) {
    const size_t eol = t.find("\r\n");
    if (eol == std::string_view::npos) return out;
    const size_t n = std::stoul(std::string(t.substr(0, eol)), nullptr, 16);
    t.remove_prefix(eol + 2);
    if (n == 0) {
      out.ended = t.substr(0, 2) == "\r\n";
      return out;
    }
    if (t.size() < n + 2) return out;
    out.body.append(t.substr(0, n));
    t.remove_prefix(n + 2);
  }
}

TEST(HttpServerAnswers, StreamedAnswersEndWellCutOrWithTheClientGone) {
  std::promise<std::shared_ptr<HttpBodyStream>> opened;
  std::atomic<bool> once{false};
  Server s({}, [&](const HttpRequest& req, HttpRespond respond) {
    if (req.path != "/stream" || once.exchange(true)) return Server::echo(req, std::move(respond));
    auto body = std::make_shared<HttpBodyStream>(1024);
    HttpResponse head;
    head.headers.emplace_back("Content-Type", "text/event-stream");
    head.stream = body;
    respond(HttpReply{std::move(head), std::nullopt});
    opened.set_value(body);
  });
  const auto stream = [&](auto&& produce) {
    once = false;
    opened = {};
    RawClient c(s.port);
    c.send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
    produce(*opened.get_future().get(), c);
    return c.read(1s);
  };
  // Ended well: each chunk as it came, the last chunk, and the connection serves the next request.
  auto well = stream([](HttpBodyStream& body, const RawClient& c) {
    EXPECT_TRUE(body.write("data: 1\n\n"));
    EXPECT_TRUE(body.write("data: 2\n\n"));
    EXPECT_TRUE(body.finish());
    c.send(kGet);
  });
  const std::string head = chunked_head(true);
  const std::string first = well.text.substr(0, well.text.find("HTTP/1.1", 1));
  ASSERT_EQ(first.substr(0, head.size()), head);
  const StreamedBody whole = read_chunks(std::string_view(first).substr(head.size()));
  EXPECT_EQ(whole.body, "data: 1\n\ndata: 2\n\n");
  EXPECT_TRUE(whole.ended);
  EXPECT_NE(well.text.find("/a:"), std::string::npos);
  // Cut: no last chunk, and the connection closes.
  auto cut = stream([](HttpBodyStream& body, const RawClient&) {
    EXPECT_TRUE(body.write("data: 1\n\n"));
    std::this_thread::sleep_for(100ms);
    body.abandon();
    EXPECT_FALSE(body.write("late"));
  });
  EXPECT_TRUE(cut.closed);
  ASSERT_EQ(cut.text.substr(0, head.size()), head);
  const StreamedBody part = read_chunks(std::string_view(cut.text).substr(head.size()));
  EXPECT_EQ(part.body, "data: 1\n\n");
  EXPECT_FALSE(part.ended);
  // The client gone: the producer's writes fail instead of waiting for room.
  once = false;
  opened = {};
  std::shared_ptr<HttpBodyStream> body;
  {
    RawClient c(s.port);
    c.send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
    body = opened.get_future().get();
  }
  const std::string block(512, 'x');
  bool failed = false;
  for (int i = 0; i < 100000 && !failed; ++i) failed = !body->write(block);
  EXPECT_TRUE(failed);
}

TEST(HttpServerListener, ServesASocketTheCallerBound) {
  int port = 0;
  ScopedFd listening(test::listen_on_loopback(port));
  auto started = start_http_server(listening, {}, Server::echo);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(listening.fd, -1);
  EXPECT_EQ(started->port, port);
  RawClient c(static_cast<uint16_t>(port));
  c.send("GET /bound HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(c.read().text.find("/bound:"), std::string::npos);
}

}  // namespace
}  // namespace morvet::net
