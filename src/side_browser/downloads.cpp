// The download steps every road shares, and the staging of the webview's own downloads.
#include "side_browser/downloads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "core/file_io.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "platform/opener.hpp"
#include "side_browser/page_script.hpp"
#include "stores/path_scope.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// Holds the steps that script-driven pulls and the webview's own downloads share: in-flight keys,
// name cleaning, the save dialog, staging paths, the final move and the events. A native download
// passes through save_side_browser_download at its request, which redirects it to a staging path
// and records it by URL, and again at its finish, which takes the record out, asks for a target
// and moves the file there. The in-flight keys and the pending records each have their own mutex,
// and neither is held while a dialog is open or an event is sent.
std::mutex& in_flight_mutex() {
  static std::mutex m;
  return m;
}
// Touch this set only with in_flight_mutex held. Being a function-local static, it is built on
// first use, whatever the order of other statics.
std::set<std::string>& in_flight_keys() {
  static std::set<std::string> keys;
  return keys;
}

// Expects exactly one UTF-8 character. Multi-byte characters pass, except the control range tested
// at the end.
bool is_unsafe_name_char(std::string_view ch) {
  if (ch.size() == 1) {
    const unsigned char c = static_cast<unsigned char>(ch[0]);
    if (c < 0x20 || c == 0x7F) return true;
    return std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos;
  }
  // U+0080 to U+009F.
  return ch.size() == 2 && static_cast<unsigned char>(ch[0]) == 0xC2 && static_cast<unsigned char>(ch[1]) <= 0x9F;
}

std::string_view trim_dots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// The last component as text when it is a plain UTF-8 file name.
std::optional<std::string> plain_file_name(const fs::path& p) {
  // A path that ends in a separator has an empty filename and so gives nullopt.
  const fs::path f = p.filename();
  const std::string s = f.string();
  if (s.empty() || s == "." || s == ".." || !is_valid_utf8(s)) return std::nullopt;
  return s;
}

uint64_t unix_millis() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A clock set before the epoch gives 0 instead of wrapping to a huge unsigned number.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::atomic<uint64_t>& staging_counter() {
  static std::atomic<uint64_t> counter{0};
  return counter;
}

// What the request step leaves for the finish step. When a record is found, its label and name
// take precedence over what the finish call brings.
struct PendingNativeDownload {
  std::string label;
  fs::path staging_path;
  std::string file_name;
};

std::mutex& pending_mutex() {
  static std::mutex m;
  return m;
}
// Keyed by download URL; use it only with pending_mutex held.
std::map<std::string, PendingNativeDownload>& pending_native_downloads() {
  static std::map<std::string, PendingNativeDownload> pending;
  return pending;
}

// Gives the window that hosts the webview, which the save dialogs take as their parent; nullopt
// when the shell has no webview of that label.
std::optional<std::string> window_of_webview(platform::Shell& shell, const std::string& label) {
  if (auto w = shell.webview(label)) return w->window;
  return std::nullopt;
}

// The destination proposed by the webview comes first, then the last part of the URL's path. A
// path of /a/report.pdf?x=1 gives "report.pdf"; a URL that ends in a slash or has no path gives
// "download". The result is only trimmed, not cleaned.
std::string native_download_name(const platform::NativeDownload& d) {
  if (auto n = plain_file_name(fs::path(d.destination))) {
    const std::string_view t = trim_unicode(*n);
    if (!t.empty()) return std::string(t);
  }
  std::string_view url = d.url;
  const auto scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    std::string_view rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("?#"));
    const auto slash = rest.find('/');
    if (slash != std::string_view::npos) {
      const std::string_view path = rest.substr(slash);
      const std::string_view last = trim_unicode(path.substr(path.rfind('/') + 1));
      if (!last.empty()) return std::string(last);
    }
  }
  return "download";
}

// Undoes the prefix that staging_file_path puts in front: "1234-7-my-file.txt" gives
// "my-file.txt", since only the first two dashes count. A name without two dashes, or with nothing
// after the second, is returned whole.
std::string name_from_staging(const std::optional<fs::path>& staging) {
  if (!staging) return "download";
  auto comp = plain_file_name(*staging);
  if (!comp) return "download";
  const std::string_view t = trim_unicode(*comp);
  if (t.empty()) return "download";
  const auto first = t.find('-');
  if (first != std::string_view::npos) {
    const auto second = t.find('-', first + 1);
    if (second != std::string_view::npos && second + 1 < t.size()) return std::string(t.substr(second + 1));
  }
  return std::string(t);
}

void emit_native(platform::Shell& shell, const char* phase, const std::string& label, const std::string& url,
                 std::optional<std::string> path, std::optional<bool> success, const std::string& name) {
  emit_side_browser_download(shell, {phase, label, url, std::move(path), success, name});
}

}  // namespace

// Matches the domain itself and its subdomains in any letter case. The dot in front of the suffix
// keeps out a longer host name that merely ends in the same letters.
bool is_partner_host(std::string_view host) {
  const std::string h = ascii_lower(host);
  return h == kPartnerDomain || ends_with(h, "." + std::string(kPartnerDomain));
}

Json download_event_json(const SideBrowserDownloadEvent& e) {
  Json j = Json::object();
  j["phase"] = e.phase;
  j["label"] = e.label;
  j["url"] = e.url;
  j["path"] = json_or_null(e.path);
  // null means that the outcome is not known yet, as in a "requested" event, and is distinct from
  // false.
  j["success"] = e.success ? Json(*e.success) : Json(nullptr);
  j["fileName"] = json_or_null(e.file_name);
  return j;
}

void emit_side_browser_download(platform::Shell& shell, const SideBrowserDownloadEvent& event) {
  // An exception from the shell is logged and goes no further, so a download's remaining steps do
  // not depend on its event being delivered.
  try {
    shell.emit(kSideBrowserDownloadEvent, download_event_json(event));
  } catch (const std::exception& e) {
    log_emit(LogLevel::Warn, kDownloadsLogTarget, "side-browser download emit failed", {{"error", e.what()}});
  }
}

InFlightMark mark_download_in_flight(const std::string& key) {
  // The lookup and the insertion share one lock, so two threads asking for the same key cannot
  // both get Added. A key already held is reported as Present even when the set is full. Each
  // Added needs a matching release_download_in_flight, or the key keeps its slot for good.
  std::lock_guard<std::mutex> g(in_flight_mutex());
  auto& keys = in_flight_keys();
  if (keys.contains(key)) return InFlightMark::Present;
  if (keys.size() >= kMaxDownloadsInFlight) return InFlightMark::Full;
  keys.insert(key);
  return InFlightMark::Added;
}

void release_download_in_flight(const std::string& key) {
  std::lock_guard<std::mutex> g(in_flight_mutex());
  // Erasing a key that is not in the set does nothing, so a second release does no harm.
  in_flight_keys().erase(key);
}

std::string unique_in_flight_key(std::string_view prefix) {
  // One counter serves all prefixes, so repeated calls with the same prefix give different keys
  // for the life of the process.
  static std::atomic<uint64_t> n{0};
  return std::string(prefix) + std::to_string(n.fetch_add(1));
}

std::string sanitize_download_name(std::string_view name) {
  std::string_view t = trim_unicode(name);
  if (t.empty()) return kDefaultDownloadName;
  // The cut comes before the replacement below; the other way round, separators would turn into
  // "_" and the folders would stay in the name. "C:\tmp\a?b.txt." is cut to "a?b.txt.", becomes
  // "a_b.txt." and ends as "a_b.txt".
  if (const auto sep = t.find_last_of("/\\"); sep != std::string_view::npos) t = t.substr(sep + 1);
  std::string cleaned;
  for (size_t i = 0; i < t.size();) {
    const size_t len = utf8_char_len(t, i);
    const std::string_view ch = t.substr(i, len);
    if (is_unsafe_name_char(ch)) cleaned.push_back('_');
    else cleaned.append(ch);
    i += len;
  }
  const std::string_view result = trim_dots(trim_unicode(cleaned));
  if (result.empty()) return kDefaultDownloadName;
  // The limit counts characters, not bytes, so a name in a multi-byte script can be longer than
  // 200 bytes.
  return utf8_first_chars(result, 200);
}

std::string loggable_url(std::string_view url, size_t max_chars) {
  // The query and fragment are cut off before the text reaches a log; without either,
  // find_first_of gives npos and the whole URL is kept.
  return utf8_first_chars(url.substr(0, url.find_first_of("?#")), max_chars);
}

std::optional<fs::path> choose_download_path(platform::Shell& shell, const std::string& label, std::string_view name) {
  const std::string cleaned = sanitize_download_name(name);
  std::optional<fs::path> start;
  std::error_code ec;
  const fs::path downloads = user_home_dir() / "Downloads";
  // When the folder is missing or cannot be examined, `start` stays empty and the dialog is given
  // no starting folder.
  if (fs::is_directory(downloads, ec)) start = downloads;
  std::optional<std::string> parent = window_of_webview(shell, label);
  // A webview that has gone away in the meantime leaves the main window as parent, or none if that
  // is gone too.
  if (!parent && shell.has_window("main")) parent = "main";
  log_emit(LogLevel::Info, kDownloadsLogTarget, "save dialog open", {{"webview_label", label}, {"suggested", cleaned}});
  auto chosen = shell.save_file(kSaveDialogTitle, cleaned, start, parent);
  if (!chosen) {
    log_emit(LogLevel::Info, kDownloadsLogTarget, "save dialog cancelled", {{"webview_label", label}});
    return std::nullopt;
  }
  return fs::path(*chosen);
}

Status write_download_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail("create: " + errno_text(errno));
  size_t done = 0;
  // write may take only part of the data, so the loop goes on from `done`. A call interrupted by a
  // signal is repeated rather than treated as a failure.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail("write: " + errno_text(err));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return fail("write: " + errno_text(errno));
  return {};
}

Status move_download_into_place(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return {};
  // rename cannot cross file systems, so a target on another volume is reached by copying and then
  // removing the source. If the copy fails, the source stays and its removal is left to the
  // caller, as both callers here do.
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(ec.message());
  remove_quietly(from);
  return {};
}

void create_parent_folders(const fs::path& path) {
  std::error_code ec;
  // An error is ignored here; a folder that is still missing makes the move that follows fail with
  // its own message.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
}

void finish_side_browser_download(platform::Shell& shell, const std::string& label, const std::string& name,
                                  const fs::path& path) {
  log_emit(LogLevel::Info, kDownloadsLogTarget, "download saved", {{"label", label}, {"path", path_text(path)}});
  // The file the user chose to save to, alone.
  learn_scope_of(path, ScopeLesson{ScopeEntry::File, ScopeVouch::User, {}});
  (void)reveal_in_finder(path.string());
  // The user may have changed the name in the dialog, so the event carries the name from the saved
  // path; the suggested one serves only when that is not plain UTF-8.
  const std::string file_name = plain_file_name(path).value_or(name);
  emit_side_browser_download(shell, {"finished", label, "download:" + file_name, path.string(), true, file_name});
}

void fail_side_browser_download(platform::Shell& shell, const std::string& label, const std::string& name,
                                const std::string& error, const std::optional<std::string>& payload_id) {
  log_emit(LogLevel::Warn, kDownloadsLogTarget, "download failed", {{"label", label}, {"error", error}});
  // With an id, the payload still held by the page is deleted, so a failed pull does not leave it
  // in the page's memory.
  if (payload_id) {
    (void)eval_side_browser_script(shell, label,
                                   "(function(){try{delete window.__zivoSbdlData[" + Json(*payload_id).dump() +
                                       "];}catch(e){}})()");
  }
  // A failure has no phase of its own: it is "finished" with success false and no path.
  emit_side_browser_download(shell, {"finished", label, "download:" + name, std::nullopt, false, name});
}

fs::path side_browser_staging_dir() { return app_home_dir() / "cache" / "side-browser-downloads"; }

// A name that fits the file system must not fail for the prefix put in front of it: the staging name
// keeps only the name's last bytes that fit (its extension among them), from a character's start. The
// saved file takes the download's own name, not this one.
fs::path staging_file_path(std::string_view name) {
  constexpr size_t kNameMax = 255;
  // The counter keeps two paths made within the same millisecond apart.
  const uint64_t counter = staging_counter().fetch_add(1);
  const std::string prefix = std::to_string(unix_millis()) + "-" + std::to_string(counter) + "-";
  // Lengths are in bytes. A 16-byte prefix and a 250-byte name make 266, so the first 11 bytes of
  // the name go and 239 remain; the loop below then drops the rest of any character cut in half.
  if (prefix.size() + name.size() > kNameMax) {
    name.remove_prefix(prefix.size() + name.size() - kNameMax);
    while (!name.empty() && (static_cast<unsigned char>(name.front()) & 0xC0) == 0x80) name.remove_prefix(1);
  }
  return side_browser_staging_dir() / (prefix + std::string(name));
}

// Every path returns true; how the download went is told through events and the log alone.
bool save_side_browser_download(platform::Shell& shell, const std::string& label, platform::NativeDownload& d) {
  const std::string& url = d.url;
  if (d.kind == platform::NativeDownload::Kind::Requested) {
    const std::string name = native_download_name(d);
    std::error_code ec;
    fs::create_directories(side_browser_staging_dir(), ec);
    const fs::path staging = staging_file_path(name);
    log_emit(LogLevel::Info, kDownloadsLogTarget, "download requested → staging",
             {{"label", label}, {"url", loggable_url(url)}, {"name", name}, {"staging", path_text(staging)}});
    {
      std::lock_guard<std::mutex> g(pending_mutex());
      // Recorded before the new destination is handed back, so the record is in place by the time
      // the finish call looks it up under the same URL.
      pending_native_downloads()[url] = {label, staging, name};
    }
    // This sends the webview's write to staging; the user is asked for a place only once the file
    // has arrived.
    d.destination = staging.string();
    emit_native(shell, "requested", label, url, std::nullopt, std::nullopt, name);
    return true;
  }

  std::optional<PendingNativeDownload> entry;
  {
    std::lock_guard<std::mutex> g(pending_mutex());
    auto& pending = pending_native_downloads();
    if (auto it = pending.find(url); it != pending.end()) {
      // Moved out and erased under one lock, so each record serves a single finish call.
      entry = std::move(it->second);
      pending.erase(it);
    }
  }
  std::optional<fs::path> staging;
  // The path the webview says it wrote outranks the one planned at the request. With no record
  // either, the name is worked out from the staging path, and with no path at all it is
  // "download".
  if (d.written_path) staging = fs::path(*d.written_path);
  else if (entry) staging = entry->staging_path;
  const std::string name = entry ? entry->file_name : name_from_staging(staging);
  const std::string who = entry ? entry->label : label;

  if (!d.success) {
    if (staging) remove_quietly(*staging);
    log_emit(LogLevel::Info, kDownloadsLogTarget, "download failed", {{"label", who}, {"url", loggable_url(url)}});
    emit_native(shell, "finished", who, url, std::nullopt, false, name);
    return true;
  }
  if (!staging) {
    log_emit(LogLevel::Warn, kDownloadsLogTarget, "download finished without path", {{"label", who}, {"url", loggable_url(url)}});
    emit_native(shell, "finished", who, url, std::nullopt, false, name);
    return true;
  }
  std::error_code ec;
  // symlink_status does not follow links, so a link counts as present even when its target is
  // missing. A reported success with no file behind it is turned into a failed finish before any
  // dialog opens.
  if (!fs::exists(fs::symlink_status(*staging, ec)) || ec) {
    log_emit(LogLevel::Warn, kDownloadsLogTarget, "download staging missing",
             {{"label", who}, {"url", loggable_url(url)}, {"staging", path_text(*staging)}});
    emit_native(shell, "finished", who, url, std::nullopt, false, name);
    return true;
  }
  auto chosen = shell.save_file(kSaveDialogTitle, name, std::nullopt, window_of_webview(shell, label));
  if (!chosen) {
    // From here on, a way out that does not move the file has to delete the staging copy, as
    // nothing else in this function does.
    remove_quietly(*staging);
    log_emit(LogLevel::Info, kDownloadsLogTarget, "download save cancelled", {{"label", who}, {"url", loggable_url(url)}});
    emit_native(shell, "cancelled", who, url, std::nullopt, false, name);
    return true;
  }
  const fs::path target(*chosen);
  create_parent_folders(target);
  if (auto moved = move_download_into_place(*staging, target); !moved) {
    log_emit(LogLevel::Warn, kDownloadsLogTarget, "download finalize failed", {{"error", "copy download: " + moved.error()}});
    remove_quietly(*staging);
    emit_native(shell, "finished", who, url, std::nullopt, false, name);
    return true;
  }
  // This road does not go through finish_side_browser_download, so it teaches the scope itself.
  // Its event carries the original URL instead of a "download:" text, and the file is not
  // revealed.
  learn_scope_of(target, ScopeLesson{ScopeEntry::File, ScopeVouch::User, {}});
  const std::string saved_name = plain_file_name(target).value_or(name);
  log_emit(LogLevel::Info, kDownloadsLogTarget, "download saved",
           {{"label", who}, {"url", loggable_url(url)}, {"path", path_text(target)}});
  emit_native(shell, "finished", who, url, target.string(), true, saved_name);
  return true;
}

}  // namespace morvet
