// The agent connection record and its transport: fields, line writes, requests, kill, attach.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fmt/format.h>

#include "acp/client.hpp"
#include "acp/client_impl.hpp"
#include "acp/pending_requests.hpp"
#include "acp/reader.hpp"
#include "acp/translate.hpp"
#include "core/json_members.hpp"
#include "core/logging.hpp"
#include "core/text_util.hpp"

namespace morvet {

using Steady = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------------
// Record

AcpClient::Impl::~Impl() { close_writer_locked(); }

// Takes stdin_mu itself, so a thread that already holds it would deadlock here; such a caller uses
// close_writer_locked.
void AcpClient::Impl::close_writer() {
  std::lock_guard<std::timed_mutex> g(stdin_mu);
  close_writer_locked();
}

// The caller holds stdin_mu or, as in the destructor, is the last user of the record. Setting
// write_fd to -1 makes a second call do nothing and makes write_line answer "stdin closed";
// without it a descriptor number since reused elsewhere could be closed.
void AcpClient::Impl::close_writer_locked() {
  if (write_fd >= 0) {
    // Ends the peer's input even while another descriptor for the same socket is open, which close
    // alone would not do.
    if (write_is_socket) ::shutdown(write_fd, SHUT_WR);
    ::close(write_fd);
    write_fd = -1;
  }
}

// Unlike close_writer, gives up when a writer keeps stdin_mu longer than `patience`: the input
// then stays open, and the caller is not told.
void AcpClient::close_input(std::chrono::milliseconds patience) {
  std::unique_lock<std::timed_mutex> g(impl_->stdin_mu, std::defer_lock);
  if (g.try_lock_for(patience)) impl_->close_writer_locked();
}

AcpClient::AcpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here rather than in the header because unique_ptr can delete Impl only where its type
// is complete.
AcpClient::~AcpClient() = default;

const std::string& AcpClient::program() const { return impl_->program; }
const std::string& AcpClient::cwd() const { return impl_->cwd; }
bool AcpClient::alive() const { return impl_->alive.load(); }
bool AcpClient::no_mcp_servers() const { return impl_->no_mcp_servers; }
bool AcpClient::soft_auth() const { return impl_->soft_auth; }
const AcpTuning& AcpClient::tuning() const { return impl_->tuning; }

// False once kill_agent_process has taken the child. That method holds child_mu through its wait
// for the exit, so this call and child_pid can block that long.
bool AcpClient::has_child() const {
  std::lock_guard<std::mutex> g(impl_->child_mu);
  return impl_->child != nullptr;
}

std::optional<int> AcpClient::child_pid() const {
  std::lock_guard<std::mutex> g(impl_->child_mu);
  if (!impl_->child) return std::nullopt;
  return impl_->child->pid();
}

std::optional<std::string> AcpClient::agent_session_id() const {
  std::lock_guard<std::mutex> g(impl_->session_mu);
  return impl_->agent_session_id;
}

std::optional<std::string> AcpClient::sandbox_profile() const {
  std::lock_guard<std::mutex> g(impl_->sandbox_mu);
  return impl_->sandbox_profile;
}

// Relaxed order is enough, as the stamp guards no other data. The number is a count of
// steady-clock ticks, so touch_activity has to store the same clock and unit.
std::optional<Steady::time_point> AcpClient::last_activity() const {
  const int64_t at = impl_->last_activity.load(std::memory_order_relaxed);
  if (at == Impl::kNoActivity) return std::nullopt;
  return Steady::time_point(Steady::duration(at));
}

void AcpClient::touch_activity() {
  impl_->last_activity.store(Steady::now().time_since_epoch().count(), std::memory_order_relaxed);
}

std::vector<std::string> AcpClient::stderr_tail() const {
  std::lock_guard<std::mutex> g(impl_->stderr_mu);
  return {impl_->stderr_tail.begin(), impl_->stderr_tail.end()};
}

size_t AcpClient::pending_count() const {
  std::lock_guard<std::mutex> g(impl_->pending_mu);
  return impl_->pending.size();
}

std::string AcpClient::with_stderr_tail(std::string_view message) const {
  return with_stderr_lines(message, stderr_tail());
}

// ---------------------------------------------------------------------------------------------------
// Transport

namespace {

enum class WriteOutcome { Ok, Failed, TimedOut };

// Writes the whole buffer or says why not; after Failed or TimedOut a part of it may already be
// sent. The deadline works only on a non-blocking descriptor, which attach sets up: a blocking one
// would wait inside the write and never reach the poll.
WriteOutcome write_all(int fd, bool socket, std::string_view buf, Steady::time_point deadline, std::string& err) {
  size_t off = 0;
  while (off < buf.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error for sockets; write has no such flag, so
    // pipes rely on attach ignoring SIGPIPE.
    ssize_t w = socket ? ::send(fd, buf.data() + off, buf.size() - off, MSG_NOSIGNAL)
                       : ::write(fd, buf.data() + off, buf.size() - off);
    if (w > 0) {
      off += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
      if (left <= 0) return WriteOutcome::TimedOut;
      pollfd p{fd, POLLOUT, 0};
      // The cast above drops fractions, so one millisecond is added: with 1.7 ms left, `left` is 1
      // and the poll lasts up to 2 ms instead of ending before the deadline.
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left + 1, INT32_MAX)));
      if (r < 0 && errno != EINTR) {
        err = std::strerror(errno);
        return WriteOutcome::Failed;
      }
      continue;
    }
    err = w == 0 ? "write returned zero bytes" : std::strerror(errno);
    return WriteOutcome::Failed;
  }
  return WriteOutcome::Ok;
}

}  // namespace

// One deadline covers both the wait for stdin_mu and the write, so a caller queued behind a stuck
// writer gives up as well. A timeout ends the whole connection, since a line may be half written;
// a plain write error is only returned.
Status AcpClient::write_line(const Json& message) {
  std::string buf = wire_json(message);
  buf.push_back('\n');
  const auto deadline = Steady::now() + impl_->secs(kAcpWriteLimitSecs);
  // Stays TimedOut when the lock is not won in time, so that case takes the same path as a slow
  // write.
  WriteOutcome outcome = WriteOutcome::TimedOut;
  std::string err;
  {
    std::unique_lock<std::timed_mutex> lk(impl_->stdin_mu, std::defer_lock);
    if (lk.try_lock_until(deadline)) {
      if (impl_->write_fd < 0) return fail("stdin closed");
      outcome = write_all(impl_->write_fd, impl_->write_is_socket, buf, deadline, err);
    }
  }
  if (outcome == WriteOutcome::Ok) return {};
  if (outcome == WriteOutcome::Failed) return fail(err);
  // Cleared before the pending requests are failed, so that new calls to send_request are refused
  // from here on.
  impl_->alive.store(false);
  const std::string m = fmt::format("stdin write timeout after {}s (agent may be wedged)", kAcpWriteLimitSecs);
  const std::string f = with_stderr_tail(m);
  log::error(kAcpLogTarget, "{}", f);
  fail_all_pending(f);
  impl_->events.send(std::nullopt, AcpEvent{AcpEvent::AgentExited{}});
  // Runs after the block above has released stdin_mu, because close_writer locks it again.
  kill_agent_process();
  return fail(m);
}

// Registers the request, then writes it. On success the caller waits on `slot` and must withdraw
// the id if it stops waiting; on failure the entry is already gone.
Result<uint64_t> AcpClient::send_request(const std::string& method, Json params, std::optional<std::string> session,
                                         std::shared_ptr<ReplySlot> slot,
                                         const std::function<void(uint64_t)>& on_sent) {
  if (!impl_->alive.load()) {
    return fail(fmt::format("agent stdout closed before {}; {}", method, with_stderr_tail("process dead")));
  }
  const uint64_t id = impl_->next_request_id.fetch_add(1);
  {
    std::lock_guard<std::mutex> g(impl_->pending_mu);
    // Registered before the write, since the agent may answer before write_line returns and the
    // reply needs an entry to land in.
    insert_pending_request(impl_->pending, id, PendingRequest{method, std::move(session), ReplySender(slot)});
  }
  // Runs before the line is written and outside pending_mu, so the caller knows the id before a
  // reply can come. It has also run when the write then fails.
  if (on_sent) on_sent(id);
  JsonRpcMessage msg = JsonRpcMessage::request(id, method, std::move(params));
  log::info(kAcpLogTarget, "acp → {} id={}", method, id);
  if (auto w = write_line(msg.value); !w) {
    std::lock_guard<std::mutex> g(impl_->pending_mu);
    // After a write timeout fail_all_pending has already emptied the map, and there is nothing
    // left to remove.
    remove_pending_request(impl_->pending, id);
    return fail(fmt::format("write {} failed: {}", method, w.error()));
  }
  return id;
}

bool AcpClient::withdraw_request(uint64_t id, ReplySlot& slot, Result<Json>& out) {
  {
    std::lock_guard<std::mutex> g(impl_->pending_mu);
    remove_pending_request(impl_->pending, id);
  }
  // A reply that raced the removal still wins.
  return slot.wait_until(Steady::now(), out) == ReplySlot::Outcome::Value;
}

std::string AcpClient::logged_wait_failure(std::string message) const {
  log::error(kAcpLogTarget, "{}", with_stderr_tail(message));
  return message;
}

// classify_agent_error looks for "rpc channel closed", so rewording this text can change the error
// code the user sees.
std::string AcpClient::channel_closed_failure(const std::string& method, uint64_t id) const {
  return logged_wait_failure(fmt::format("rpc channel closed while waiting for {} (id={})", method, id));
}

Result<Json> AcpClient::request(const std::string& method, const Json& params, uint64_t limit_secs) {
  auto slot = std::make_shared<ReplySlot>();
  auto sent = send_request(method, params, std::nullopt, slot, {});
  if (!sent) return fail(sent.error());
  const uint64_t id = *sent;
  Result<Json> out = Json();
  switch (slot->wait_until(Steady::now() + impl_->secs(limit_secs), out)) {
    case ReplySlot::Outcome::Value: log_acp_reply(method, id, out); return out;
    case ReplySlot::Outcome::Closed: return fail(channel_closed_failure(method, id));
    case ReplySlot::Outcome::TimedOut: break;
  }
  // The entry is removed before the timeout is reported, so an abandoned request does not stay in
  // the map; if the reply came in meanwhile, it is returned instead.
  if (withdraw_request(id, *slot, out)) return out;
  return fail(logged_wait_failure(fmt::format("rpc timeout on {} (id={}) after {}s", method, id, limit_secs)));
}

// Swaps the map out under the lock and completes the replies after releasing it, so waking the
// waiters does not hold up other users of pending_mu.
void AcpClient::fail_all_pending(const std::string& text) {
  PendingRequestMap taken;
  {
    std::lock_guard<std::mutex> g(impl_->pending_mu);
    taken.swap(impl_->pending);
  }
  for (auto& [id, p] : taken) p.reply.complete(fail(text));
}

void AcpClient::fail_pending_prompts(const std::string& text) {
  std::lock_guard<std::mutex> g(impl_->pending_mu);
  // Ids are gathered first, because removing entries inside the loop over the map would invalidate
  // its iterator.
  std::vector<uint64_t> ids;
  for (const auto& [id, p] : impl_->pending) {
    if (p.method == "session/prompt") ids.push_back(id);
  }
  for (uint64_t id : ids) {
    if (auto p = remove_pending_request(impl_->pending, id)) p->reply.complete(fail(text));
  }
}

// Can be called again: the first call moves the child out, and later ones find null and only close
// the input. The child is killed before close_writer waits for stdin_mu, so a writer holding that
// lock does not delay the kill.
void AcpClient::kill_agent_process() {
  {
    std::lock_guard<std::mutex> g(impl_->child_mu);
    std::unique_ptr<AcpChild> child = std::move(impl_->child);
    if (child) child->kill_and_wait();
  }
  impl_->close_writer();
}

// ---------------------------------------------------------------------------------------------------
// Building a connection over given streams

SpawnedAgent AcpClient::attach(AcpStreams streams, AcpAttachOptions options) {
  ::signal(SIGPIPE, SIG_IGN);
  auto queue = std::make_shared<AcpEventReceiver::Queue>();
  // Has to precede the construction of Impl: the event sender copies this flag into a constant
  // when it is built.
  queue->join_chunks = options.tuning.join_queued_chunks;
  auto impl = std::make_unique<Impl>(std::move(options.program), std::move(options.cwd), queue, options.tuning);
  impl->no_mcp_servers = options.no_mcp_servers;
  impl->soft_auth = options.soft_auth;
  impl->sandbox_profile = std::move(options.sandbox_profile);
  impl->write_fd = streams.write_fd;
  impl->write_is_socket = streams.socket;
  if (streams.write_fd >= 0) {
    int fl = ::fcntl(streams.write_fd, F_GETFL);
    // Needed for the write limit: only a non-blocking descriptor reports EAGAIN, which leads
    // write_all to its deadline check.
    if (fl >= 0) ::fcntl(streams.write_fd, F_SETFL, fl | O_NONBLOCK);
  }
  impl->child = std::move(streams.child);
  auto client = std::make_shared<AcpClient>(std::move(impl));
  // Each reader watches the agent's end on a descriptor of its own.
  const int stderr_end_fd =
      streams.end_fd >= 0 && streams.stderr_fd >= 0 ? ::fcntl(streams.end_fd, F_DUPFD_CLOEXEC, 0) : -1;
  // end_fd goes to the output reader, or is closed here when there is none. The stderr capture has
  // its own duplicate, made before the reader starts.
  if (streams.read_fd >= 0) {
    acp_start_reader(client, streams.read_fd, streams.end_fd);
  } else if (streams.end_fd >= 0) {
    ::close(streams.end_fd);
  }
  if (streams.stderr_fd >= 0) acp_start_stderr_capture(client, streams.stderr_fd, stderr_end_fd);
  // The threads may already have sent events; they wait in the queue, which was created first and
  // which the receiver now takes over.
  return SpawnedAgent{std::move(client), AcpEventReceiver(std::move(queue))};
}

}  // namespace morvet
