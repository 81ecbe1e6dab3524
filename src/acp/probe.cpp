// The connection probes: time a TCP connect to an agent server, or make one initialize exchange with it.
#include "acp/probe.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "acp/transport.hpp"
#include "core/errno_text.hpp"
#include "core/json_path.hpp"
#include "core/json_strict.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

Json probe_result(bool ok, std::optional<int64_t> latency, std::optional<std::string> error) {
  Json j = Json::object();
  j["ok"] = ok;
  j["latencyMs"] = json_or_null(latency);
  j["error"] = json_or_null(error);
  return j;
}

// Success is derived from the absence of an error, so a version or model that is null does not by
// itself make the test fail.
Json test_result(std::optional<std::string> version, std::optional<std::string> model, std::optional<std::string> error) {
  Json j = Json::object();
  j["ok"] = !error.has_value();
  j["agentVersion"] = json_or_null(version);
  j["model"] = json_or_null(model);
  j["error"] = json_or_null(error);
  return j;
}

// Whole seconds, rounded down and never negative: 2000 ms gives "2s", 1500 ms gives "1s" and 500
// ms gives "0s".
std::string limit_text(std::chrono::milliseconds limit) {
  return fmt::format("{}s", limit.count() / 1000 > 0 ? limit.count() / 1000 : 0);
}

}  // namespace

Result<Json> acp_server_probe(std::string_view addr, std::chrono::milliseconds connect_limit) {
  // Only a blank address fails the call itself; a malformed address or a failed connect comes back
  // as a normal result with ok false.
  if (trim_unicode(addr).empty()) return fail("empty address");
  auto parsed = parse_acp_server_addr(addr);
  if (!parsed) return probe_result(false, std::nullopt, parsed.error());
  // The clock starts after the address is parsed, so the latency covers the connect step alone,
  // cut to whole milliseconds: 0.7 ms is reported as 0.
  const auto start = std::chrono::steady_clock::now();
  bool timed_out = false;
  auto fd = connect_tcp_within(format_connect_target(*parsed), connect_limit, timed_out);
  auto elapsed = std::chrono::steady_clock::now() - start;
  const int64_t ms = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  if (fd) {
    ::close(*fd);
    return probe_result(true, ms, std::nullopt);
  }
  // A timeout carries a null latency, as the elapsed time would only echo the limit; a connect
  // that fails sooner keeps its measured time.
  if (timed_out) return probe_result(false, std::nullopt, fmt::format("connect timed out ({})", limit_text(connect_limit)));
  return probe_result(false, ms, fmt::format("connect failed: {}", fd.error()));
}

Result<Json> acp_test_connection(std::string_view addr, std::chrono::milliseconds connect_limit,
                                 std::chrono::milliseconds reply_limit) {
  if (trim_unicode(addr).empty()) return fail("empty address");
  auto parsed = parse_acp_server_addr(addr);
  if (!parsed) return test_result(std::nullopt, std::nullopt, parsed.error());
  bool timed_out = false;
  auto fd = connect_tcp_within(format_connect_target(*parsed), connect_limit, timed_out);
  if (!fd) {
    return test_result(std::nullopt, std::nullopt,
                       timed_out ? fmt::format("connect timed out ({})", limit_text(connect_limit))
                                 : fmt::format("connect failed: {}", fd.error()));
  }
  // From here on the destructor closes the socket on every return, so no path below may close it
  // by hand.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*fd};
  // Sends the short line at once instead of letting the system delay it to merge small writes. The
  // result is ignored because the exchange works without the option.
  int one = 1;
  (void)::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string line(kAcpProbeLine);
  line.push_back('\n');
  size_t off = 0;
  // One send may take only part of the line, so the loop resumes at off until all of it is
  // written. MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
  // could end the process.
  while (off < line.size()) {
    ssize_t w = ::send(*fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return test_result(std::nullopt, std::nullopt, fmt::format("write failed: {}", errno_text(errno)));
    off += static_cast<size_t>(w);
  }
  // The reply limit starts once the line is written, apart from the connect limit. The deadline is
  // fixed, so interrupted calls and partial reads don't extend it: with 20 s allowed and bytes
  // arriving at 15 s, 5 s remain.
  const auto deadline = std::chrono::steady_clock::now() + reply_limit;
  std::string got;
  char buf[8192];
  for (;;) {
    // Looked at before the deadline, so a full line already received counts even if time has just
    // run out.
    if (got.find('\n') != std::string::npos) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return test_result(std::nullopt, std::nullopt,
                         fmt::format("connected, but no ACP response within {}", limit_text(reply_limit)));
    }
    pollfd p{*fd, POLLIN, 0};
    int pr = ::poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    // A poll that timed out goes round again, and the deadline check above then gives the answer.
    if (pr <= 0) continue;
    ssize_t n = ::recv(*fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return test_result(std::nullopt, std::nullopt, fmt::format("read failed: {}", errno_text(errno)));
    // At the end of the stream, bytes without a line feed are still tried as the reply; only a
    // stream that sent nothing is reported as closed early.
    if (n == 0) {
      if (got.empty()) {
        return test_result(std::nullopt, std::nullopt, "server closed the connection (EOF) before responding");
      }
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  std::string_view first = got;
  // Only the first line is parsed, since one read may bring more than that. Text that is not JSON,
  // an error reply and a result that is no object all end in the same message below.
  if (size_t lf = first.find('\n'); lf != std::string_view::npos) first = first.substr(0, lf + 1);
  Json reply = parse_json_or_discarded(trim_unicode(first));
  const Json* result = reply.is_discarded() ? nullptr : json_member(reply, "result");
  if (!result || !result->is_object()) {
    return test_result(std::nullopt, std::nullopt, "connected, but no ACP initialize result in response");
  }
  return test_result(json_opt_text(json_at(*result, "/_meta/agentVersion")),
                     json_opt_text(json_at(*result, "/_meta/modelState/currentModelId")), std::nullopt);
}

}  // namespace morvet
