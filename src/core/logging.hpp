// Diagnostic logging: levels, targets, standard error and the daily file, and fatal-error reports.
#pragma once
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvet {

enum class LogLevel { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

using LogField = std::pair<std::string, std::string>;

struct LogRecord {
  LogLevel level;
  std::string target;
  std::string message;
  std::vector<LogField> fields;
};

// The environment variable holding the filter directives ("info", "debug,morvet_gui_lib::store=trace").
inline constexpr const char* kLogFilterEnv = "MORVET_GUI_LOG";
inline constexpr size_t kLogQueueCapacity = 128000;
// Of the warnings and errors of one kind (level, target, message) this many are written in each
// interval; the rest are counted and written as one summary line when the interval ends.
inline constexpr size_t kLogRepeatBurst = 20;
inline constexpr std::chrono::seconds kLogRepeatInterval{10};
// A message or field longer than this is logged masked up to here and its rest dropped with a note.
inline constexpr size_t kLogTextCapBytes = 64 * 1024;

// Sets up the pipeline once per process: filter, standard error, the queued daily file, the fatal
// error handlers; then logs the start-up line. Later calls do nothing.
void init_logging();

bool log_enabled(LogLevel level, std::string_view target);
void log_emit(LogLevel level, std::string_view target, std::string message, std::vector<LogField> fields = {});

// Observers see every record that passes the filter (tests, and the live log view).
using LogObserver = std::function<void(const LogRecord&)>;
uint64_t add_log_observer(LogObserver observer);
void remove_log_observer(uint64_t id);

// Forgets the counts of repeated warnings (a test that reads the log starts from none).
void reset_log_repeats();

// Lines queued for the file and not yet written (tests wait for it to drain).
void flush_log_file();

// Parses filter directives; nullopt when any directive does not parse.
struct LogFilter {
  LogLevel default_level = LogLevel::Info;
  std::vector<std::pair<std::string, LogLevel>> targets;  // longest prefix wins
  bool allows(LogLevel level, std::string_view target) const;
};
std::optional<LogFilter> parse_log_filter(std::string_view directives);

// One formatted line (without the line feed): "<RFC 3339 UTC, 6 digits>Z  INFO target: message k=v".
std::string format_log_line(const LogRecord& record, bool colour);

// "app.log.YYYY-MM-DD" for the current UTC day.
std::string daily_log_file_name();

namespace log {

template <class... A>
void at(LogLevel level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (!log_enabled(level, target)) return;
  log_emit(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  at(LogLevel::Trace, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  at(LogLevel::Debug, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  at(LogLevel::Info, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  at(LogLevel::Warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  at(LogLevel::Error, target, f, std::forward<A>(args)...);
}

}  // namespace log
}  // namespace morvet
