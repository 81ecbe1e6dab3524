// The agent connection record and its operations: writes under the line limit, requests and their
// replies, the handshake, sessions, turns, answers to the agent, and the process kill.
#include "acp/client.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>

#include "acp/client_impl.hpp"
#include "acp/json_lookup.hpp"
#include "acp/translate.hpp"
#include "providers/model_catalog.hpp"
#include "core/logging.hpp"
#include "core/text_util.hpp"

namespace morvet {

using Steady = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------------
// Services of other modules

namespace {

std::mutex& services_mu() {
  static std::mutex m;
  return m;
}

AcpServices& services_slot() {
  static AcpServices s;
  return s;
}

}  // namespace

void set_acp_services(AcpServices services) {
  std::lock_guard<std::mutex> g(services_mu());
  services_slot() = std::move(services);
}

AcpServices acp_services() {
  std::lock_guard<std::mutex> g(services_mu());
  return services_slot();
}

// ---------------------------------------------------------------------------------------------------
// Event channel

namespace {

void log_acp_reply(const std::string& method, uint64_t id, const Result<Json>& out) {
  if (out) {
    log::info(kAcpLogTarget, "acp ← {} id={} ok", method, id);
  } else {
    log::warn(kAcpLogTarget, "acp ← {} id={} error: {}", method, id, out.error());
  }
}

// A drained queue gives back a buffer grown beyond this many items (a backlog), keeping the usual one.
constexpr size_t kAcpQueueKeptCapacity = 16384;

AcpEventItem pop_front(AcpEventReceiver::Queue& q) {
  AcpEventItem it = std::move(q.items[q.head++]);
  ++q.taken;
  q.queued_text -= std::min(q.queued_text, AcpEventReceiver::Queue::text_bytes(it));
  if (q.empty()) {
    q.items.clear();
    q.head = 0;
    if (q.items.capacity() > kAcpQueueKeptCapacity) std::vector<AcpEventItem>().swap(q.items);
  }
  q.taken_some();
  return it;
}

// Waits until an item is queued, the queue is closed or `until` passes, running the fences that fall
// due meanwhile (the receiver is done with what it took before this call). `g` holds the queue's lock.
template <class Until>
void wait_running_fences(AcpEventReceiver::Queue& q, std::unique_lock<std::mutex>& g, const Until& until) {
  for (;;) {
    auto due = q.take_due_fences();
    if (!due.empty()) {
      g.unlock();
      for (auto& f : due) f();
      g.lock();
      continue;
    }
    if (!q.empty() || q.closed) return;
    q.waiting = true;
    const bool more = until(g);
    q.waiting = false;
    if (!more) {
      for (auto& f : q.take_due_fences()) {
        g.unlock();
        f();
        g.lock();
      }
      return;
    }
  }
}

}  // namespace

std::optional<AcpEventItem> AcpEventReceiver::recv() {
  if (!q_) return std::nullopt;
  std::unique_lock<std::mutex> g(q_->mu);
  wait_running_fences(*q_, g, [&](std::unique_lock<std::mutex>& l) {
    q_->cv.wait(l);
    return true;
  });
  if (q_->empty()) return std::nullopt;
  return pop_front(*q_);
}

std::optional<AcpEventItem> AcpEventReceiver::recv_for(std::chrono::milliseconds timeout) {
  if (!q_) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> g(q_->mu);
  wait_running_fences(*q_, g, [&](std::unique_lock<std::mutex>& l) {
    return q_->cv.wait_until(l, deadline) == std::cv_status::no_timeout;
  });
  if (q_->empty()) return std::nullopt;
  return pop_front(*q_);
}

std::optional<AcpEventItem> AcpEventReceiver::try_recv() { return recv_for(std::chrono::milliseconds(0)); }

size_t AcpEventReceiver::recv_batch(std::vector<AcpEventItem>& out, std::chrono::milliseconds timeout) {
  if (!q_) return 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> g(q_->mu);
  wait_running_fences(*q_, g, [&](std::unique_lock<std::mutex>& l) {
    return q_->cv.wait_until(l, deadline) == std::cv_status::no_timeout;
  });
  const size_t n = q_->items.size() - q_->head;
  if (out.empty() && q_->head == 0) {
    out.swap(q_->items);  // the queue keeps the caller's emptied buffer for the next items
  } else {
    out.insert(out.end(), std::make_move_iterator(q_->items.begin() + static_cast<std::ptrdiff_t>(q_->head)),
               std::make_move_iterator(q_->items.end()));
  }
  q_->items.clear();
  q_->head = 0;
  q_->queued_text = 0;
  q_->taken += n;
  q_->taken_some();
  return n;
}

namespace {

// About what an applied item still holds: its own size and the texts the reader filled.
size_t held_bytes(const AcpEventItem& item) {
  size_t n = sizeof(AcpEventItem) + (item.session_id ? item.session_id->capacity() : 0);
  if (const auto* c = item.event.get<AcpEvent::MessageChunk>()) {
    n += c->text.capacity() + (c->message_id ? c->message_id->capacity() : 0);
  } else if (const auto* t = item.event.get<AcpEvent::ToolCall>()) {
    n += t->tool_call_id.capacity() + t->title.capacity() + t->kind.capacity() + t->status.capacity() +
         t->update.text_bytes();
  } else if (const auto* p = item.event.get<AcpEvent::Plan>()) {
    n += (p->plan ? p->plan->capacity() : 0) + p->entries.text_bytes();
  }
  return n;
}

}  // namespace

void AcpEventReceiver::give_back(std::vector<AcpEventItem>& applied) {
  size_t bytes = 0;
  for (const auto& item : applied) {
    bytes += held_bytes(item);
    if (bytes > Queue::kSpentBytes) break;
  }
  if (q_ && !applied.empty() && bytes <= Queue::kSpentBytes) {
    std::lock_guard<std::mutex> g(q_->mu);
    if (!q_->closed && q_->spent.empty()) q_->spent.swap(applied);
  }
  applied.clear();
}

bool AcpEventReceiver::closed() const {
  if (!q_) return true;
  std::lock_guard<std::mutex> g(q_->mu);
  return q_->closed && q_->items.empty();
}

// ---------------------------------------------------------------------------------------------------
// Pending requests

void insert_pending_request(PendingRequestMap& map, uint64_t id, PendingRequest request) {
  auto it = map.find(id);
  if (it != map.end()) {
    it->second = std::move(request);  // the earlier reply slot is dropped (closed)
  } else {
    map.emplace(id, std::move(request));
  }
}

std::optional<PendingRequest> remove_pending_request(PendingRequestMap& map, uint64_t id) {
  auto it = map.find(id);
  if (it == map.end()) return std::nullopt;
  PendingRequest r = std::move(it->second);
  map.erase(it);
  return r;
}

// ---------------------------------------------------------------------------------------------------
// Record

AcpClient::Impl::~Impl() { close_writer_locked(); }

void AcpClient::Impl::close_writer() {
  std::lock_guard<std::timed_mutex> g(stdin_mu);
  close_writer_locked();
}

void AcpClient::Impl::close_writer_locked() {
  if (write_fd >= 0) {
    if (write_is_socket) ::shutdown(write_fd, SHUT_WR);
    ::close(write_fd);
    write_fd = -1;
  }
}

void AcpClient::close_input(std::chrono::milliseconds patience) {
  std::unique_lock<std::timed_mutex> g(impl_->stdin_mu, std::defer_lock);
  if (g.try_lock_for(patience)) impl_->close_writer_locked();
}

AcpClient::AcpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AcpClient::~AcpClient() = default;

const std::string& AcpClient::program() const { return impl_->program; }
const std::string& AcpClient::cwd() const { return impl_->cwd; }
bool AcpClient::alive() const { return impl_->alive.load(); }
bool AcpClient::no_mcp_servers() const { return impl_->no_mcp_servers; }
bool AcpClient::soft_auth() const { return impl_->soft_auth; }
const AcpTuning& AcpClient::tuning() const { return impl_->tuning; }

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
  std::string joined;
  {
    std::lock_guard<std::mutex> g(impl_->stderr_mu);
    for (const auto& l : impl_->stderr_tail) {
      if (!joined.empty()) joined += " | ";
      joined += l;
    }
  }
  if (joined.empty()) return std::string(message);
  if (joined.size() >= 801) {
    size_t cut = joined.size() - 800;
    while (cut < joined.size() && (static_cast<unsigned char>(joined[cut]) & 0xC0) == 0x80) ++cut;
    joined = "…" + joined.substr(cut);
  }
  return fmt::format("{}; stderr: {}", message, joined);
}

// ---------------------------------------------------------------------------------------------------
// Transport

namespace {

enum class WriteOutcome { Ok, Failed, TimedOut };

WriteOutcome write_all(int fd, bool socket, std::string_view buf, Steady::time_point deadline, std::string& err) {
  size_t off = 0;
  while (off < buf.size()) {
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

Status AcpClient::write_line(const Json& message) {
  std::string buf = wire_json(message);
  buf.push_back('\n');
  const auto deadline = Steady::now() + impl_->secs(kAcpWriteLimitSecs);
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
  impl_->alive.store(false);
  const std::string m = fmt::format("stdin write timeout after {}s (agent may be wedged)", kAcpWriteLimitSecs);
  const std::string f = with_stderr_tail(m);
  log::error(kAcpLogTarget, "{}", f);
  fail_all_pending(f);
  impl_->events.send(std::nullopt, AcpEvent{AcpEvent::AgentExited{}});
  kill_agent_process();
  return fail(m);
}

Result<uint64_t> AcpClient::send_request(const std::string& method, Json params, std::optional<std::string> session,
                                         std::shared_ptr<ReplySlot> slot,
                                         const std::function<void(uint64_t)>& on_sent) {
  if (!impl_->alive.load()) {
    return fail(fmt::format("agent stdout closed before {}; {}", method, with_stderr_tail("process dead")));
  }
  const uint64_t id = impl_->next_request_id.fetch_add(1);
  {
    std::lock_guard<std::mutex> g(impl_->pending_mu);
    insert_pending_request(impl_->pending, id, PendingRequest{method, std::move(session), ReplySender(slot)});
  }
  if (on_sent) on_sent(id);
  JsonRpcMessage msg = JsonRpcMessage::request(id, method, std::move(params));
  log::info(kAcpLogTarget, "acp → {} id={}", method, id);
  if (auto w = write_line(msg.value); !w) {
    std::lock_guard<std::mutex> g(impl_->pending_mu);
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
    case ReplySlot::Outcome::TimedOut:
      break;
  }
  if (withdraw_request(id, *slot, out)) return out;
  return fail(logged_wait_failure(fmt::format("rpc timeout on {} (id={}) after {}s", method, id, limit_secs)));
}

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
  std::vector<uint64_t> ids;
  for (const auto& [id, p] : impl_->pending) {
    if (p.method == "session/prompt") ids.push_back(id);
  }
  for (uint64_t id : ids) {
    if (auto p = remove_pending_request(impl_->pending, id)) p->reply.complete(fail(text));
  }
}

void AcpClient::kill_agent_process() {
  {
    std::lock_guard<std::mutex> g(impl_->child_mu);
    std::unique_ptr<AcpChild> child = std::move(impl_->child);
    if (child) child->kill_and_wait();
  }
  impl_->close_writer();
}

// ---------------------------------------------------------------------------------------------------
// Initialize and authenticate

namespace {


std::string debug_opt_json(const Json* v) {
  if (!v) return "None";
  return fmt::format("Some({})", v->dump(-1, ' ', false, Json::error_handler_t::replace));
}


// The namespace of the two capability keys that name this client's own extensions.
constexpr const char* kClientCapabilityNamespace = "morvet.app";

}  // namespace

std::expected<Json, SessionError> AcpClient::initialize() {
  Json meta = Json::object();
  meta[fmt::format("{}/bashOutputNoColor", kClientCapabilityNamespace)] = true;
  meta[fmt::format("{}/incrementalBashOutput", kClientCapabilityNamespace)] = true;
  meta["z.od/bashOutputNoColor"] = true;
  meta["z.od/incrementalBashOutput"] = true;
  Json params = Json::object();
  params["capabilities"] = Json{{"meta", std::move(meta)}};
  params["clientInfo"] = Json{{"name", "morvet-gui"}, {"version", "0.1.0"}};
  params["protocolVersion"] = 1;
  auto r = request("initialize", params, kAcpInitializeLimitSecs);
  if (!r) return std::unexpected(classify_handshake_error(*this, "initialize", r.error()));
  const Json& result = *r;

  const Json* version = acpj::at(result, {"_meta", "agentVersion"});
  if (!version) version = acpj::find(result, "agentVersion");
  const Json* load = acpj::at(result, {"agentCapabilities", "loadSession"});
  if (!load) load = acpj::at(result, {"capabilities", "loadSession"});
  log::info(kAcpLogTarget, "acp initialized agentVersion={} loadSession={}", debug_opt_json(version), debug_opt_json(load));

  std::map<std::string, uint64_t> windows;
  if (const Json* models = acpj::at(result, {"_meta", "modelState", "availableModels"}); models && models->is_array()) {
    for (const auto& m : *models) {
      const Json* id = acpj::find(m, "modelId");
      const Json* tokens = acpj::at(m, {"_meta", "totalContextTokens"});
      if (!m.is_object() || !id || !id->is_string()) continue;
      auto n = acpj::exact_u64(tokens);
      if (!n) continue;
      windows[id->get<std::string>()] = *n;
    }
  }
  if (!windows.empty()) {
    merge_live_context_windows(windows);
    log::debug(kAcpLogTarget, "acp initialize merged {} live context window(s)", windows.size());
  }

  const Json auth_params = Json{{"methodId", "cached_token"}};
  auto a = request("authenticate", auth_params, kAcpAuthenticateLimitSecs);
  if (a) {
    log::info(kAcpLogTarget, "acp authenticate cached_token ok");
  } else if (impl_->soft_auth) {
    log::warn(kAcpLogTarget, "acp authenticate soft-fail (continuing): {}", a.error());
  } else {
    auto services = acp_services();
    if (services.sync_agent_home_auth_json) {
      if (auto s = services.sync_agent_home_auth_json(); !s) {
        log::warn(kAcpLogTarget, "acp authenticate: re-sync auth before retry failed: {}", s.error());
      }
    }
    auto b = request("authenticate", auth_params, kAcpAuthenticateLimitSecs);
    if (b) {
      log::info(kAcpLogTarget, "acp authenticate cached_token ok after auth re-sync");
    } else {
      log::warn(kAcpLogTarget, "acp authenticate soft-fail after re-sync (continuing): first={}; retry={}", a.error(),
                b.error());
    }
  }
  return result;
}

// ---------------------------------------------------------------------------------------------------
// Sessions

namespace {

std::optional<std::string> accepted_fork_id(const Json& result, const std::string& source) {
  const Json* v = acpj::find(result, "sessionId");
  if (!v || !v->is_string()) v = acpj::find(result, "newSessionId");
  if (!v || !v->is_string()) return std::nullopt;
  std::string id(trim_unicode(v->get_ref<const std::string&>()));
  if (id.empty() || id == source) return std::nullopt;
  return id;
}

std::optional<std::string> current_model_of(const Json& result) {
  return acpj::opt_text(acpj::at(result, {"models", "currentModelId"}));
}

}  // namespace

std::expected<OpenedAgentSession, SessionError> AcpClient::open_session(const std::optional<std::string>& requested_id,
                                                                        const std::string& cwd, bool fork) {
  std::error_code ec;
  if (!std::filesystem::is_directory(cwd, ec)) {
    return std::unexpected(
        SessionError{SessionErrorCode::AGENT_CRASHED, fmt::format("project cwd is not a directory: {}", cwd)});
  }
  Json servers = Json::array();
  if (impl_->no_mcp_servers) {
    log::info(kAcpLogTarget, "acp session open empty mcpServers (side-channel)");
  } else {
    auto services = acp_services();
    if (services.build_session_mcp_servers) {
      auto built = services.build_session_mcp_servers(cwd);
      if (built) servers = std::move(*built);
    }
    log::info(kAcpLogTarget, "acp session open injecting mcpServers count={}", servers.is_array() ? servers.size() : 0);
  }

  std::string id;
  std::optional<std::string> model;
  bool resumed = false;
  const std::string source = requested_id ? std::string(trim_unicode(*requested_id)) : std::string();
  if (!source.empty() && !fork) {
    log::info(kAcpLogTarget, "acp session/load begin sessionId={} cwd={}", source, cwd);
    Json p = Json{{"cwd", cwd}, {"mcpServers", servers}, {"sessionId", source}};
    if (auto r = request("session/load", p, kAcpSessionLimitSecs)) {
      const Json* sid = acpj::find(*r, "sessionId");
      id = sid && sid->is_string() ? sid->get<std::string>() : source;
      model = current_model_of(*r);
      resumed = true;
      log::info(kAcpLogTarget, "acp session/load ok sessionId={}", id);
    } else {
      log::warn(kAcpLogTarget, "acp session/load fail ({}); falling back to session/new", r.error());
    }
  } else if (!source.empty() && fork) {
    log::info(kAcpLogTarget, "acp session/fork begin sourceSessionId={} cwd={}", source, cwd);
    Json p = Json{{"cwd", cwd}, {"mcpServers", servers}, {"sessionId", source}};
    if (auto r = request("session/fork", p, kAcpSessionLimitSecs)) {
      if (auto nid = accepted_fork_id(*r, source)) {
        id = *nid;
        model = current_model_of(*r);
        resumed = true;
        log::info(kAcpLogTarget, "acp session/fork ok newSessionId={}", id);
      } else {
        log::warn(kAcpLogTarget, "acp session/fork response missing sessionId");
      }
    } else {
      log::warn(kAcpLogTarget, "acp session/fork fail ({}); trying _z.od/session/fork", r.error());
    }
    if (!resumed) {
      Json xp = Json{{"newCwd", cwd}, {"sourceCwd", cwd}, {"sourceSessionId", source}};
      if (auto r = request("_z.od/session/fork", xp, kAcpSessionLimitSecs)) {
        if (auto nid = accepted_fork_id(*r, source)) {
          id = *nid;
          model = current_model_of(*r);
          if (!acpj::at(*r, {"models", "currentModelId"})) model = acpj::opt_text(acpj::find(*r, "newModelId"));
          resumed = true;
          log::info(kAcpLogTarget, "acp _z.od/session/fork ok newSessionId={}", id);
        } else {
          log::warn(kAcpLogTarget, "acp _z.od/session/fork response missing sessionId");
        }
      } else {
        log::warn(kAcpLogTarget, "acp _z.od/session/fork fail ({})", r.error());
      }
      if (!resumed) {
        log::warn(kAcpLogTarget,
                  "acp session/fork failed for source={}; falling back to session/new (will not reuse source id)",
                  source);
      }
    }
  }
  if (!resumed) {
    Json p = Json{{"cwd", cwd}, {"mcpServers", servers}};
    auto r = request("session/new", p, kAcpSessionLimitSecs);
    if (!r) return std::unexpected(classify_handshake_error(*this, "session/new", r.error()));
    const Json* sid = acpj::find(*r, "sessionId");
    if (!sid || !sid->is_string()) {
      std::string keys = "None";
      if (r->is_object()) {
        std::vector<std::string> names;
        for (const auto& [k, v] : r->items()) names.push_back(Json(k).dump());
        keys = "Some([";
        for (size_t i = 0; i < names.size(); ++i) keys += (i ? ", " : "") + names[i];
        keys += "])";
      }
      return std::unexpected(
          SessionError{SessionErrorCode::AGENT_CRASHED, fmt::format("session/new missing sessionId; keys={}", keys)});
    }
    id = sid->get<std::string>();
    model = current_model_of(*r);
  }
  {
    std::lock_guard<std::mutex> g(impl_->session_mu);
    impl_->agent_session_id = id;
  }
  impl_->events.send(std::nullopt, AcpEvent{AcpEvent::SessionReady{"morvet_agent_stdio", id, model}});
  return OpenedAgentSession{id, resumed};
}

std::expected<OpenedAgentSession, SessionError> AcpClient::handshake_and_open(
    const std::optional<std::string>& requested_id, bool fork) {
  auto init = initialize();
  if (!init) return std::unexpected(init.error());
  return open_session(requested_id, impl_->cwd, fork);
}

// ---------------------------------------------------------------------------------------------------
// Turns and session control

std::expected<void, SessionError> AcpClient::prompt(const std::string& agent_session_id, const std::string& text,
                                                    const std::function<void(uint64_t)>& on_sent) {
  const std::string method = "session/prompt";
  auto failed = [](const std::string& t) { return std::unexpected(classify_agent_error(t)); };
  Json params = Json::object();
  params["prompt"] = Json::array({Json{{"text", text}, {"type", "text"}}});
  params["sessionId"] = agent_session_id;
  auto slot = std::make_shared<ReplySlot>();
  auto sent = send_request(method, std::move(params), agent_session_id, slot, on_sent);
  if (!sent) return failed(sent.error());
  const uint64_t id = *sent;
  const auto written = Steady::now();
  impl_->last_activity.store(written.time_since_epoch().count(), std::memory_order_relaxed);
  auto wait_failure = [&](std::string m) { return failed(logged_wait_failure(std::move(m))); };
  Result<Json> out = Json();
  for (;;) {
    auto outcome = slot->wait_until(Steady::now() + impl_->secs(kAcpPromptCheckSecs), out);
    if (outcome == ReplySlot::Outcome::Value) break;
    if (outcome == ReplySlot::Outcome::Closed) return failed(channel_closed_failure(method, id));
    if (slot->held()) continue;  // the reply is read; it waits only for the events before it
    if (!impl_->alive.load()) {
      if (withdraw_request(id, *slot, out)) break;
      return wait_failure(fmt::format("agent stdout closed while waiting for {} (id={})", method, id));
    }
    const auto now = Steady::now();
    auto since = last_activity().value_or(written);
    auto idle = since > now ? Steady::duration::zero() : now - since;
    if (idle >= impl_->secs(kAcpPromptIdleSecs)) {
      if (withdraw_request(id, *slot, out)) break;
      return wait_failure(fmt::format("rpc timeout on {} (id={}) after {}s idle (wall {}s)", method, id,
                                      impl_->whole_secs(idle), impl_->whole_secs(now - written)));
    }
  }
  log_acp_reply(method, id, out);
  if (!out) return failed(out.error());
  return {};
}

Status AcpClient::cancel() {
  auto id = agent_session_id();
  if (!id) return fail("no session");
  return send_session_cancel(*id);
}

Status AcpClient::send_session_cancel(const std::string& agent_session_id) {
  return write_line(JsonRpcMessage::notification("session/cancel", Json{{"sessionId", agent_session_id}}).value);
}

Status AcpClient::set_model(const std::string& agent_session_id, const std::string& model_id) {
  std::string model(trim_unicode(model_id));
  if (model.empty()) return fail("model id empty");
  auto r = request("session/set_model", Json{{"modelId", model}, {"sessionId", agent_session_id}}, kAcpSessionLimitSecs);
  if (!r) return fail(fmt::format("session/set_model: {}", r.error()));
  std::string confirmed = model;
  if (const Json* cur = acpj::at(*r, {"models", "currentModelId"})) {
    if (cur->is_string()) confirmed = cur->get<std::string>();
  } else if (const Json* mid = acpj::find(*r, "modelId"); mid && mid->is_string()) {
    confirmed = mid->get<std::string>();
  }
  impl_->events.send(std::nullopt, AcpEvent{AcpEvent::SessionReady{"morvet_agent_stdio", agent_session_id, confirmed}});
  return {};
}

std::vector<std::string> mode_id_candidates(std::string_view composer_mode) {
  const std::string m = ascii_lower(trim_unicode(composer_mode));
  if (m == "ask") return {"ask", "Ask"};
  if (m == "plan") return {"plan", "Plan"};
  return {"agent", "default", "code", "normal", "Agent"};
}

Result<std::string> AcpClient::set_mode(const std::string& agent_session_id, const std::string& composer_mode) {
  std::string last;
  for (const auto& candidate : mode_id_candidates(composer_mode)) {
    auto r = request("session/set_mode", Json{{"modeId", candidate}, {"sessionId", agent_session_id}},
                     kAcpSessionLimitSecs);
    if (r) {
      log::info(kAcpLogTarget, "acp session/set_mode ok modeId={}", candidate);
      return candidate;
    }
    log::debug(kAcpLogTarget, "acp session/set_mode {} soft-fail: {}", candidate, r.error());
    last = r.error();
  }
  return fail(fmt::format("session/set_mode: {}", last));
}

Result<Json> AcpClient::rewind_execute(const std::string& agent_session_id, uint32_t target_prompt_index,
                                       bool restore_files) {
  Json p = Json{{"restoreFiles", restore_files},
                {"restore_files", restore_files},
                {"sessionId", agent_session_id},
                {"targetPromptIndex", target_prompt_index}};
  return request("z.od/rewind/execute", p, kAcpSessionLimitSecs);
}

// ---------------------------------------------------------------------------------------------------
// Answers to the agent's requests

Status AcpClient::send_permission_outcome(uint64_t request_id, const std::optional<std::string>& option_id) {
  Json outcome = option_id ? Json{{"optionId", *option_id}, {"outcome", "selected"}} : Json{{"outcome", "cancelled"}};
  return write_line(build_rpc_response(request_id, Json{{"outcome", std::move(outcome)}}));
}

Status AcpClient::reply_exit_plan_mode(uint64_t request_id, const std::string& decision,
                                       const std::optional<std::string>& feedback) {
  std::string outcome = "cancelled";
  if (decision == "approved" || decision == "approve" || decision == "yes" || decision == "accept") {
    outcome = "approved";
  } else if (decision == "abandoned" || decision == "abandon" || decision == "quit") {
    outcome = "abandoned";
  }
  Json result = Json{{"outcome", outcome}};
  if (outcome == "cancelled" && feedback && !trim_unicode(*feedback).empty()) result["feedback"] = *feedback;
  log::info(kAcpLogTarget, "acp → exit_plan_mode reply id={} outcome={}", request_id,
            acpj::text_or(acpj::find(result, "outcome"), "cancelled"));
  return write_line(build_rpc_response(request_id, std::move(result)));
}

Status AcpClient::reply_ask_user_question(uint64_t request_id, const std::optional<Json>& answers) {
  Json result = answers ? Json{{"answers", *answers}, {"outcome", "accepted"}, {"partial_answers", Json::object()}}
                        : Json{{"outcome", "cancelled"}};
  log::info(kAcpLogTarget, "acp → ask_user_question reply id={} outcome={}", request_id,
            acpj::text_or(acpj::find(result, "outcome"), "cancelled"));
  return write_line(build_rpc_response(request_id, std::move(result)));
}

// ---------------------------------------------------------------------------------------------------
// Building a connection over given streams

SpawnedAgent AcpClient::attach(AcpStreams streams, AcpAttachOptions options) {
  ::signal(SIGPIPE, SIG_IGN);
  auto queue = std::make_shared<AcpEventReceiver::Queue>();
  queue->join_chunks = options.tuning.join_queued_chunks;
  auto impl = std::make_unique<Impl>(std::move(options.program), std::move(options.cwd), queue, options.tuning);
  impl->no_mcp_servers = options.no_mcp_servers;
  impl->soft_auth = options.soft_auth;
  impl->sandbox_profile = std::move(options.sandbox_profile);
  impl->write_fd = streams.write_fd;
  impl->write_is_socket = streams.socket;
  if (streams.write_fd >= 0) {
    int fl = ::fcntl(streams.write_fd, F_GETFL);
    if (fl >= 0) ::fcntl(streams.write_fd, F_SETFL, fl | O_NONBLOCK);
  }
  impl->child = std::move(streams.child);
  auto client = std::make_shared<AcpClient>(std::move(impl));
  if (streams.read_fd >= 0) acp_start_reader(client, streams.read_fd);
  if (streams.stderr_fd >= 0) acp_start_stderr_capture(client, streams.stderr_fd);
  return SpawnedAgent{std::move(client), AcpEventReceiver(std::move(queue))};
}

}  // namespace morvet
