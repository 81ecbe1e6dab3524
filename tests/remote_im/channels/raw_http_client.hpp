// A raw TCP client for the webhook receivers' tests: writes a request in the pieces given (each its own
// segment), ends its sending side unless told to hold it open, then reads until the server closes, or
// posts on a kept connection as a pooling client does; and
// the floods of idle connections, heads and churn to run beside it.
#pragma once
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace morvet::test {

inline std::string raw_http_exchange(unsigned short port, const std::vector<std::string>& pieces,
                                     bool hold_open = false,
                                     std::chrono::milliseconds gap = std::chrono::milliseconds(30)) {
  namespace net = boost::asio;
  net::io_context io;
  net::ip::tcp::socket sock(io);
  boost::system::error_code ec;
  sock.connect({net::ip::make_address_v4("127.0.0.1"), port}, ec);
  if (ec) return "connect failed: " + ec.message();
  sock.set_option(net::ip::tcp::no_delay(true), ec);
  for (size_t i = 0; i < pieces.size(); ++i) {
    // The pause makes each piece a segment of its own, as a slow or chunking sender would.
    if (i > 0) std::this_thread::sleep_for(gap);
    net::write(sock, net::buffer(pieces[i]), ec);
  }
  if (!hold_open) sock.shutdown(net::ip::tcp::socket::shutdown_send, ec);
  std::string answer;
  char buf[4096];
  for (;;) {
    const size_t n = sock.read_some(net::buffer(buf), ec);
    answer.append(buf, n);
    if (ec) break;
  }
  return answer;
}

// One answer read by its length from `sock` (what came, if the connection ended first), and whether it
// told the client that the connection closes after it.
struct RawAnswer {
  std::string text;
  bool closes = false;
};
inline RawAnswer read_raw_answer(boost::asio::ip::tcp::socket& sock) {
  namespace net = boost::asio;
  RawAnswer a;
  boost::system::error_code ec;
  char buf[4096];
  size_t head_end = std::string::npos;
  size_t length = 0;
  for (;;) {
    if (head_end == std::string::npos && (head_end = a.text.find("\r\n\r\n")) != std::string::npos) {
      head_end += 4;
      std::string head = a.text.substr(0, head_end);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      a.closes = head.find("\r\nconnection: close\r\n") != std::string::npos;
      const size_t at = head.find("\r\ncontent-length:");
      if (at != std::string::npos) length = std::stoul(head.substr(at + 17));
    }
    if (head_end != std::string::npos && a.text.size() >= head_end + length) return a;
    const size_t n = sock.read_some(net::buffer(buf), ec);
    a.text.append(buf, n);
    if (ec) return a;
  }
}

// Posts `requests` one after another, `pause` apart, on one kept connection, as a client pooling its
// connections (a reverse proxy's upstream) does: each answer read by its length, and a new connection
// opened only after an answer that said the connection closes. What each post got.
inline std::vector<std::string> raw_http_kept_posts(unsigned short port, const std::vector<std::string>& requests,
                                                    std::chrono::milliseconds pause) {
  namespace net = boost::asio;
  net::io_context io;
  std::unique_ptr<net::ip::tcp::socket> sock;
  std::vector<std::string> answers;
  for (size_t i = 0; i < requests.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(pause);
    boost::system::error_code ec;
    if (!sock) {
      sock = std::make_unique<net::ip::tcp::socket>(io);
      sock->connect({net::ip::make_address_v4("127.0.0.1"), port}, ec);
      if (ec) {
        answers.push_back("connect failed: " + ec.message());
        sock.reset();
        continue;
      }
    }
    net::write(*sock, net::buffer(requests[i]), ec);
    const RawAnswer a = read_raw_answer(*sock);
    answers.push_back(a.text);
    if (a.closes) sock.reset();
  }
  return answers;
}

// Opens a new connection every 2 ms and leaves it silent (keeping the last 64 open), as a peer taking
// a receiver's slots would, until destroyed.
class IdleFlood {
 public:
  explicit IdleFlood(unsigned short port) : thread_([this, port] { run(port); }) {}
  ~IdleFlood() {
    stop_ = true;
    thread_.join();
  }
  int opened() const { return opened_; }

 private:
  void run(unsigned short port) {
    namespace net = boost::asio;
    net::io_context io;
    std::deque<net::ip::tcp::socket> open;
    while (!stop_) {
      boost::system::error_code ec;
      open.emplace_back(io);
      open.back().connect({net::ip::make_address_v4("127.0.0.1"), port}, ec);
      if (!ec) ++opened_;
      if (open.size() > 64) open.pop_front();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0};
  std::thread thread_;
};

// Holds `connections` connections that each send a whole head declaring a 60,000-byte body and then
// no body (or, dripping, one byte of it every half second), each renewed every 9 s and opened again at
// once when the receiver closes it, as a peer keeping a receiver's headed slots would, until destroyed.
class HeadFlood {
 public:
  HeadFlood(unsigned short port, std::string target, int connections, bool drip)
      : thread_([this, port, target = std::move(target), connections, drip] { run(port, target, connections, drip); }) {
  }
  ~HeadFlood() {
    stop_ = true;
    thread_.join();
  }
  int opened() const { return opened_; }

 private:
  struct Lane {
    std::unique_ptr<boost::asio::ip::tcp::socket> sock;
    std::chrono::steady_clock::time_point opened_at, dripped_at;
  };
  void open(boost::asio::io_context& io, Lane& lane, unsigned short port, const std::string& target) {
    namespace net = boost::asio;
    lane.sock = std::make_unique<net::ip::tcp::socket>(io);
    boost::system::error_code ec;
    lane.sock->connect({net::ip::make_address_v4("127.0.0.1"), port}, ec);
    if (ec) return;
    ++opened_;
    const std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 60000\r\n\r\n";
    net::write(*lane.sock, net::buffer(head), ec);
    lane.sock->non_blocking(true, ec);
    lane.opened_at = lane.dripped_at = std::chrono::steady_clock::now();
  }
  void run(unsigned short port, const std::string& target, int connections, bool drip) {
    using namespace std::chrono_literals;
    boost::asio::io_context io;
    std::vector<Lane> lanes(static_cast<size_t>(connections));
    for (auto& l : lanes) open(io, l, port, target);
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      for (auto& l : lanes) {
        boost::system::error_code ec;
        char c;
        l.sock->read_some(boost::asio::buffer(&c, 1), ec);
        const bool closed = ec && ec != boost::asio::error::would_block;
        if (closed || now - l.opened_at > 9s) {
          open(io, l, port, target);
          continue;
        }
        if (drip && now - l.dripped_at > 500ms) {
          boost::asio::write(*l.sock, boost::asio::buffer("x", 1), ec);
          l.dripped_at = now;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0};
  std::thread thread_;
};

// Opens `per_second` connections a second that each send the first 52 bytes of a head and no more
// (keeping the last 64 open), as a peer holding a receiver's slots with half-sent heads would, until
// destroyed.
class PartHeadFlood {
 public:
  PartHeadFlood(unsigned short port, std::string target, int per_second)
      : thread_([this, port, target = std::move(target), per_second] { run(port, target, per_second); }) {}
  ~PartHeadFlood() {
    stop_ = true;
    thread_.join();
  }
  int opened() const { return opened_; }

 private:
  void run(unsigned short port, const std::string& target, int per_second) {
    namespace net = boost::asio;
    const std::string part =
        ("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 60000\r\n").substr(0, 52);
    net::io_context io;
    std::deque<net::ip::tcp::socket> open;
    const auto pause = std::chrono::microseconds(1000000 / per_second);
    while (!stop_) {
      boost::system::error_code ec;
      open.emplace_back(io);
      open.back().connect({net::ip::make_address_v4("127.0.0.1"), port}, ec);
      if (!ec) {
        ++opened_;
        net::write(open.back(), net::buffer(part), ec);
      }
      if (open.size() > 64) open.pop_front();
      std::this_thread::sleep_for(pause);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0};
  std::thread thread_;
};

// `threads` threads that each open a bare connection and close it at once, again and again, as a peer
// churning a receiver's slots would (every caller looks alike behind a tunnel), until destroyed.
class ChurnFlood {
 public:
  ChurnFlood(unsigned short port, int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this, port] { run(port); });
  }
  ~ChurnFlood() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  int opened() const { return opened_; }

 private:
  void run(unsigned short port) {
    namespace net = boost::asio;
    net::io_context io;
    while (!stop_) {
      net::ip::tcp::socket sock(io);
      boost::system::error_code ec;
      sock.connect({net::ip::make_address_v4("127.0.0.1"), port}, ec);
      if (!ec) ++opened_;
      sock.close(ec);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0};
  std::vector<std::thread> threads_;
};

// The thread of a flood, started by the flood and ended before it goes: it runs until `stop_` is set,
// counting the connections it opened.
class FloodThread {
 public:
  int opened() const { return opened_; }

 protected:
  void start(std::function<void()> run) { thread_ = std::thread(std::move(run)); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0};

 private:
  std::thread thread_;
};

// Opens `per_second` connections a second, each sending `first` (a whole head declaring a body, or
// part of one), then, when `drip` is set, a byte of its body every `drip`, and closing it `hold` after it
// opened (or when the receiver closes it), until destroyed or `max_opened` were opened.
class HeldFlood : public FloodThread {
 public:
  struct Shape {
    std::string first;
    int per_second = 200;
    std::chrono::milliseconds hold{900};
    std::optional<std::chrono::milliseconds> drip;
    int max_opened = 20000;
  };
  HeldFlood(unsigned short port, Shape shape) {
    start([this, port, shape = std::move(shape)] { run(port, shape); });
  }
  ~HeldFlood() { finish(); }

 private:
  struct Lane {
    std::unique_ptr<boost::asio::ip::tcp::socket> sock;
    std::chrono::steady_clock::time_point opened_at, dripped_at;
  };
  void run(unsigned short port, const Shape& shape) {
    namespace net = boost::asio;
    using clock = std::chrono::steady_clock;
    net::io_context io;
    std::deque<Lane> open;
    const auto began = clock::now();
    while (!stop_) {
      const auto now = clock::now();
      const auto due =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - began).count() * shape.per_second / 1000;
      while (opened_ < due && opened_ < shape.max_opened) {
        Lane l;
        l.sock = std::make_unique<net::ip::tcp::socket>(io);
        boost::system::error_code ec;
        l.sock->connect({net::ip::make_address_v4("127.0.0.1"), port}, ec);
        ++opened_;
        if (ec) continue;
        net::write(*l.sock, net::buffer(shape.first), ec);
        l.sock->non_blocking(true, ec);
        l.opened_at = l.dripped_at = now;
        open.push_back(std::move(l));
      }
      while (!open.empty() && now - open.front().opened_at >= shape.hold) open.pop_front();
      if (shape.drip) {
        for (auto& l : open) {
          if (now - l.dripped_at < *shape.drip) continue;
          boost::system::error_code ec;
          l.sock->write_some(net::buffer("x", 1), ec);
          l.dripped_at = now;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
};

// Opens `total` silent connections as fast as it can, from the loopback addresses 127.0.0.1 to
// 127.0.0.`addresses` in turn, keeping the last `keep` open, as many callers flooding a receiver at once
// would, until destroyed or done.
class AddressFlood : public FloodThread {
 public:
  AddressFlood(unsigned short port, int addresses, int total, int keep) {
    start([this, port, addresses, total, keep] { run(port, addresses, total, keep); });
  }
  ~AddressFlood() { finish(); }
  bool done() const { return done_; }

 private:
  void run(unsigned short port, int addresses, int total, int keep) {
    namespace net = boost::asio;
    net::io_context io;
    std::deque<net::ip::tcp::socket> open;
    for (int i = 0; i < total && !stop_; ++i) {
      boost::system::error_code ec;
      net::ip::tcp::socket sock(io);
      sock.open(net::ip::tcp::v4(), ec);
      const auto from = net::ip::make_address_v4(0x7F000001u + static_cast<unsigned>(i % addresses));
      if (!ec) sock.bind({from, 0}, ec);
      if (!ec) sock.connect({net::ip::make_address_v4("127.0.0.1"), port}, ec);
      if (!ec) ++opened_;
      open.push_back(std::move(sock));
      if (static_cast<int>(open.size()) > keep) open.pop_front();
    }
    done_ = true;
    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::atomic<bool> done_{false};
};

// Waits until `flood` has opened more than `n` connections, however slowly a loaded machine runs it; false
// when it has not within `bound`, a flood that never got going, which a test must not take as run.
template <class Flood>
bool opened_more_than(const Flood& flood, int n, std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (flood.opened() <= n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Sends each request's head, then its body `gap` later, `lanes` calls at a time; how many got `answer`.
// With `silent_start`, each connection first stays silent that long and then sends its whole call.
inline size_t signed_calls_answered(unsigned short port, const std::vector<std::string>& requests,
                                    std::string_view answer, std::chrono::milliseconds gap, size_t lanes = 3,
                                    std::optional<std::chrono::milliseconds> silent_start = std::nullopt) {
  std::atomic<size_t> answered{0};
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (size_t l = 0; l < lanes; ++l) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < requests.size(); i = next++) {
        const std::string& r = requests[i];
        const size_t cut = r.find("\r\n\r\n") + 4;
        const bool ok = silent_start ? raw_http_exchange(port, {"", r}, false, *silent_start) == answer
                                     : raw_http_exchange(port, {r.substr(0, cut), r.substr(cut)}, false, gap) == answer;
        if (ok) ++answered;
      }
    });
  }
  for (auto& w : workers) w.join();
  return answered;
}

// Whether `request` got `answer` within `attempts` posts, as a platform that posts a call again when it
// got no answer does (WeCom posts a call and then tries it three times more): a flood may take a fresh
// connection's slot before its head is read on a busy machine.
inline bool answered_within(unsigned short port, const std::string& request, std::string_view answer,
                            int attempts = 4) {
  for (int i = 0; i < attempts; ++i) {
    if (raw_http_exchange(port, {request}) == answer) return true;
  }
  return false;
}

// A request with a Content-Length header; `headers` are complete lines without their CR LF.
inline std::string raw_http_request(const std::string& method, const std::string& target,
                                    const std::vector<std::string>& headers, const std::string& body) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

}  // namespace morvet::test
