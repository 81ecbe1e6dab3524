// The logging pipeline: filter, coloured standard error, a bounded queue to the daily file, fatal reports.
#include "core/logging.hpp"
#include "core/secret_mask.hpp"
#include "core/secret_shapes.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "core/log_file.hpp"
#include "core/log_limiter.hpp"
#include "core/os_thread.hpp"
#include "core/paths.hpp"

namespace morvet {

namespace {

// Takes a log record through a level and target filter, a repeat limit for warnings and errors,
// and masking, then writes it to standard error, queues it for the daily file and hands it to the
// observers. One leaked Pipeline holds the shared state behind mu; log_emit copies what it needs
// under that lock and writes after letting it go, while a FileQueue worker does the file writes.
// Before init_logging there is no file, but records still reach standard error. Fatal signals and
// std::terminate bypass all this and write their report straight to descriptors.
constexpr const char* kTarget = "morvet_gui_lib::logging";

// The names are padded to five characters so that the targets after them line up.
const char* level_text(LogLevel l) {
  switch (l) {
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return " INFO";
    case LogLevel::Warn: return " WARN";
    case LogLevel::Error: return "ERROR";
  }
  return " INFO";
}

const char* level_colour(LogLevel l) {
  switch (l) {
    case LogLevel::Trace: return "\x1b[35m";
    case LogLevel::Debug: return "\x1b[34m";
    case LogLevel::Info: return "\x1b[32m";
    case LogLevel::Warn: return "\x1b[33m";
    case LogLevel::Error: return "\x1b[31m";
  }
  return "";
}

std::optional<LogLevel> parse_level(std::string_view s) {
  std::string l;
  for (char c : s) l.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (l == "trace") return LogLevel::Trace;
  if (l == "debug") return LogLevel::Debug;
  if (l == "info") return LogLevel::Info;
  if (l == "warn" || l == "warning") return LogLevel::Warn;
  if (l == "error") return LogLevel::Error;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The file side: one worker drains a bounded queue into the file of the current UTC day.
class FileQueue {
 public:
  explicit FileQueue(fs::path dir) : file_(std::move(dir)) {
    // The queue is never freed, so its worker is neither joined nor let go: it writes until the process ends
    // (the exit's own last lines included), after the thread registry's stop. A worker that cannot start
    // leaves the lines queued; flush gives up on them after its wait.
    if (auto started = OsThread::start("log-writer", [this](std::stop_token) { run(); })) worker_ = std::move(*started);
  }

  void push(std::string line) {
    std::lock_guard<std::mutex> g(mu_);
    // A full queue drops the new line instead of making the logging thread wait for the disk.
    if (queue_.size() >= kLogQueueCapacity) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(line));
    cv_.notify_one();
  }

  void flush() {
    std::unique_lock<std::mutex> g(mu_);
    // An empty queue is not enough: the worker empties it by a swap before the lines are on file,
    // so writing_ must be false too. After five seconds the wait ends either way, and the caller
    // is not told which it was.
    drained_.wait_for(g, std::chrono::seconds(5), [this] { return queue_.empty() && !writing_; });
  }

 private:
  void run() {
    std::unique_lock<std::mutex> g(mu_);
    while (true) {
      cv_.wait(g, [this] { return !queue_.empty(); });
      std::deque<std::string> batch;
      // Taking the whole queue in one swap lets the lock go during the file write, so push never
      // waits for the disk. Only this thread touches file_, which has no lock of its own.
      batch.swap(queue_);
      writing_ = true;
      g.unlock();
      write_batch(batch);
      g.lock();
      writing_ = false;
      // Lines pushed during the write keep the waiters asleep until a later batch ends with the
      // queue empty.
      if (queue_.empty()) drained_.notify_all();
    }
  }

  void write_batch(const std::deque<std::string>& batch) { file_.write(daily_log_file_name(), batch); }

  DailyLogFile file_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable drained_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  uint64_t dropped_ = 0;
  OsThread worker_;
};

// Every access to the members goes through mu. It is not held while a record is formatted or
// written, or while an observer runs.
struct Pipeline {
  std::mutex mu;
  LogFilter filter;
  FileQueue* file = nullptr;  // never freed: the worker runs until the process ends
  std::vector<std::pair<uint64_t, LogObserver>> observers;
  uint64_t next_observer = 1;
  bool initialised = false;
  LogRepeatLimiter repeats{kLogRepeatBurst, kLogRepeatInterval};
};

// A limited kind: the level, the target and the start of the message, so a summary can name them.
std::string repeat_kind(LogLevel level, std::string_view target, std::string_view message) {
  // The key is one level digit, the target, a line feed and the message start, so a Warn from
  // "net" saying "refused" gives "3net\nrefused". summary_record takes it apart again, so the two
  // must change together.
  std::string kind(1, static_cast<char>('0' + static_cast<int>(level)));
  kind.append(target);
  kind.push_back('\n');
  // Messages that agree in their first 256 bytes count as one kind, which also bounds the size of
  // the keys.
  kind.append(message.substr(0, 256));
  return kind;
}

LogRecord summary_record(const LogRepeatLimiter::Summary& s) {
  const size_t nl = s.kind.find('\n');
  LogRecord rec;
  rec.level = static_cast<LogLevel>(s.kind[0] - '0');
  // In "3net\nrefused" the line feed is at 4, so three characters from position 1 give "net".
  rec.target = s.kind.substr(1, nl - 1);
  rec.message = log_summary_text(s) + ": " + s.kind.substr(nl + 1);
  return rec;
}

Pipeline& pipeline() {
  static Pipeline* p = new Pipeline();  // intentionally leaked; used until the very end
  return *p;
}

// ---- fatal reports ------------------------------------------------------------------------------

// Prepared at set-up so the signal handler needs no allocation, locale or time-zone lookup.
char g_panic_log_path[4096];
char g_log_dir[4096];
long g_utc_offset_seconds = 0;
// Indexed by signal number, so a signal added to kFatalSignals must have a number below 32.
struct sigaction g_previous[32];
const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
std::terminate_handler g_previous_terminate = nullptr;

// Goes on after a partial write and retries one that a signal interrupted. Any other failure ends
// it silently, since a fatal report has nowhere to send an error.
void safe_write(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return;
    }
    s += w;
    n -= static_cast<size_t>(w);
  }
}

// Appends decimal digits, zero-padded to `width`; async-signal-safe.
char* put_num(char* p, long v, int width) {
  // Digits come out lowest first and are copied back in reverse: 7 at width 2 is stored as '7',
  // '0' and written as "07". The width must not pass the 24 bytes of buf, and a minus sign comes
  // on top of the width.
  char buf[24];
  int n = 0;
  bool neg = v < 0;
  unsigned long u = neg ? static_cast<unsigned long>(-v) : static_cast<unsigned long>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  while (n < width) buf[n++] = '0';
  if (neg) *p++ = '-';
  while (n > 0) *p++ = buf[--n];
  return p;
}

void civil_from_days(long z, long& y, unsigned& m, unsigned& d) {
  // Turns days since 1970-01-01 into a Gregorian date, counting years from March so that the leap
  // day falls at a year's end. Day 0 becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10,
  // which gives day 1, month 1 and year 1969, raised to 1970 by the last line because January and
  // February belong to the year before in this count.
  z += 719468;
  // Division truncates toward zero, so a negative z is lowered first to round down: -1 gives era
  // -1, not 0.
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// "%Y-%m-%d %H:%M:%S%.3f %z" in local time, from the offset captured at set-up.
char* put_local_time(char* p, char* date_out) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  long secs = ts.tv_sec + g_utc_offset_seconds;
  long days = secs / 86400;
  long rem = secs % 86400;
  // Times before 1970 leave a negative remainder: -3600 seconds become day -1 with 82800 left,
  // which is 23:00.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  long y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char* start = p;
  p = put_num(p, y, 4);
  *p++ = '-';
  p = put_num(p, m, 2);
  *p++ = '-';
  p = put_num(p, d, 2);
  // The date is also handed out by itself for the daily file's name; with a four-digit year the
  // caller needs eleven bytes for it.
  if (date_out != nullptr) {
    std::memcpy(date_out, start, static_cast<size_t>(p - start));
    date_out[p - start] = '\0';
  }
  *p++ = ' ';
  p = put_num(p, rem / 3600, 2);
  *p++ = ':';
  p = put_num(p, (rem / 60) % 60, 2);
  *p++ = ':';
  p = put_num(p, rem % 60, 2);
  *p++ = '.';
  p = put_num(p, ts.tv_nsec / 1000000, 3);
  *p++ = ' ';
  long off = g_utc_offset_seconds;
  *p++ = off < 0 ? '-' : '+';
  // The sign is already written, so the division works on the size alone: -19800 gives "-0530".
  if (off < 0) off = -off;
  p = put_num(p, off / 3600, 2);
  p = put_num(p, (off / 60) % 60, 2);
  return p;
}

// Builds and writes a report: panic.log, the local day's log file, standard error.
void write_panic_report_raw(const char* location, const char* message) {
  // Static, so the 16 KiB do not come off the stack of a thread that may have little left.
  static char report[16384];
  char date[16] = {0};
  char* p = report;
  char* end = report + sizeof(report) - 1;
  p = put_local_time(p, date);
  const char* mid = " PANIC thread=";
  // Text that does not fit is cut at the buffer's end, so a very long message loses its tail and
  // the line feed after it.
  auto put_str = [&](const char* s) {
    while (*s != '\0' && p < end) *p++ = *s++;
  };
  put_str(mid);
  char name[32] = {0};
  // On Linux the first thread's id equals the process id, so it is reported as "main" without
  // asking for its thread name.
  if (::syscall(SYS_gettid) == ::getpid()) {
    std::strcpy(name, "main");
  } else if (::prctl(PR_GET_NAME, name, 0, 0, 0) != 0 || name[0] == '\0') {
    std::strcpy(name, "<unnamed>");
  }
  put_str(name);
  put_str(" at ");
  put_str(location);
  put_str(": ");
  put_str(message);
  put_str("\n");
  size_t head = static_cast<size_t>(p - report);

  // The stack is kept as plain addresses; backtrace_symbols_fd later writes the symbols straight
  // to a descriptor, without the malloc that backtrace_symbols needs.
  void* frames[64];
  int nframes = ::backtrace(frames, 64);

  ::mkdir(g_log_dir, 0777);
  // Holds the longest g_log_dir (4095 characters), the nine of "/app.log." and the date; the copy
  // loops below check no bound, so these sizes must stay in step.
  char daily[4200];
  {
    char* q = daily;
    const char* s = g_log_dir;
    while (*s != '\0') *q++ = *s++;
    const char* f = "/app.log.";
    while (*f != '\0') *q++ = *f++;
    const char* dd = date;
    while (*dd != '\0') *q++ = *dd++;
    *q = '\0';
  }
  // The date here is the local day, while daily_log_file_name uses the UTC day: at +0200, 00:30 on
  // the 5th is still the 4th in UTC, so the report goes to a different file from the worker's
  // lines.
  const char* targets[] = {g_panic_log_path, daily};
  for (const char* path : targets) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    // A file that cannot be opened is skipped, so the other one and standard error still get the
    // report.
    if (fd < 0) continue;
    safe_write(fd, report, head);
    ::backtrace_symbols_fd(frames, nframes, fd);
    safe_write(fd, "\n", 1);
    ::close(fd);
  }
  safe_write(2, report, head);
  ::backtrace_symbols_fd(frames, nframes, 2);
  safe_write(2, "\n", 1);
}

const char* signal_text(int sig) {
  switch (sig) {
    case SIGSEGV: return "fatal signal SIGSEGV (invalid memory access)";
    case SIGBUS: return "fatal signal SIGBUS (bus error)";
    case SIGILL: return "fatal signal SIGILL (illegal instruction)";
    case SIGFPE: return "fatal signal SIGFPE (arithmetic error)";
    case SIGABRT: return "fatal signal SIGABRT (abort)";
  }
  return "fatal signal";
}

void fatal_signal_handler(int sig, siginfo_t*, void*) {
  write_panic_report_raw("<signal>", signal_text(sig));
  // Hand on to the handler installed before ours, then let the signal take its course.
  sigaction(sig, &g_previous[sig], nullptr);
  // The signal is blocked while its own handler runs, as SA_NODEFER is not set, so this one is
  // delivered only after the return and then meets the restored action.
  raise(sig);
}

void terminate_handler() {
  // Reporting for this path happens once; the abort that follows must not report again.
  static std::atomic<bool> reported{false};
  if (!reported.exchange(true)) {
    std::string message = "<non-text panic payload>";
    // Rethrowing is how the type is found again; an exception that is neither a std::exception nor
    // a string keeps the placeholder text.
    if (auto ex = std::current_exception()) {
      try {
        std::rethrow_exception(ex);
      } catch (const std::exception& e) {
        message = e.what();
      } catch (const std::string& s) {
        message = s;
      } catch (const char* s) {
        message = s;
      } catch (...) {
      }
    } else {
      message = "std::terminate called without an active exception";
    }
    // With the default action back, the abort at the end of this path does not enter
    // fatal_signal_handler and write a second report.
    signal(SIGABRT, SIG_DFL);
    write_panic_report_raw("<terminate>", message.c_str());
  }
  // Reached when there is no previous handler, or when one returns, the abort below makes sure
  // this function never does, as a terminate handler must not.
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

void install_fatal_handlers(const fs::path& log_dir) {
  // The paths and the offset are filled in before the first sigaction, since a signal may arrive
  // as soon as a handler is in place.
  std::snprintf(g_log_dir, sizeof(g_log_dir), "%s", log_dir.c_str());
  std::snprintf(g_panic_log_path, sizeof(g_panic_log_path), "%s/panic.log", log_dir.c_str());
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  g_utc_offset_seconds = local.tm_gmtoff;
  void* warm[1];
  ::backtrace(warm, 1);  // loads the unwinder now, not inside a signal handler
  g_previous_terminate = std::set_terminate(terminate_handler);
  for (int sig : kFatalSignals) {
    struct sigaction sa {};
    sa.sa_sigaction = fatal_signal_handler;
    // SA_SIGINFO selects the three-argument handler. SA_ONSTACK runs it on the thread's alternate
    // stack where one is set, without which a stack overflow would leave no room to run it.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, &g_previous[sig]);
  }
}

std::string utc_timestamp_micros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm t {};
  gmtime_r(&ts.tv_sec, &t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000);
}

}  // namespace

bool LogFilter::allows(LogLevel level, std::string_view target) const {
  LogLevel threshold = default_level;
  size_t best = 0;
  for (const auto& [prefix, lvl] : targets) {
    // A prefix matches only at a "::" boundary: "a::b" covers "a::b" and "a::b::c" but not
    // "a::bc". Since >= is used, the later of two equal prefixes wins.
    if (prefix.size() >= best && target.substr(0, prefix.size()) == prefix &&
        (target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::")) {
      best = prefix.size();
      threshold = lvl;
    }
  }
  return level >= threshold;
}

std::optional<LogFilter> parse_log_filter(std::string_view directives) {
  LogFilter f;
  bool any = false;
  while (!directives.empty()) {
    size_t comma = directives.find(',');
    std::string_view d = trim(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (d.empty()) continue;
    size_t eq = d.find('=');
    // Without '=' a word is a level for the default or else a target: "info,net=warn" sets the
    // default to Info and net to Warn. A later default replaces an earlier one.
    if (eq == std::string_view::npos) {
      if (auto lvl = parse_level(d)) {
        f.default_level = *lvl;
      } else if (d.find_first_of(" \t") == std::string_view::npos) {
        f.targets.emplace_back(std::string(d), LogLevel::Trace);  // a bare target enables everything in it
      } else {
        return std::nullopt;
      }
    } else {
      auto lvl = parse_level(trim(d.substr(eq + 1)));
      std::string_view target = trim(d.substr(0, eq));
      if (!lvl || target.empty()) return std::nullopt;
      f.targets.emplace_back(std::string(target), *lvl);
    }
    any = true;
  }
  // Empty parts are skipped, so a text of only commas and blanks ends here and counts as no
  // filter.
  if (!any) return std::nullopt;
  return f;
}

std::string format_log_line(const LogRecord& r, bool colour) {
  std::string line = utc_timestamp_micros();
  line += ' ';
  if (colour) {
    line += level_colour(r.level);
    line += level_text(r.level);
    line += "\x1b[0m ";
    line += "\x1b[2m";
    line += r.target;
    line += ":\x1b[0m ";
  } else {
    line += level_text(r.level);
    line += ' ';
    line += r.target;
    line += ": ";
  }
  line += r.message;
  for (const auto& [k, v] : r.fields) {
    line += ' ';
    line += k;
    line += '=';
    line += v;
  }
  return line;
}

std::string daily_log_file_name() {
  time_t now = time(nullptr);
  struct tm t {};
  gmtime_r(&now, &t);
  return fmt::format("app.log.{:04}-{:02}-{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

void init_logging() {
  (void)ensure_app_home();
  const fs::path log_dir = app_home_dir() / "logs";
  Pipeline& p = pipeline();
  {
    std::lock_guard<std::mutex> g(p.mu);
    if (p.initialised) return;
    p.initialised = true;
    install_fatal_handlers(log_dir);
    const char* env = std::getenv(kLogFilterEnv);
    std::optional<LogFilter> f;
    // An unset, non-UTF-8 or unparsable value leaves f empty, and the default filter then passes
    // Info and above for every target.
    if (env != nullptr && is_valid_utf8(env)) f = parse_log_filter(env);
    p.filter = f.value_or(LogFilter{});
    p.file = new FileQueue(log_dir);
  }
  // Stays outside the block because log_emit locks mu itself, and a std::mutex must not be locked
  // twice by one thread.
  log_emit(LogLevel::Info, kTarget, "diagnostic file logging enabled (daily rotate app.log.YYYY-MM-DD)",
           {{"path", log_dir.string()}});
}

bool log_enabled(LogLevel level, std::string_view target) {
  Pipeline& p = pipeline();
  std::lock_guard<std::mutex> g(p.mu);
  return p.filter.allows(level, target);
}

namespace {

void write_record(LogRecord rec, FileQueue* file, const std::vector<LogObserver>& observers) {
  // Whatever a caller put in the line, no held secret or token-shaped text reaches a log.
  rec.message = mask_secrets_capped(rec.message, kLogTextCapBytes);
  // The record is rewritten in place before any output, so standard error, the file and the
  // observers all get the masked text. Masking must stay ahead of all three.
  for (auto& [key, value] : rec.fields) {
    value = name_says_secret(key) && !value.empty() ? kRedactedMarker : mask_secrets_capped(value, kLogTextCapBytes);
  }
  // format_log_line reads the clock itself, so the coloured line and the file line of one record
  // can differ in their timestamps.
  std::string err_line = format_log_line(rec, true);
  err_line += '\n';
  std::fwrite(err_line.data(), 1, err_line.size(), stderr);
  if (file != nullptr) file->push(format_log_line(rec, false));
  for (const auto& o : observers) o(rec);
}

}  // namespace

// Decides under the lock and writes outside it, so an observer may itself log, or add and remove
// observers, without a deadlock. As the observers are copied, one removed meanwhile can still
// receive this record.
void log_emit(LogLevel level, std::string_view target, std::string message, std::vector<LogField> fields) {
  Pipeline& p = pipeline();
  std::vector<LogObserver> observers;
  std::vector<LogRepeatLimiter::Summary> ended;
  FileQueue* file = nullptr;
  bool admitted = true;
  {
    std::lock_guard<std::mutex> g(p.mu);
    if (!p.filter.allows(level, target)) return;
    const auto now = LogRepeatLimiter::Clock::now();
    // Warnings and errors repeat in floods (a refused request each); the rest is written as it comes.
    if (level >= LogLevel::Warn) admitted = p.repeats.admit(repeat_kind(level, target, message), now, ended);
    else p.repeats.sweep(now, ended);
    // A held-back record still goes on when its call closed some windows, because those summaries
    // exist only in ended and would be lost.
    if (!admitted && ended.empty()) return;
    file = p.file;
    for (const auto& [id, o] : p.observers) observers.push_back(o);
  }
  // Summaries go first, as they tell of an interval already over. They go straight to
  // write_record, so they are neither filtered nor counted as repeats.
  for (const auto& s : ended) write_record(summary_record(s), file, observers);
  if (!admitted) return;
  write_record(LogRecord{level, std::string(target), std::move(message), std::move(fields)}, file, observers);
}

uint64_t add_log_observer(LogObserver observer) {
  Pipeline& p = pipeline();
  std::lock_guard<std::mutex> g(p.mu);
  uint64_t id = p.next_observer++;
  p.observers.emplace_back(id, std::move(observer));
  return id;
}

void remove_log_observer(uint64_t id) {
  Pipeline& p = pipeline();
  std::lock_guard<std::mutex> g(p.mu);
  std::erase_if(p.observers, [id](const auto& e) { return e.first == id; });
}

void reset_log_repeats() {
  Pipeline& p = pipeline();
  std::lock_guard<std::mutex> g(p.mu);
  // Counts not yet reported are discarded without a summary.
  p.repeats = LogRepeatLimiter{kLogRepeatBurst, kLogRepeatInterval};
}

void flush_log_file() {
  FileQueue* file = nullptr;
  {
    Pipeline& p = pipeline();
    std::lock_guard<std::mutex> g(p.mu);
    file = p.file;
  }
  // The wait runs after mu is released, so other threads can go on logging during it. Before
  // init_logging there is no queue and nothing to wait for.
  if (file != nullptr) file->flush();
}

}  // namespace morvet
