// The shown folders of the application home and the secret files of both homes, by place and identity.
#include "core/home_areas.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/atomic_replace.hpp"
#include "core/dead_temporaries.hpp"
#include "core/json.hpp"
#include "core/open_inside.hpp"
#include "core/paths.hpp"
#include "core/scoped_fd.hpp"
#include "core/whole_file.hpp"

namespace morvet {

namespace {

bool is_empty_relative(const fs::path& rel) {
  for (const auto& c : rel) {
    const std::string s = c.string();
    if (!s.empty() && s != ".") return false;
  }
  return true;
}

std::vector<std::string> parts_of(std::string_view pattern) {
  std::vector<std::string> parts;
  for (size_t start = 0; start <= pattern.size();) {
    const size_t slash = std::min(pattern.find('/', start), pattern.size());
    if (slash > start) parts.emplace_back(pattern.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// One "*" at most: the name begins with what stands before it and ends with what follows.
bool name_matches(std::string_view pattern, std::string_view name) {
  const size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == name;
  const std::string_view head = pattern.substr(0, star), tail = pattern.substr(star + 1);
  return name.size() >= head.size() + tail.size() && name.starts_with(head) && name.ends_with(tail);
}

bool matches_place(const std::string& pattern, const fs::path& rel) {
  const std::vector<std::string> want = parts_of(pattern);
  size_t i = 0;
  for (const auto& c : rel.lexically_normal()) {
    const std::string s = c.string();
    if (s.empty() || s == ".") continue;
    if (i >= want.size() || !name_matches(want[i], s)) return false;
    ++i;
  }
  return i == want.size();
}

std::string joined(const std::vector<std::string>& parts, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) out += (out.empty() ? "" : "/") + parts[i];
  return out;
}

void add_identity(int dir, const std::string& rel, std::vector<FileIdentity>& out) {
  struct stat st {};
  if (::fstatat(dir, rel.c_str(), &st, 0) == 0) out.push_back(identity_of(st));
}

// The identities of what the pattern's parts name below `dir`, links followed: a place without "*" is
// one lookup; at a "*" the folder is listed and the rest looked up below each match.
void collect_identities(int dir, const std::vector<std::string>& parts, size_t at, std::vector<FileIdentity>& out) {
  size_t star = at;
  while (star < parts.size() && parts[star].find('*') == std::string::npos) ++star;
  if (star == parts.size()) {
    add_identity(dir, joined(parts, at, parts.size()), out);
    return;
  }
  const std::string prefix = joined(parts, at, star);
  ScopedFd sub(::openat(dir, prefix.empty() ? "." : prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (sub.fd < 0) return;
  for (const auto& n : folder_names(sub.fd)) {
    if (!name_matches(parts[star], n)) continue;
    if (star + 1 == parts.size()) {
      add_identity(sub.fd, n, out);
      continue;
    }
    ScopedFd next(::openat(sub.fd, n.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (next.fd >= 0) collect_identities(next.fd, parts, star + 1, out);
  }
}

void collect_home(const fs::path& home, const std::vector<std::string>& patterns, std::vector<FileIdentity>& out) {
  ScopedFd dir(::open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return;
  for (const auto& p : patterns) {
    const auto parts = parts_of(p);
    if (!parts.empty()) collect_identities(dir.fd, parts, 0, out);
  }
}

}  // namespace

const std::vector<std::string>& app_home_shown_folders() {
  // The general workspace, pasted attachments, wallpapers, generated images and sounds, quote packs,
  // the thumbnail and poster caches, side-browser downloads being saved, and the private agent home
  // (its sessions' media; its logins stay private by the CLI home rule).
  static const std::vector<std::string> folders = {"workspaces",
                                                   "attachments",
                                                   "wallpapers",
                                                   "conjure",
                                                   "audio",
                                                   "x-evidence/packs",
                                                   "cache/image-thumbs",
                                                   "cache/video-posters",
                                                   "cache/side-browser-downloads",
                                                   kPrivateAgentHome};
  return folders;
}

const std::vector<std::string>& cli_home_secret_places() {
  static const std::vector<std::string> files = {"auth.json", ".morvet.json", "config.toml", "mcp_credentials.json"};
  return files;
}

const std::vector<std::string>& app_home_secret_places() {
  static const std::vector<std::string> files = [] {
    std::vector<std::string> f = {"secrets.json",
                                  "bridge.key",
                                  "bridge.sock",
                                  "single-instance.lock",
                                  "single-instance.sock",
                                  "membership_session.json",
                                  "mcp_credentials.json",
                                  "accounts/index.json",
                                  "accounts/*/auth.json",
                                  "cloud_device.json",
                                  "remote/channel-secrets.json",
                                  "remote/channels.json",
                                  "remote/bridge-config.json",
                                  "remote/weixin/*/context_tokens.json",
                                  "remote/dingtalk-webhooks/*.json"};
    for (const char* agent_home : {kPrivateAgentHome, "agent-home-official"}) {
      for (const auto& c : cli_home_secret_places()) f.push_back(std::string(agent_home) + "/" + c);
    }
    return f;
  }();
  return files;
}

bool cli_home_private(const fs::path& relative) {
  return std::any_of(cli_home_secret_places().begin(), cli_home_secret_places().end(),
                     [&](const std::string& p) { return matches_place(p, relative); });
}

bool app_home_private(const fs::path& relative) {
  if (is_empty_relative(relative)) return true;
  const fs::path rel = relative.lexically_normal();
  if (path_starts_with(rel, kPrivateAgentHome)) return cli_home_private(rel.lexically_relative(kPrivateAgentHome));
  for (const auto& folder : app_home_shown_folders()) {
    if (path_starts_with(rel, folder)) return false;
  }
  return true;
}

namespace {

// Entries looked through at most, and folders deep: a larger home is judged private throughout. A look
// is taken only when a file of many names changed since the last one, so a large home is affordable.
constexpr size_t kPrivateWalkEntries = 2000000;
constexpr int kPrivateWalkDepth = 24;

bool shown_place(const fs::path& rel) {
  for (const auto& folder : app_home_shown_folders()) {
    if (path_starts_with(rel, folder)) return true;
  }
  return false;
}

// Collects the files of more than one name in the private part below `dir`.
void walk_private(int dir, const fs::path& rel, int depth, size_t& seen, PrivateFiles::Linked& out) {
  if (depth > kPrivateWalkDepth) {
    out.too_large = true;
    return;
  }
  for (const auto& n : folder_names(dir)) {
    if (out.too_large) return;
    if (++seen > kPrivateWalkEntries) {
      out.too_large = true;
      return;
    }
    const fs::path child = rel / n;
    if (shown_place(child)) continue;
    struct stat st {};
    if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) out.ids.push_back(identity_of(st));
    if (!S_ISDIR(st.st_mode)) continue;
    ScopedFd sub(::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.fd >= 0) walk_private(sub.fd, child, depth + 1, seen, out);
  }
}

// The path below `home` when it lies there, else nothing.
std::optional<fs::path> below(const fs::path& path, const fs::path& home) {
  if (home.empty() || !path_starts_with(path, home)) return std::nullopt;
  return path.lexically_relative(home);
}

}  // namespace

namespace {

std::atomic<uint64_t> g_private_walks{0};

// The last look through the private part, and when it began (by the clock of the files' change times).
struct LinkedLook {
  fs::path home;
  PrivateFiles::Linked found;
  struct timespec began {};
};
std::mutex g_look_mu;  // one look at a time
std::mutex g_last_look_mu;
std::shared_ptr<const LinkedLook> g_last_look;

bool changed_since(const struct stat& st, const struct timespec& t) {
  return st.st_ctim.tv_sec > t.tv_sec || (st.st_ctim.tv_sec == t.tv_sec && st.st_ctim.tv_nsec >= t.tv_nsec);
}

std::shared_ptr<const LinkedLook> last_look() {
  std::lock_guard<std::mutex> g(g_last_look_mu);
  return g_last_look;
}

// The files of many names of the home's private part, looked through again only when the file judged
// changed (its change time: a new name, a new file) since the last look began. A file that entered the
// private part, or took another name there, did so after that look if it was missed by it, and its
// change time says so; every other file's answer stands.
std::shared_ptr<const LinkedLook> linked_for(const fs::path& home, const struct stat& st) {
  auto fresh = [&](const std::shared_ptr<const LinkedLook>& l) {
    return l && l->home == home && !changed_since(st, l->began);
  };
  if (auto l = last_look(); fresh(l)) return l;
  std::lock_guard<std::mutex> one(g_look_mu);
  if (auto l = last_look(); fresh(l)) return l;
  auto look = std::make_shared<LinkedLook>();
  look->home = home;
  // The coarse clock is the one the file system stamps change times with: a change after this reading
  // is stamped no earlier.
  ::clock_gettime(CLOCK_REALTIME_COARSE, &look->began);
  look->found = app_home_private_linked(home);
  std::lock_guard<std::mutex> g(g_last_look_mu);
  g_last_look = look;
  return look;
}

// The identities noted by note_replaced_private_file, as last read from their file.
// What tells one version of the note from another: it is only ever replaced, never written in place.
struct NoteStamp {
  bool exists = false;
  FileIdentity id;
  off_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const NoteStamp&) const = default;
};

NoteStamp note_stamp(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  return {true, identity_of(st), st.st_size,
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

// The note's text; empty when it cannot be read (capped: the note holds a bounded list).
std::string note_text(const fs::path& file) {
  WholeFile read = read_file_whole(file, WholeFileHow{.cap = size_t{8} << 20, .follow_link = false});
  return read.read() ? std::move(read.text) : std::string();
}

struct ReplacedKnown {
  fs::path file;
  NoteStamp stamp;
  std::shared_ptr<const std::vector<ReplacedCopy>> copies = std::make_shared<const std::vector<ReplacedCopy>>();
  bool read = false;
};
std::mutex g_replaced_mu;
ReplacedKnown g_replaced;
// Noted copies that readers found gone (their number holds a new file), dropped at the note's next write.
std::vector<ReplacedCopy> g_replaced_gone;
// Noted copies without a birth time whose inode a reader found still carrying the noted modification
// time, with the inode's birth time: they keep it from then on, in memory at once and in the note at its
// next write, so that a touch later leaves them told apart still.
std::vector<std::pair<ReplacedCopy, int64_t>> g_replaced_born;
constexpr size_t kReplacedBornCap = 4096;

// The copies with the birth times readers found for them, sorted again.
std::vector<ReplacedCopy> with_births(std::vector<ReplacedCopy> copies) {
  if (g_replaced_born.empty()) return copies;
  for (auto& c : copies) {
    for (const auto& [copy, btime] : g_replaced_born) {
      if (c == copy) c.btime_ns = btime;
    }
  }
  std::sort(copies.begin(), copies.end());
  return copies;
}

std::shared_ptr<const std::vector<ReplacedCopy>> parse_replaced(const std::string& text) {
  return std::make_shared<const std::vector<ReplacedCopy>>(with_births(parse_replaced_note(text)));
}

int64_t time_ns(const struct statx_timestamp& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// Under g_replaced_mu: the noted copies of `file`, read again when the file changed.
std::shared_ptr<const std::vector<ReplacedCopy>> replaced_locked(const fs::path& file) {
  const NoteStamp now = note_stamp(file);
  if (g_replaced.read && g_replaced.file == file && g_replaced.stamp == now) return g_replaced.copies;
  g_replaced = ReplacedKnown{file, now, std::make_shared<const std::vector<ReplacedCopy>>(), true};
  if (now.exists) g_replaced.copies = parse_replaced(note_text(file));
  return g_replaced.copies;
}

// A noted copy without a birth time that a reader found on its inode, which has `btime`.
void note_born(const ReplacedCopy& copy, int64_t btime) {
  std::lock_guard<std::mutex> g(g_replaced_mu);
  const auto same = [&](const auto& b) { return b.first == copy; };
  if (g_replaced_born.size() >= kReplacedBornCap ||
      std::find_if(g_replaced_born.begin(), g_replaced_born.end(), same) != g_replaced_born.end())
    return;
  g_replaced_born.emplace_back(copy, btime);
  if (g_replaced.read)
    g_replaced.copies = std::make_shared<const std::vector<ReplacedCopy>>(with_births(*g_replaced.copies));
}

// A noted copy a reader found gone: its number holds another file.
void note_gone(const ReplacedCopy& copy) {
  std::lock_guard<std::mutex> g(g_replaced_mu);
  if (g_replaced_gone.size() < 4096 &&
      std::find(g_replaced_gone.begin(), g_replaced_gone.end(), copy) == g_replaced_gone.end())
    g_replaced_gone.push_back(copy);
}

}  // namespace

uint64_t private_part_walks() { return g_private_walks.load(); }

namespace {

// Folders looked into at most by the start's clearing.
constexpr size_t kClearFolders = 400000;

// The folders of the home's private part are this application's alone, so an older build's temporaries
// are taken there too (a killed write of a secret left a copy); a CLI home below it is the CLI's as well.
void clear_below(int dir, const fs::path& rel, int depth, size_t& folders, size_t& removed) {
  if (++folders > kClearFolders) return;
  const bool cli_home = path_starts_with(rel, "agent-home-official");
  removed += remove_dead_temporaries(dir, cli_home ? TemporaryForms::Marked : TemporaryForms::MarkedAndOlder);
  if (depth == 0) return;
  for (const auto& n : folder_names(dir)) {
    const fs::path child = rel / n;
    if (shown_place(child)) continue;
    ScopedFd sub(::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.fd >= 0) clear_below(sub.fd, child, depth - 1, folders, removed);
  }
}

}  // namespace

size_t clear_dead_temporaries_of_homes() {
  // First what the notes name, wherever it lies; then this home's marked names the notes missed.
  size_t folders = 0, removed = remove_noted_temporaries();
  if (ScopedFd app(::open(app_home_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); app.fd >= 0)
    clear_below(app.fd, fs::path(), 3, folders, removed);
  for (const fs::path& h : {app_home_dir() / kPrivateAgentHome, app_home_dir() / "agent-home-official",
                            user_home_dir() / ".zivo", cli_home_dir()}) {
    if (ScopedFd dir(::open(h.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.fd >= 0)
      removed += remove_dead_temporaries(dir.fd);
  }
  return removed;
}

ReplacedCopy replaced_copy_of(const struct statx& st) {
  return {identity_of(st), time_ns(st.stx_mtime), (st.stx_mask & STATX_BTIME) != 0 ? time_ns(st.stx_btime) : -1};
}

ReplacedCopy replaced_copy_of_open(int fd, const struct stat& st) {
  struct statx now {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &now) == 0) return replaced_copy_of(now);
  return {identity_of(st),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + static_cast<int64_t>(st.st_mtim.tv_nsec), -1};
}

bool is_replaced_copy(const ReplacedCopy& copy, const ReplacedCopy& now) {
  if (copy.id != now.id) return false;
  // Born when the copy was: the same file, however it was touched or written since.
  if (copy.btime_ns >= 0 && now.btime_ns >= 0) return copy.btime_ns == now.btime_ns;
  // Without a birth time on either side nothing tells the old copy, touched or appended to, from a new
  // file on its number: it is refused. A refusal costs a reread; a served secret cannot be taken back.
  return true;
}

namespace {

// Whether a copy noted without a birth time is, by the modification time its inode still carries, the
// file now on it, which has one.
bool takes_birth_time(const ReplacedCopy& copy, const ReplacedCopy& now) {
  return copy.id == now.id && copy.btime_ns < 0 && now.btime_ns >= 0 && copy.mtime_ns >= 0 &&
         copy.mtime_ns == now.mtime_ns;
}

}  // namespace

std::string replaced_note_text(const std::vector<ReplacedCopy>& copies) {
  Json out = Json::array(), times = Json::array();
  for (const auto& c : copies) {
    out.push_back(Json::array({c.id.dev, c.id.ino}));
    times.push_back(Json::array({c.mtime_ns, c.btime_ns}));
  }
  out.push_back(Json{{"times", std::move(times)}});
  return out.dump();
}

std::vector<ReplacedCopy> parse_replaced_note(const std::string& text) {
  const Json j = Json::parse(text, nullptr, false);
  std::vector<ReplacedCopy> out;
  if (!j.is_array()) return out;
  const Json* times = nullptr;
  size_t pairs = 0;
  for (const auto& e : j) {
    if (e.is_object()) {
      if (const auto t = e.find("times"); t != e.end() && t->is_array()) times = &*t;
      continue;
    }
    if (!e.is_array() || (e.size() != 2 && e.size() != 3) || !e[0].is_number_unsigned() || !e[1].is_number_unsigned())
      continue;
    ReplacedCopy c{{e[0].get<uint64_t>(), e[1].get<uint64_t>()}, -1, -1};
    if (e.size() == 3 && e[2].is_number_integer()) c.mtime_ns = e[2].get<int64_t>();
    pairs += e.size() == 2 ? 1 : 0;
    out.push_back(c);
  }
  // The times are the pairs', in their order; a list that does not match them leaves each an identity alone.
  if (times != nullptr && times->size() == pairs && pairs == out.size()) {
    for (size_t i = 0; i < out.size(); ++i) {
      const Json& t = (*times)[i];
      if (!t.is_array() || t.size() != 2 || !t[0].is_number_integer() || !t[1].is_number_integer()) continue;
      out[i].mtime_ns = t[0].get<int64_t>();
      out[i].btime_ns = t[1].get<int64_t>();
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<std::vector<ReplacedCopy>, int> copies_with(std::vector<ReplacedCopy> noted, const ReplacedCopy& replaced,
                                                          const std::vector<ReplacedCopy>& gone, size_t cap) {
  std::erase_if(noted, [&](const ReplacedCopy& c) {
    return c.id == replaced.id || std::find(gone.begin(), gone.end(), c) != gone.end();
  });
  if (noted.size() >= cap) return std::unexpected(ENOSPC);
  noted.push_back(replaced);
  std::sort(noted.begin(), noted.end());
  return noted;
}

int note_replaced_private_file(const struct statx& replaced) {
  const fs::path home = app_home_dir();
  const fs::path file = home / kReplacedPrivateFiles;
  std::lock_guard<std::mutex> g(g_replaced_mu);
  const auto noted = replaced_locked(file);
  const ReplacedCopy copy = replaced_copy_of(replaced);
  if (std::binary_search(noted->begin(), noted->end(), copy) && g_replaced_gone.empty() && g_replaced_born.empty())
    return 0;
  auto copies = copies_with(with_births(*noted), copy, g_replaced_gone, kReplacedCopiesCap);
  if (!copies) return copies.error();
  std::error_code ec;
  fs::create_directories(home, ec);
  ScopedFd dir(::open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return errno;
  AtomicReplaceOptions how;
  how.mode = 0600;
  if (auto done = atomic_replace_bytes(dir.fd, kReplacedPrivateFiles, replaced_note_text(*copies), how); !done)
    return done.error().err;
  g_replaced = ReplacedKnown{file, note_stamp(file),
                             std::make_shared<const std::vector<ReplacedCopy>>(std::move(*copies)), true};
  g_replaced_gone.clear();
  g_replaced_born.clear();
  return 0;
}

PrivateFiles::Linked app_home_private_linked(const fs::path& app_home) {
  g_private_walks.fetch_add(1);
  PrivateFiles::Linked out;
  ScopedFd dir(::open(app_home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return out;
  size_t seen = 0;
  walk_private(dir.fd, fs::path(), 0, seen, out);
  std::sort(out.ids.begin(), out.ids.end());
  return out;
}

bool private_file_place(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec || !abs.has_filename()) return false;
  const fs::path folder = fs::weakly_canonical(abs.parent_path(), ec);
  if (!ec) abs = folder / abs.filename();
  abs = abs.lexically_normal();
  auto canonical_home = [](const fs::path& h) {
    std::error_code e;
    const fs::path c = fs::weakly_canonical(h, e);
    return e ? h.lexically_normal() : c;
  };
  auto at_place = [&](const fs::path& home, const std::vector<std::string>& places) {
    const auto rel = below(abs, canonical_home(home));
    return rel &&
           std::any_of(places.begin(), places.end(), [&](const std::string& p) { return matches_place(p, *rel); });
  };
  if (const auto rel = below(abs, canonical_home(app_home_dir())); rel && app_home_private(*rel)) return true;
  if (at_place(app_home_dir(), app_home_secret_places())) return true;
  for (const fs::path& h : {user_home_dir() / ".zivo", cli_home_dir()}) {
    if (at_place(h, cli_home_secret_places())) return true;
  }
  return false;
}

PrivateFiles PrivateFiles::of(const fs::path& app_home, const std::vector<fs::path>& cli_homes) {
  PrivateFiles p;
  collect_home(app_home, app_home_secret_places(), p.ids_);
  struct stat home_st {};
  if (!app_home.empty() && ::stat(app_home.c_str(), &home_st) == 0) {
    p.app_home_ = app_home;
    p.app_home_dev_ = home_st.st_dev;
    p.app_home_known_ = true;
  }
  for (const auto& h : cli_homes) collect_home(h, cli_home_secret_places(), p.ids_);
  if (!app_home.empty()) {
    std::lock_guard<std::mutex> g(g_replaced_mu);
    p.replaced_ = replaced_locked(app_home / kReplacedPrivateFiles);
  }
  std::sort(p.ids_.begin(), p.ids_.end());
  p.ids_.erase(std::unique(p.ids_.begin(), p.ids_.end()), p.ids_.end());
  return p;
}

bool PrivateFiles::holds(int fd, const struct stat& st) const {
  if (std::binary_search(ids_.begin(), ids_.end(), identity_of(st))) return true;
  if (replaced_) {
    const ReplacedCopy at{identity_of(st), INT64_MIN, INT64_MIN};
    std::optional<ReplacedCopy> now;
    for (auto it = std::lower_bound(replaced_->begin(), replaced_->end(), at);
         it != replaced_->end() && it->id == at.id; ++it) {
      if (!now) now = replaced_copy_of_open(fd, st);
      // An entry of an older build, or of a file system that gave no birth time then: its inode still
      // carries the noted time, so it is that copy, and its birth time tells it from here on.
      if (takes_birth_time(*it, *now)) note_born(*it, now->btime_ns);
      if (is_replaced_copy(*it, *now)) return true;
      note_gone(*it);
    }
  }
  // A file of one name is where it was opened, judged by place; one of more names may be a private
  // file of the home under another.
  if (!app_home_known_ || st.st_nlink <= 1 || st.st_dev != app_home_dev_) return false;
  const Linked& l = linked_for(app_home_, st)->found;
  return l.too_large || std::binary_search(l.ids.begin(), l.ids.end(), identity_of(st));
}

}  // namespace morvet
