// The reading side of an agent connection: lines from the agent's output, their dispatch into replies,
// events and refusals, the stderr capture, and the delayed completion after a prompt-complete notice.
#include "acp/reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "acp/errors.hpp"
#include "acp/events.hpp"
#include "core/errno_text.hpp"
#include "core/json_path.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/named_thread.hpp"
#include "core/paths.hpp"
#include "core/secret_mask.hpp"
#include "core/text_util.hpp"
#include "core/thread_registry.hpp"

namespace morvet {

using Steady = std::chrono::steady_clock;

namespace {

// While the reader works through one buffer it queues the events held back and wakes the events' consumer
// after this many lines.
constexpr size_t kAcpLinesPerWake = 512;

// One read asks for at most this much, however large the buffer may be: the lines of a read of a megabyte
// or more have left the caches by the time they are parsed, and the parse then waits on memory.
constexpr size_t kAcpReadSliceBytes = 256u << 10;

// The size asked for the agent's output pipe; a descriptor that is no pipe, or a system that refuses
// the size, keeps what it has.
constexpr size_t kAcpPipeBytes = size_t{1} << 20;

// How long an ended agent's output is still read: what it wrote before its end is in the pipe already.
constexpr std::chrono::milliseconds kAgentEndDrain{300};
// A stream that never runs dry still lets the agent's end be seen: it is looked at every so many reads.
constexpr unsigned kReadsPerEndLook = 64;

// The agent's end as a reader sees it: a descriptor readable once the agent has ended (owned, -1 for
// none), and once it was, the time after which the stream counts as ended.
struct AgentEnd {
  explicit AgentEnd(int f) : fd(f) {}
  AgentEnd(const AgentEnd&) = delete;
  AgentEnd& operator=(const AgentEnd&) = delete;
  ~AgentEnd() {
    if (fd >= 0) ::close(fd);
  }
  void note(short revents) {
    if (!drain_until && (revents & (POLLIN | POLLHUP | POLLERR)) != 0) drain_until = Steady::now() + kAgentEndDrain;
  }
  // Whether the agent has ended and the drain has passed; looks at the descriptor now and then.
  bool over() {
    if (fd < 0) return false;
    if (!drain_until && ++reads % kReadsPerEndLook == 0) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) note(p.revents);
    }
    return drain_until && Steady::now() >= *drain_until;
  }
  int fd;
  unsigned reads = 0;
  std::optional<Steady::time_point> drain_until;
};

// Reads into `buf`; 0 at the end of the stream (or once the agent has ended and its drain passed), -1
// with `err` on a failure.
ssize_t read_some(int fd, char* buf, size_t cap, std::string& err, AgentEnd& end) {
  for (;;) {
    if (end.over()) return 0;
    ssize_t n = ::read(fd, buf, cap);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p[2] = {{fd, POLLIN, 0}, {end.fd, POLLIN, 0}};
      const bool watch_end = end.fd >= 0 && !end.drain_until;
      int timeout = -1;
      if (end.drain_until) {
        timeout = static_cast<int>(std::max<long long>(
            0, std::chrono::ceil<std::chrono::milliseconds>(*end.drain_until - Steady::now()).count()));
      }
      const int got = ::poll(p, watch_end ? 2 : 1, timeout);
      if (got < 0 && errno != EINTR) {
        err = errno_text(errno);
        return -1;
      }
      if (got > 0 && watch_end) end.note(p[1].revents);
      continue;
    }
    err = errno_text(errno);
    return -1;
  }
}

// With the agent's end watched, the stream is read without blocking, so that the watch is kept.
void read_without_blocking(int fd, const AgentEnd& end) {
  if (end.fd < 0) return;
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// A byte that is neither white space nor part of a multi-byte character: a line that starts and ends with
// one (as every JSON line does) has nothing to trim.
bool is_visible_ascii(char c) { return c > ' ' && static_cast<unsigned char>(c) < 0x80; }

// When the read loop of this thread last read from the agent: the lines of one read arrived together, so
// the agent's activity is stamped with that time instead of a clock read per line of a flood.
thread_local std::optional<Steady::time_point> tl_read_at;

}  // namespace

void AcpReader::deliver_session_update(SessionUpdateEvents& r) {
  if (tl_read_at) activity_.stamp(*tl_read_at);
  else activity_.touch();
  if (r.events.empty()) {
    log::debug(kAcpLogTarget, "acp session/update ignored kind={}", r.kind);
    return;
  }
  const size_t n = r.events.size();
  for (size_t i = 0; i < n; ++i) {
    AcpEvent& ev = r.events[i];
    if (const auto* rs = ev.get<AcpEvent::RetryState>()) {
      log::info(kAcpLogTarget, "acp retry_state attempt={}/{} status={} reason={}", rs->attempt, rs->max_retries,
                rs->status, utf8_first_chars(rs->reason, 160));
    } else if (const auto* cp = ev.get<AcpEvent::Compaction>()) {
      auto opt = [](const std::optional<uint64_t>& v) { return v ? fmt::format("Some({})", *v) : std::string("None"); };
      log::info(kAcpLogTarget, "acp context compact trigger={} before={} after={}", cp->trigger, opt(cp->tokens_before),
                opt(cp->tokens_after));
    }
    if (const auto* chunk = ev.get<AcpEvent::MessageChunk>(); chunk && events_.join_held_chunk(r.session_id, *chunk)) {
      continue;
    }
    std::optional<std::string> sid = i + 1 == n ? std::move(r.session_id) : r.session_id;
    events_.send(std::move(sid), std::move(ev));
  }
  r.events.clear();
}

namespace {

std::string debug_key_list(const Json& v) {
  if (!v.is_object()) return "None";
  std::string out = "Some([";
  bool first = true;
  for (const auto& [k, _] : v.items()) {
    out += first ? "" : ", ";
    out += Json(k).dump();
    first = false;
  }
  return out + "])";
}

void send_reply_usage(const AcpEventSender& events, const Json& result) {
  const Json* u = json_member(result, "usage");
  if (!u) u = json_at(result, "/_meta/usage");
  if (u) events.send(std::nullopt, AcpEvent{parse_reply_usage(*u)});
}

}  // namespace

void AcpReader::handle_response(const Json& msg, uint64_t id) {
  const Json* error = json_member(msg, "error");
  const Json* result = json_member(msg, "result");
  const std::optional<std::string> x = error ? std::optional(format_rpc_error(*error)) : std::nullopt;
  auto reply = [&]() -> Result<Json> { return x ? Result<Json>(fail(*x)) : Result<Json>(result ? *result : Json()); };
  if (auto entry = pending_.take_replied(id, reply())) {
    if (x) log::warn(kAcpLogTarget, "acp ← {} id={} error: {}", entry->method, id, *x);
    if (entry->method == "session/prompt") {
      release_prompt_reply(id, std::move(*entry), reply());
      return;
    }
  } else if (x) {
    log::warn(kAcpLogTarget, "acp late error response id={} (pending already resolved): {}", id, *x);
    events_.send(std::nullopt, AcpEvent{AcpEvent::AgentError{classify_agent_error(*x)}});
  } else {
    log::debug(kAcpLogTarget, "acp late ok response id={} (pending already resolved); keys={}", id,
               debug_key_list(msg));
  }
  // Only the reply to a prompt that was still waiting ends a turn: a late reply (or the reply to another
  // request that happens to carry a stop reason) must never end a later turn.
  if (result && (json_member(*result, "stopReason") || json_member(*result, "stop_reason"))) {
    log::debug(kAcpLogTarget, "acp reply id={} carries a stop reason but no prompt waited for it", id);
  }
  if (result) send_reply_usage(events_, *result);
}

void AcpReader::handle_questions(const Json* params_member, uint64_t rpc) {
  Json p = params_member ? *params_member : Json();
  AskUserRequest req = parse_ask_user_request(p);
  log::info(kAcpLogTarget, "acp ask_user_question id={} questions={} tool_call={}", rpc, req.questions.size(),
            req.tool_call_id ? fmt::format("Some({})", Json(*req.tool_call_id).dump()) : std::string("None"));
  if (!req.questions.empty()) {
    events_.send(std::nullopt,
                 AcpEvent{AcpEvent::AskUser{std::move(req.questions), std::move(req.tool_call_id), std::move(p), rpc}});
    return;
  }
  log::warn(kAcpLogTarget, "ask_user_question id={}: empty questions, auto-cancel", rpc);
  events_.wake_deferred();  // the write may wait; what came before is delivered meanwhile
  if (auto w = channel_.write_line(build_rpc_response(rpc, Json{{"outcome", "cancelled"}})); !w) {
    log::warn(kAcpLogTarget, "failed to auto-cancel empty ask_user_question: {}", w.error());
  }
}

void AcpReader::handle_prompt_complete_notice(const Json& msg) {
  const Json* params = json_member(msg, "params");
  std::string stop = params ? stop_reason_from(json_member(*params, "stopReason"), json_member(*params, "stop_reason"))
                            : std::string("end_turn");
  std::optional<std::string> sid;
  if (params) {
    const Json* s = json_member(*params, "sessionId");
    if (!s) s = json_member(*params, "session_id");
    sid = json_opt_text(s);
  }
  events_.send(sid, AcpEvent{AcpEvent::PromptComplete{stop, false}});
  spawn_named_thread("acp-complete", [keep = owner_.lock(), this, sid = std::move(sid), stop = std::move(stop)](
                                         std::stop_token token) { complete_after_notice(sid, stop, token); });
}

bool AcpReader::dispatch_fast(std::string_view line, bool utf8_checked) {
  // Kept by the thread, so that a stream of updates reuses the same buffers.
  thread_local SessionUpdateEvents fast;
  if (!fast_updates_.read(line, fast, utf8_checked)) return false;
  deliver_session_update(fast);
  return true;
}

void AcpReader::dispatch_parsed(std::string_view line) {
  Json v = parse_json_or_discarded(line);
  if (v.is_discarded()) {
    std::string err = "parse error";
    if (auto probe = parse_json(line); !probe) err = probe.error();
    // Masked before the cut, so that no part of a secret the cut would leave shows.
    log::warn(kAcpLogTarget, "acp non-json line: {}: {}", err, mask_secrets_capped(line, 200));
    return;
  }
  std::optional<uint64_t> id;
  if (v.is_object()) id = parse_rpc_id(json_member(v, "id"));
  if (id && (json_member(v, "result") || json_member(v, "error"))) {
    handle_response(v, *id);
    return;
  }
  const Json* method_v = json_member(v, "method");
  if (!method_v || !method_v->is_string()) return;
  const std::string& method = method_v->get_ref<const std::string&>();
  const uint64_t rpc = id.value_or(0);
  const Json* params = json_member(v, "params");

  if (method == "session/update" || method == "_z.od/session/update" || method == "_z.od/session_notification") {
    if (!id) {
      SessionUpdateEvents r = translate_session_update(params ? *params : Json());
      deliver_session_update(r);
      return;
    }
  }
  if (method == "session/request_permission") {
    events_.send(std::nullopt, AcpEvent{parse_permission_request(rpc, params ? *params : Json())});
    return;
  }
  if (!method.empty() && method[0] == '_') {
    std::string_view rest = std::string_view(method).substr(1);
    if (rest == "z.od/ask_user_question") {
      handle_questions(params, rpc);
      return;
    }
    if (rest == "z.od/exit_plan_mode") {
      AcpEvent::Plan plan = parse_exit_plan_request(rpc, params ? *params : Json());
      log::info(kAcpLogTarget, "acp exit_plan_mode id={} plan_chars={}", rpc, plan.plan ? plan.plan->size() : 0);
      events_.send(std::nullopt, AcpEvent{std::move(plan)});
      return;
    }
  }
  if (id) {
    log::warn(kAcpLogTarget, "acp unhandled server request method={} id={}", method, *id);
    auto refusal = JsonRpcMessage::error_response(*id, -32601, fmt::format("Method not found: {}", method));
    events_.wake_deferred();
    if (auto w = channel_.write_line(refusal.value); !w) {
      log::warn(kAcpLogTarget, "failed to reject unhandled method {}: {}", method, w.error());
    }
    return;
  }
  if (method == "_z.od/session/prompt_complete") {
    handle_prompt_complete_notice(v);
    return;
  }
  log::debug(kAcpLogTarget, "acp notification ignored method={}", method);
}

void AcpReader::dispatch_line(std::string_view line) {
  if (!dispatch_fast(line)) dispatch_parsed(line);
}

void AcpReader::closing() {
  alive_.store(false);
  const std::string t = channel_.with_stderr_tail("Agent stream closed (EOF)");
  PendingRequestMap taken = pending_.take_all();
  // A waiting prompt learns of the end only after what the agent streamed before it is applied, as
  // its reply would: a turn's last text never comes after the turn's failure.
  for (auto& [id, p] : taken) {
    if (p.method == "session/prompt") release_prompt_reply(id, std::move(p), fail(t));
    else p.reply.complete(fail(t));
  }
  events_.send(std::nullopt, AcpEvent{AcpEvent::AgentExited{}});
}

namespace {

// The top-level "id" and "method" of a line too long to keep, read as it streams past: one pass,
// a few bytes of state, so that a reply that cannot be kept still fails the request it answers.
class DroppedLineIds {
 public:
  void feed(std::string_view bytes) {
    for (char ch : bytes) step(ch);
  }
  // The id of a reply (a line with an id and no method); none for requests and notifications.
  std::optional<uint64_t> reply_id() const {
    if (has_method_ || !id_digits_ || id_bad_ || id_ > kMaxId) return std::nullopt;
    return id_;
  }

 private:
  static constexpr uint64_t kMaxId = uint64_t{1} << 53;
  enum class Value { None, Id, Other };
  void step(char ch) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (ch == '\\') {
        escaped_ = true;
      } else if (ch == '"') {
        in_string_ = false;
        end_string();
      } else if (key_ && key_text_.size() < 8) {
        key_text_ += ch;
      } else if (value_ == Value::Id && !id_char(ch)) {
        id_bad_ = true;
      }
      return;
    }
    if (value_ == Value::Id && id_char(ch)) return;
    switch (ch) {
      case '"':
        in_string_ = true;
        key_ = depth_ == 1 && expect_key_;
        key_text_.clear();
        break;
      case '{':
      case '[':
        if (++depth_ == 1) expect_key_ = ch == '{';
        break;
      case '}':
      case ']':
        if (depth_ > 0) --depth_;
        break;
      case ',':
        if (depth_ == 1) {
          expect_key_ = true;
          value_ = Value::None;
        }
        break;
      case ':':
        if (depth_ == 1 && last_key_) {
          value_ = *last_key_ == "id" ? Value::Id : Value::Other;
          if (*last_key_ == "method") has_method_ = true;
          last_key_.reset();
        }
        break;
      default: break;
    }
  }
  void end_string() {
    if (key_) {
      last_key_ = key_text_;
      expect_key_ = false;
      key_ = false;
    } else if (value_ == Value::Id) {
      value_ = Value::Other;
    }
  }
  // A digit of the id (a number, or a string of digits); false for any other byte.
  bool id_char(char ch) {
    if (ch < '0' || ch > '9') return false;
    if (id_ <= kMaxId) id_ = id_ * 10 + static_cast<uint64_t>(ch - '0');
    id_digits_ = true;
    return true;
  }

  size_t depth_ = 0;
  bool in_string_ = false, escaped_ = false;
  bool expect_key_ = false, key_ = false;
  std::string key_text_;
  std::optional<std::string> last_key_;
  Value value_ = Value::None;
  bool has_method_ = false, id_digits_ = false, id_bad_ = false;
  uint64_t id_ = 0;
};

}  // namespace

void AcpReader::fail_dropped_reply(uint64_t id, size_t bytes, size_t max_line) {
  const std::string why = reply_over_line_cap_text(bytes, max_line);
  auto entry = pending_.take_replied(id, fail(why));
  if (!entry) return;
  log::warn(kAcpLogTarget, "acp ← {} id={}: {}", entry->method, id, why);
  if (entry->method == "session/prompt") release_prompt_reply(id, std::move(*entry), fail(why));
}

bool AcpReader::handle_line(std::string_view raw, bool utf8_checked) {
  const bool bare = !raw.empty() && is_visible_ascii(raw.front()) && is_visible_ascii(raw.back());
  const std::string_view t = bare ? raw : trim_unicode(raw);
  // The fast parse takes only well-formed UTF-8 (its parser checks every byte, and what the trim took
  // off is white space), so only a line it leaves is checked here.
  if (!t.empty() && dispatch_fast(t, utf8_checked)) return true;
  if (!utf8_checked && !is_valid_utf8_line(raw)) {
    log::error(kAcpLogTarget, "acp read error: {}", "stream did not contain valid UTF-8");
    return false;
  }
  if (!t.empty()) dispatch_parsed(t);
  return true;
}

void AcpReader::read_loop(int fd, int end_fd) {
  AgentEnd end(end_fd);
  read_without_blocking(fd, end);
  // A pipe of a megabyte (where the system allows one) lets one read take a whole slice and the agent
  // write on for longer before it waits: a flood then costs a quarter of the reads and wake-ups.
  (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(kAcpPipeBytes));
  const size_t cap = std::clamp<size_t>(tuning_.read_buffer_bytes, 1, kAcpReadSliceBytes);
  const size_t max_line = std::max<size_t>(tuning_.max_line_bytes, 1);
  // Left uninitialised: a pipe fills only the start of the buffer, and the rest is never touched.
  auto buf = std::make_unique_for_overwrite<char[]>(cap);
  std::string line;
  bool discarding = false;
  size_t discarded = 0;
  std::optional<DroppedLineIds> dropped;
  auto report_discard = [&] {
    log::warn(kAcpLogTarget, "acp line of {} bytes exceeds the {} byte limit; discarded", discarded, max_line);
    if (auto id = dropped->reply_id()) fail_dropped_reply(*id, discarded, max_line);
    discarding = false;
    discarded = 0;
    dropped.reset();
  };
  bool ok = true;
  for (;;) {
    std::string err;
    ssize_t n = read_some(fd, buf.get(), cap, err, end);
    if (n < 0) {
      log::error(kAcpLogTarget, "acp read error: {}", err);
      break;
    }
    if (n == 0) {
      if (discarding) {
        report_discard();
      } else if (!line.empty()) {
        ok = handle_line(line);
      }
      break;
    }
    tl_read_at = Steady::now();
    const char* p = buf.get();
    const char* end = p + n;
    // The events of one buffer's lines are held back and queued, in order, in a few batches (at its end and
    // every few lines on a long run), each taking the queue's lock and waking the consumer once.
    AcpEventSender::DeferredWakes deferred(events_);
    // The lines that lie whole in this read are checked for UTF-8 at once, one call for the read instead
    // of one per line: a line feed is never part of a multi-byte character, so each line of a
    // well-formed run is well-formed. A run that is not is left to the check of each line.
    const char* first_whole = p;
    if (!line.empty() || discarding) {
      const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
      first_whole = lf ? static_cast<const char*>(lf) + 1 : end;
    }
    const void* last_lf =
        first_whole < end ? ::memrchr(first_whole, '\n', static_cast<size_t>(end - first_whole)) : nullptr;
    const bool whole_lines_checked =
        last_lf && is_valid_utf8_line(std::string_view(
                       first_whole, static_cast<size_t>(static_cast<const char*>(last_lf) - first_whole)));
    size_t since_wake = 0;
    auto handle = [&](std::string_view l, bool utf8_checked) {
      ok = handle_line(l, utf8_checked);
      if (++since_wake == kAcpLinesPerWake) {
        events_.wake_deferred();
        since_wake = 0;
      }
    };
    while (p < end && ok) {
      const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      const size_t len = static_cast<size_t>((lf ? lf : end) - p);
      if (discarding) {
        discarded += len + (lf ? 1 : 0);
        dropped->feed(std::string_view(p, len));
        if (lf) report_discard();
      } else if (line.size() + len > max_line) {
        discarding = true;
        discarded = line.size() + len + (lf ? 1 : 0);
        dropped.emplace();
        dropped->feed(line);
        dropped->feed(std::string_view(p, len));
        std::string().swap(line);
        if (lf) report_discard();
      } else if (lf && line.empty()) {
        // A line that lies whole in this read, so in the run checked above.
        handle(std::string_view(p, len), whole_lines_checked);
      } else {
        line.append(p, len);
        if (lf) {
          handle(line, false);
          line.clear();
          if (line.capacity() > cap) std::string().swap(line);
        }
      }
      p = lf ? lf + 1 : end;
    }
    if (!ok) break;
  }
  tl_read_at.reset();
  ::close(fd);
  closing();
}

void AcpReader::stderr_loop(int fd, int end_fd) {
  AgentEnd end(end_fd);
  read_without_blocking(fd, end);
  // A pipe of a megabyte (where the system allows one) lets one read take a whole slice and the agent
  // write on for longer before it waits: a flood then costs a quarter of the reads and wake-ups.
  (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(kAcpPipeBytes));
  std::vector<char> buf(8192);
  std::string pending;
  auto take_line = [&](std::string_view raw) -> bool {
    if (!is_valid_utf8(raw)) return false;
    std::string_view trimmed = trim_unicode(raw);
    if (trimmed.empty()) return true;
    // Only the trailing white space goes; the line keeps its indentation.
    std::string_view t = raw.substr(0, static_cast<size_t>(trimmed.data() - raw.data()) + trimmed.size());
    std::string l(t);
    stderr_tail_.push(l);
    events_.send(std::nullopt, AcpEvent{AcpEvent::StderrLine{std::move(l)}});
    return true;
  };
  bool ok = true;
  while (ok) {
    std::string err;
    ssize_t n = read_some(fd, buf.data(), buf.size(), err, end);
    if (n <= 0) {
      if (!pending.empty()) take_line(pending);
      break;
    }
    pending.append(buf.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      size_t lf = pending.find('\n', start);
      if (lf == std::string::npos) break;
      if (!take_line(std::string_view(pending).substr(start, lf - start))) {
        ok = false;
        break;
      }
      start = lf + 1;
    }
    pending.erase(0, start);
    // A stderr line is bounded so that a stream without line feeds cannot grow memory.
    if (pending.size() > (1u << 20)) {
      ok = take_line(pending);
      pending.clear();
    }
  }
  ::close(fd);
}

void AcpReader::release_prompt_reply(uint64_t id, PendingRequest entry, Result<Json> reply) {
  entry.reply.hold();
  if (reply) {
    std::string stop = stop_reason_from(json_member(*reply, "stopReason"), json_member(*reply, "stop_reason"));
    // The usage belongs to the turn: it is applied while the turn still runs, before the completion.
    events_.send(entry.session_id, AcpEvent{AcpEvent::MessageChunk{"", std::nullopt, false, true}});
    send_reply_usage(events_, *reply);
    events_.send(entry.session_id, AcpEvent{AcpEvent::PromptComplete{std::move(stop), true, id}});
  }
  auto held = std::make_shared<std::pair<ReplySender, Result<Json>>>(std::move(entry.reply), std::move(reply));
  events_.send_fence([held] { held->first.complete(std::move(held->second)); });
}

void AcpReader::start_reader(int fd, int end_fd) {
  spawn_named_thread("acp-reader", [keep = owner_.lock(), this, fd, end_fd] { read_loop(fd, end_fd); });
}

void AcpReader::start_stderr_capture(int fd, int end_fd) {
  spawn_named_thread("acp-stderr", [keep = owner_.lock(), this, fd, end_fd] { stderr_loop(fd, end_fd); });
}

void AcpReader::complete_after_notice(const std::optional<std::string>& session_id, const std::string& stop_reason,
                                      std::stop_token stop) {
  const auto delay = acp_secs(tuning_, kAcpPromptCompleteDelaySecs);
  for (;;) {
    if (sleep_unless_stopped(stop, delay)) return;
    if (!pending_.has_prompt(session_id)) return;
    if (auto last = activity_.last()) {
      auto now = Steady::now();
      auto elapsed = *last > now ? Steady::duration::zero() : now - *last;
      if (elapsed < delay) {
        log::debug(kAcpLogTarget, "acp prompt_complete fallback re-armed: agent still streaming after early complete");
        continue;
      }
    }
    for (auto& [id, p] : pending_.take_prompts(session_id)) {
      log::info(kAcpLogTarget, "acp completing session/prompt id={} via delayed prompt_complete fallback (no RPC result yet)",
                id);
      release_prompt_reply(id, std::move(p), Json{{"stopReason", stop_reason}});
    }
    return;
  }
}

}  // namespace morvet
