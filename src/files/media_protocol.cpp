// The "media" URI scheme: worker pool, URL to path, and the handler that applies the media rules.
#include "files/media_protocol.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "app_config/shell_grant.hpp"
#include "core/ids.hpp"
#include "core/logging.hpp"
#include "core/named_thread.hpp"
#include "core/scoped_fd.hpp"
#include "core/text_util.hpp"
#include "core/file_io.hpp"
#include "stores/path_scope.hpp"

namespace morvet {

namespace {

// Answers webview requests for local media files, away from the thread that delivers them.
// media_protocol_handler queues each request in a process-wide pool; a worker runs
// handle_media_protocol_request, which checks origin, window and path in that order, opens the
// file once and serves the planned byte range from that descriptor. respond_media then hands the
// answer to the webview. The job queue and the scheme token are shared between threads, each
// behind its own mutex. A full queue is answered with 503, and a pool without workers gives each
// job a thread of its own.
constexpr const char* kProtoTarget = "morvet_gui_lib::media_protocol";

int proto_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Rethrows the stored exception to learn its type; anything not derived from std::exception has no
// text and gives the fixed wording.
std::string fault_message(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "unknown panic";
}

std::mutex g_scheme_token_mu;
std::string g_scheme_token;

// The query value of `key` in a URI, percent-decoded; the scheme's only use of the query.
std::optional<std::string> uri_query_value(std::string_view uri, std::string_view key) {
  size_t q = uri.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = uri.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    // The last pair has no '&' after it. The size test then ends the loop with an empty query
    // instead of taking a substring past the end, which would throw.
    query = pair.size() < query.size() ? query.substr(pair.size() + 1) : std::string_view();
    const size_t eq = pair.find('=');
    // A pair without '=' is compared whole and yields an empty value. The first match wins, so
    // later pairs with the same key are not looked at.
    if (pair.substr(0, eq) != key) continue;
    std::string out;
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    for (size_t i = 0; i < v.size(); ++i) {
      // Both hex digits must be present; otherwise the percent sign is kept as an ordinary
      // character. "x%2By" gives "x+y".
      if (v[i] == '%' && i + 2 < v.size() && proto_hex(v[i + 1]) >= 0 && proto_hex(v[i + 2]) >= 0) {
        out += static_cast<char>(proto_hex(v[i + 1]) * 16 + proto_hex(v[i + 2]));
        i += 2;
      } else {
        out += v[i] == '+' ? ' ' : v[i];
      }
    }
    return out;
  }
  return std::nullopt;
}

// The main window and the session windows are the application's own pages; any other webview (a side
// browser showing a foreign page, say) must prove it was given the loopback server's token.
bool media_window_trusted(const platform::UriRequest& request) {
  if (window_label_granted(request.webview_label)) return true;
  std::string token;
  {
    // Copied under the lock, since set_media_scheme_token may replace the string while a worker
    // reads it.
    std::lock_guard<std::mutex> g(g_scheme_token_mu);
    token = g_scheme_token;
  }
  auto given = uri_query_value(request.uri, "t");
  // Until a token is set nothing matches, not even an empty "t=".
  return !token.empty() && given && secrets_equal(*given, token);
}

// Lets the handler look up "range" however the webview spelled it. Names that differ only in case
// fall together, and the last in map order wins.
MediaHeaders lower_headers(const std::map<std::string, std::string>& in) {
  MediaHeaders out;
  for (const auto& [k, v] : in) out[ascii_lower(k)] = v;
  return out;
}

}  // namespace

std::optional<std::string> media_url_path(std::string_view uri) {
  std::string_view rest = uri;
  if (size_t s = rest.find("://"); s != std::string_view::npos) {
    // Drops scheme and host. A URI that ends at the host leaves nothing, which the handler answers
    // with 400.
    rest = rest.substr(s + 3);
    size_t p = rest.find_first_of("/?#");
    rest = p == std::string_view::npos ? std::string_view() : rest.substr(p);
  }
  // Cut before decoding, so an escaped "%3F" remains part of the file name.
  rest = rest.substr(0, rest.find_first_of("?#"));
  // Only one slash is removed: "/%2Fhome%2Fa.png" gives "/home/a.png", while "/home/a.png" gives
  // the relative "home/a.png".
  if (starts_with(rest, "/")) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::string bytes;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && proto_hex(rest[i + 1]) >= 0 && proto_hex(rest[i + 2]) >= 0) {
      bytes += static_cast<char>(proto_hex(rest[i + 1]) * 16 + proto_hex(rest[i + 2]));
      i += 2;
    } else {
      bytes += rest[i] == '+' ? ' ' : rest[i];
    }
  }
  return utf8_lossy(bytes);
}

MediaAnswer handle_media_protocol_request(const platform::UriRequest& request) {
  const MediaHeaders headers = lower_headers(request.headers);
  // Answered before the origin, token and path checks; no file is touched for a preflight.
  if (request.method == "OPTIONS") return media_preflight_response(headers);
  if (media_origin_refused(headers)) {
    log::warn(kProtoTarget, "media protocol: rejected disallowed Origin");
    return media_error_response(403, "origin not allowed", headers);
  }
  if (!media_window_trusted(request)) return media_error_response(401, "unauthorized", headers);
  auto requested = media_url_path(request.uri);
  if (!requested) return media_error_response(400, "missing path", headers);
  // A decoded "%00" would end the name early in system calls, so the path opened would differ from
  // the path checked.
  auto resolved = requested->find('\0') == std::string::npos ? resolve_scoped_path(*requested)
                                                             : Result<fs::path>(fail("path not found"));
  if (!resolved) {
    log_emit(LogLevel::Warn, kProtoTarget, "media protocol: path not allowed", {{"path", *requested}});
    return media_error_response(403, "path not allowed", headers);
  }
  const std::string path = path_text(*resolved);
  // Opened with no link on the way and judged by what was opened (see the media server).
  auto opened = open_scoped_file(*resolved, current_private_files());
  if (!opened) {
    // Absent files and non-files become 404, refusals by rule 403, and a failed system call 403
    // with its error text.
    const OpenFault fault = opened.error();
    if (fault.kind == OpenRefusal::Missing || fault.kind == OpenRefusal::NotAFile) {
      log_emit(LogLevel::Warn, kProtoTarget, "media protocol: file not found", {{"path", path}});
      return media_error_response(404, "file not found", headers);
    }
    if (fault.kind != OpenRefusal::Failed) {
      log_emit(LogLevel::Warn, kProtoTarget, "media protocol: path not allowed", {{"path", path}});
      return media_error_response(403, "path not allowed", headers);
    }
    const std::string err = errno_text(fault.err);
    log_emit(LogLevel::Warn, kProtoTarget, "media protocol: open failed", {{"path", path}, {"error", err}});
    return media_error_response(403, "open failed: " + err, headers);
  }
  // Keeps the descriptor open until the body is read, so size and bytes come from the same file
  // even if the name is replaced meanwhile.
  const ScopedFd file = std::move(opened->fd);
  const struct stat st = opened->st;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const std::string type = media_content_type(path);
  const auto origin = allowed_media_origin(headers);
  auto range = headers.count("range") ? std::optional<std::string>(headers.at("range")) : std::nullopt;
  auto plan = plan_media_response(size, type, range);
  // A refused plan carries its own status. 416 gets an answer built from the file's size, and 500
  // is logged before the general error answer.
  if (auto* refusal = std::get_if<MediaPlanRefusal>(&plan)) {
    if (refusal->status == 416) return media_unsatisfiable_response(size, origin);
    if (refusal->status == 500) {
      auto r = parse_byte_range(*range, size);
      // The end is inclusive, hence the added one: 0 to 99 is 100 bytes.
      log_emit(LogLevel::Error, kProtoTarget, "media protocol: chunk exceeds cap — refusing",
               {{"nbytes", std::to_string(r ? r->end - r->start + 1 : 0)},
                {"max", std::to_string(MEDIA_CHUNK_MAX)},
                {"path", path}});
    }
    return media_error_response(refusal->status, refusal->text, headers);
  }
  const auto& p = std::get<MediaServePlan>(plan);
  // HEAD gets the same plan as GET but returns before anything is read.
  if (request.method == "HEAD") return media_content_response(p, size, type, origin, true, {});
  if (p.length == 0) return media_content_response(p, size, type, origin, false, {});
  auto body = media_read_exact(file.fd, p.start, p.length);
  if (auto* fault = std::get_if<MediaReadFault>(&body)) {
    if (fault->kind == MediaReadFault::Seek) return media_error_response(500, "seek: " + fault->error, headers);
    log_emit(LogLevel::Warn, kProtoTarget, "media protocol: read failed", {{"path", path}, {"error", fault->error}});
    MediaAnswer a = media_error_response(500, "read: " + fault->error, headers);
    // Marks the failure as not to be stored, so a later request for the same file is not answered
    // from a cache.
    a.headers.emplace_back("cache-control", "no-store");
    return a;
  }
  return media_content_response(p, size, type, origin, false, std::move(std::get<std::string>(body)));
}

void respond_media(const platform::UriResponder& responder, MediaAnswer answer) {
  platform::UriResponse out;
  out.status = answer.status;
  // Assignment by name means that a header listed twice keeps only its last value.
  for (auto& [k, v] : answer.headers) out.headers[k] = v;
  out.body = std::move(answer.body);
  // An exception passing this point would unwind the worker's loop and cost the pool a thread.
  try {
    responder(std::move(out));
  } catch (...) {
    log_emit(LogLevel::Error, kProtoTarget,
             "media protocol: handing the answer to the webview failed unexpectedly; the process goes on",
             {{"panic", fault_message(std::current_exception())}});
  }
}

// Held by shared pointer from the pool, its workers and the fallback threads, so it outlives the
// pool while any of them still runs. mu guards the queue, the worker count and the stop flag;
// capacity and build are set before the first worker starts and not changed afterwards.
struct MediaProtocolPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<MediaJob> jobs;
  size_t capacity = 0;
  size_t workers = 0;
  bool stopped = false;
  Builder build;

  void run_job(MediaJob job) {
    MediaAnswer answer;
    try {
      answer = build(job.request);
    } catch (...) {
      log_emit(LogLevel::Error, kProtoTarget, "media protocol: handler panicked — returning 500",
               {{"panic", fault_message(std::current_exception())}});
      // The webview still gets an answer when the builder throws. The responder is called outside
      // this try block, so its own failure cannot lead to a second answer.
      answer = plain_text_response(500, "media handler error");
    }
    respond_media(job.responder, std::move(answer));
  }
};

MediaProtocolPool::MediaProtocolPool(size_t workers, size_t capacity, Builder build)
    : state_(std::make_shared<State>()) {
  state_->capacity = capacity;
  state_->build = std::move(build);
  for (size_t n = 0; n < workers; ++n) {
    const std::string name = fmt::format("media-proto-{}", n);
    auto started = spawn_named_thread(name, [st = state_] {
      for (;;) {
        MediaJob job;
        {
          std::unique_lock<std::mutex> g(st->mu);
          st->cv.wait(g, [&] { return st->stopped || !st->jobs.empty(); });
          // Waking with an empty queue means the pool was stopped. Jobs still queued at that
          // moment are worked off first.
          if (st->jobs.empty()) return;
          job = std::move(st->jobs.front());
          st->jobs.pop_front();
        }
        // Runs after the lock is released, so a slow file does not hold up dispatch or the other
        // workers.
        st->run_job(std::move(job));
      }
    });
    if (!started) {
      fmt::print(stderr, "media protocol: failed to spawn {}: {}\n", name, started.error());
      continue;
    }
    // Only threads that really started are counted, and dispatch relies on this to notice a pool
    // with none. The lock is needed because earlier workers already use the state.
    std::lock_guard<std::mutex> g(state_->mu);
    ++state_->workers;
  }
}

// Signals the workers but joins none; they finish the queue on their own share of the state.
MediaProtocolPool::~MediaProtocolPool() {
  {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->stopped = true;
  }
  state_->cv.notify_all();
}

// Decides under the lock and acts after it. The job is moved only when queued, so the other two
// outcomes still own its responder and can answer.
void MediaProtocolPool::dispatch(MediaJob job) {
  enum { Queued, Full, Disconnected } outcome;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    if (state_->workers == 0) {
      outcome = Disconnected;
    } else if (state_->jobs.size() >= state_->capacity) {
      outcome = Full;
    } else {
      state_->jobs.push_back(std::move(job));
      outcome = Queued;
    }
  }
  if (outcome == Queued) {
    state_->cv.notify_one();
    return;
  }
  if (outcome == Full) {
    log_emit(LogLevel::Warn, kProtoTarget, "media protocol: queue full — 503 media busy",
             {{"queue_cap", std::to_string(state_->capacity)}});
    // Answers from a separate thread, so the caller does not wait for the responder.
    spawn_named_thread("media-proto-busy", [responder = std::move(job.responder)] {
      respond_media(responder, plain_text_response(503, "media busy"));
    });
    return;
  }
  log::error(kProtoTarget, "media protocol: pool disconnected — one-shot fallback");
  spawn_named_thread("media-proto-fallback", [st = state_, j = std::move(job)]() mutable { st->run_job(std::move(j)); });
}

void media_protocol_handler(const platform::UriRequest& request, platform::UriResponder responder) {
  // Created on the first request and never deleted, so no destructor stops it at process exit.
  static MediaProtocolPool* pool =
      new MediaProtocolPool(MEDIA_WORKER_COUNT, MEDIA_QUEUE_CAPACITY, handle_media_protocol_request);
  pool->dispatch(MediaJob{request, std::move(responder)});
}

void set_media_scheme_token(const std::string& token) {
  std::lock_guard<std::mutex> g(g_scheme_token_mu);
  // Applies to requests checked from now on; an empty text shuts out webviews that depend on the
  // token.
  g_scheme_token = token;
}

}  // namespace morvet
