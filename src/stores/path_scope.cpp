// The path scope: built-in and registered roots under their own reader-writer locks, and the scoped resolve.
#include "stores/path_scope.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "core/errno_text.hpp"
#include "core/home_areas.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "stores/projects.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

constexpr std::string_view kOwnTempPrefix = "morvet-";

std::shared_mutex g_builtin_mu;
std::vector<fs::path> g_builtin;
// Under g_builtin_mu: the canonical temporary folder, whose own entries only are in scope, and the
// canonical homes whose private files never are.
fs::path g_temp;
fs::path g_app_home;
std::vector<fs::path> g_cli_homes;
// Under g_builtin_mu: the application home and user home (as given) the roots were read for.
std::pair<fs::path, fs::path> g_roots_for;

std::shared_mutex g_allowed_mu;
std::deque<fs::path> g_allowed;
std::deque<fs::path> g_allowed_files;  // under g_allowed_mu

std::optional<fs::path> canonical_of(const fs::path& p, std::error_code& ec) {
  const fs::path abs = fs::absolute(p, ec);
  if (ec) return std::nullopt;
  fs::path c = fs::canonical(abs, ec);
  if (ec) return std::nullopt;
  return c;
}

fs::path canonical_or_given(const fs::path& p) {
  std::error_code ec;
  if (auto c = canonical_of(p, ec)) return *c;
  return p;
}

bool has_components(const fs::path& p) {
  for (const auto& c : p) {
    const std::string s = c.string();
    if (!s.empty() && s != ".") return true;
  }
  return false;
}

fs::path temp_folder() {
  if (const char* t = std::getenv("TMPDIR")) return fs::path(t);
  return fs::path("/tmp");
}

fs::path relative_below(const fs::path& path, const fs::path& root) {
  return path.lexically_normal().lexically_relative(root.lexically_normal());
}

// The path below `home`, when it lies there once its ".." are taken back (lexically).
std::optional<fs::path> below_home(const fs::path& path, const fs::path& home) {
  const fs::path normal = path.lexically_normal();
  if (!has_components(home) || !path_starts_with(normal, home.lexically_normal())) return std::nullopt;
  fs::path rel = relative_below(normal, home);
  if (rel.begin() != rel.end() && *rel.begin() == "..") return std::nullopt;
  return rel;
}

// Caller holds g_builtin_mu (shared). Whatever root covers them, the homes' keys, sockets, logins and
// secrets are read by nobody through the scope (the bridge key alone hands out every command).
bool private_path_locked(const fs::path& canonical_path) {
  if (auto rel = below_home(canonical_path, g_app_home); rel && app_home_private(*rel)) return true;
  for (const auto& h : g_cli_homes) {
    if (auto rel = below_home(canonical_path, h); rel && cli_home_private(*rel)) return true;
  }
  return false;
}

// The temporary folder is shared with every program: only the app's own entries ("morvet-…") count.
bool in_own_temp_locked(const fs::path& canonical_path) {
  if (!has_components(g_temp) || !path_starts_with(canonical_path, g_temp)) return false;
  const fs::path rel = relative_below(canonical_path, g_temp);
  return rel.begin() != rel.end() && rel.begin()->string().starts_with(kOwnTempPrefix);
}

}  // namespace

bool path_under_root(const fs::path& path, const fs::path& root) {
  // A root without components (an empty text, ".") would cover every path: it covers none.
  if (!has_components(root)) return false;
  return path_starts_with(path, root);
}

namespace {

// The built-in roots are read from the stores on first use, and again once the process is pointed at
// another home (the roots and private files of the last one would otherwise stay in force).
void ensure_builtin_roots() {
  bool stale;
  {
    std::shared_lock<std::shared_mutex> g(g_builtin_mu);
    stale = g_builtin.empty() || g_roots_for.first != app_home_dir() || g_roots_for.second != user_home_dir();
  }
  if (stale) refresh_path_scope_roots();
}

}  // namespace

bool path_in_scope(const fs::path& canonical_path) {
  ensure_builtin_roots();
  {
    std::shared_lock<std::shared_mutex> g(g_builtin_mu);
    if (private_path_locked(canonical_path)) return false;
    if (in_own_temp_locked(canonical_path)) return true;
    for (const auto& r : g_builtin) {
      if (path_under_root(canonical_path, r)) return true;
    }
  }
  std::shared_lock<std::shared_mutex> g(g_allowed_mu);
  for (const auto& r : g_allowed) {
    if (path_under_root(canonical_path, r)) return true;
  }
  for (const auto& f : g_allowed_files) {
    if (has_components(f) && path_components_eq(canonical_path, f)) return true;
  }
  return false;
}

Result<fs::path> resolve_scoped_path_unlogged(std::string_view path) {
  std::error_code ec;
  auto canonical = canonical_of(fs::path(std::string(path)), ec);
  if (!canonical) return fail("path not found: " + ec.message());
  if (path_in_scope(*canonical)) return *canonical;
  return fail(kPathNotAllowed);
}

Result<fs::path> resolve_scoped_path(std::string_view path) {
  std::error_code ec;
  auto canonical = canonical_of(fs::path(std::string(path)), ec);
  if (!canonical) return fail("path not found: " + ec.message());
  if (path_in_scope(*canonical)) return *canonical;
  if (log_enabled(LogLevel::Warn, "morvet_gui_lib::path_scope")) {
    log_emit(LogLevel::Warn, "morvet_gui_lib::path_scope", "path_scope: denied absolute path outside allowlisted roots",
             {{"path", canonical->string()}});
  }
  return fail(kPathNotAllowed);
}

bool forbidden_scope_root(const fs::path& canonical) {
  if (!canonical.is_absolute()) return false;
  if (!has_components(canonical.relative_path())) return true;
  const fs::path home = canonical_or_given(user_home_dir());
  if (path_starts_with(home, canonical)) return true;
  static const char* kSystem[] = {"/bin",  "/boot", "/dev",  "/etc",    "/lib",     "/lib32",       "/lib64",
                                  "/libx32", "/proc", "/root", "/run",  "/sbin",    "/sys",         "/usr",
                                  "/var",  "/System", "/Library", "/private/etc", "/private/var/db"};
  for (const char* s : kSystem) {
    if (path_starts_with(canonical, fs::path(s))) return true;
  }
  return false;
}

namespace {

void add_allowed_root(fs::path root) {
  std::unique_lock<std::shared_mutex> g(g_allowed_mu);
  for (const auto& r : g_allowed) {
    if (path_components_eq(r, root)) return;
  }
  g_allowed.push_back(std::move(root));
  while (g_allowed.size() > kMaxAllowedRoots) g_allowed.pop_front();
}

}  // namespace

namespace {

void add_allowed_file(fs::path file) {
  std::unique_lock<std::shared_mutex> g(g_allowed_mu);
  for (const auto& f : g_allowed_files) {
    if (path_components_eq(f, file)) return;
  }
  g_allowed_files.push_back(std::move(file));
  while (g_allowed_files.size() > kMaxAllowedRoots) g_allowed_files.pop_front();
}

// The place of the descriptor holds what it opened: reached from "/" with no link on the way (nor at
// the end), it is the same object. A name moved or swapped since the open fails here.
bool place_holds(const fs::path& place, const struct stat& opened) {
  if (!place.is_absolute()) return false;
  ScopedFd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (top.fd < 0) return false;
  InsideOpen how;
  how.flags = O_PATH;
  auto again = open_inside(top.fd, place.relative_path(), how);
  struct stat st {};
  if (!again || ::fstat(again->fd.fd, &st) != 0) return false;
  return st.st_dev == opened.st_dev && st.st_ino == opened.st_ino;
}

bool vouched_for(const fs::path& place, const ScopeLesson& lesson) {
  if (lesson.vouch != ScopeVouch::Within) return true;
  if (path_in_scope(place)) return true;
  return std::any_of(lesson.within.begin(), lesson.within.end(), [&](const fs::path& root) {
    std::error_code ec;
    const auto real = canonical_of(root, ec);
    return real && path_under_root(place, *real);
  });
}

}  // namespace

bool learn_scope(int fd, const fs::path& meant, const ScopeLesson& lesson) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return false;
  const bool file = S_ISREG(st.st_mode);
  const bool folder = S_ISDIR(st.st_mode);
  if ((lesson.entry == ScopeEntry::File && !file) || (lesson.entry == ScopeEntry::Folder && !folder)) return false;
  if (!file && !folder) return false;
  const fs::path place = fd_path(fd);
  if (!place_holds(place, st)) return false;
  // The name the caller meant leads to that place (a link on its way may stay inside): one that leads
  // elsewhere now (a folder swapped since the read) teaches nothing.
  std::error_code ec;
  const auto named = canonical_of(meant, ec);
  if (!named || !path_components_eq(*named, place)) return false;
  if (lesson.vouch == ScopeVouch::Named) {
    const fs::path as_written = fs::absolute(meant, ec);
    if (ec || !path_components_eq(as_written.lexically_normal(), place)) return false;
  }
  if (!vouched_for(place, lesson) || private_scope_path(place)) return false;
  if (file) {
    add_allowed_file(place);
    return true;
  }
  if (forbidden_scope_root(place)) return false;
  add_allowed_root(place);
  return true;
}

bool learn_scope_of(const fs::path& name, const ScopeLesson& lesson) {
  ScopedFd fd(::open(name.c_str(), O_PATH | O_CLOEXEC));
  return fd.fd >= 0 && learn_scope(fd.fd, name, lesson);
}

void refresh_path_scope_roots() {
  // From now on a write of the projects (trusting a folder, removing one) rebuilds the roots too.
  set_projects_written_hook(&refresh_path_scope_roots);
  std::vector<fs::path> roots;
  for (const auto& p : load_projects()) {
    if (!p.trusted) continue;
    std::error_code ec;
    if (auto c = canonical_of(fs::path(p.path), ec)) roots.push_back(*c);
  }
  fs::path app_home = canonical_or_given(app_home_dir());
  std::vector<fs::path> cli_homes = {canonical_or_given(agent_home_dir(load_settings().sessionDataMode)),
                                     canonical_or_given(user_home_dir() / ".zivo"), canonical_or_given(cli_home_dir())};
  roots.push_back(app_home);
  roots.push_back(cli_homes[0]);
  roots.push_back(cli_homes[1]);
  std::vector<fs::path> unique;
  for (auto& r : roots) {
    const bool seen =
        std::any_of(unique.begin(), unique.end(), [&](const fs::path& u) { return path_components_eq(u, r); });
    if (!seen) unique.push_back(std::move(r));
  }
  std::unique_lock<std::shared_mutex> g(g_builtin_mu);
  g_roots_for = {app_home_dir(), user_home_dir()};
  g_builtin = std::move(unique);
  g_temp = canonical_or_given(temp_folder());
  g_app_home = std::move(app_home);
  g_cli_homes = std::move(cli_homes);
}

bool private_scope_path(const fs::path& canonical_path) {
  ensure_builtin_roots();
  std::shared_lock<std::shared_mutex> g(g_builtin_mu);
  return private_path_locked(canonical_path);
}

PrivateFiles current_private_files() {
  ensure_builtin_roots();
  fs::path app_home;
  std::vector<fs::path> cli_homes;
  {
    std::shared_lock<std::shared_mutex> g(g_builtin_mu);
    app_home = g_app_home;
    cli_homes = g_cli_homes;
  }
  return PrivateFiles::of(app_home, cli_homes);
}

OpenFault open_fault(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return {OpenRefusal::Missing, err};
    case ELOOP:
    case EXDEV: return {OpenRefusal::Link, err};
    default: return {OpenRefusal::Failed, err};
  }
}

std::string open_fault_text(const OpenFault& fault, const std::string& not_a_file) {
  if (fault.kind == OpenRefusal::Private || fault.kind == OpenRefusal::Link) return kPathNotAllowed;
  if (fault.kind == OpenRefusal::Failed && (fault.err == EMFILE || fault.err == ENFILE)) return "too many open files";
  return not_a_file;
}

std::expected<JudgedFile, OpenFault> judge_opened(std::expected<OpenedInside, int> opened,
                                                  const PrivateFiles& private_files, PlaceRule place) {
  if (!opened) return std::unexpected(open_fault(opened.error()));
  JudgedFile f;
  f.fd = std::move(opened->fd);
  // The place the kernel opened, not the name asked for.
  f.path = fd_path(f.fd.fd);
  if (::fstat(f.fd.fd, &f.st) != 0) return std::unexpected(OpenFault{OpenRefusal::Failed, errno});
  if (!S_ISREG(f.st.st_mode)) return std::unexpected(OpenFault{OpenRefusal::NotAFile, 0});
  const bool private_place = place == PlaceRule::Judge && private_scope_path(f.path);
  if (private_files.holds(f.fd.fd, f.st) || private_place) return std::unexpected(OpenFault{OpenRefusal::Private, 0});
  return f;
}

namespace {

std::expected<JudgedFile, OpenFault> open_judged_below(int root_fd, const fs::path& rel, const InsideOpen& how,
                                                       const PrivateFiles& private_files, PlaceRule place) {
  return judge_opened(open_inside(root_fd, rel, how), private_files, place);
}

// Regular files only: a FIFO planted in a folder must not hang the open.
constexpr int kJudgedOpenFlags = O_RDONLY | O_NONBLOCK;

}  // namespace

std::expected<JudgedFile, OpenFault> open_judged_file(const fs::path& root, const fs::path& rel, InsideLinks links,
                                                      const PrivateFiles& private_files, PlaceRule place) {
  auto dir = open_folder(root);
  if (!dir) return std::unexpected(open_fault(dir.error()));
  InsideOpen how;
  how.flags = kJudgedOpenFlags;
  how.links = links;
  how.root = root;
  return open_judged_below(dir->fd, rel, how, private_files, place);
}

std::expected<JudgedFile, OpenFault> open_scoped_file(const fs::path& canonical, const PrivateFiles& private_files) {
  if (!canonical.is_absolute()) return std::unexpected(OpenFault{OpenRefusal::Missing, ENOENT});
  ScopedFd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (top.fd < 0) return std::unexpected(OpenFault{OpenRefusal::Failed, errno});
  InsideOpen how;
  how.flags = kJudgedOpenFlags;
  return open_judged_below(top.fd, canonical.relative_path(), how, private_files, PlaceRule::Judge);
}

Result<JudgedFile> open_scoped_path(std::string_view path) {
  auto canonical = resolve_scoped_path(path);
  if (!canonical) return fail(canonical.error());
  auto opened = open_scoped_file(*canonical, current_private_files());
  if (opened) return std::move(*opened);
  switch (opened.error().kind) {
    case OpenRefusal::Private:
    case OpenRefusal::Link: return fail(kPathNotAllowed);
    case OpenRefusal::NotAFile: return fail("not a file");
    case OpenRefusal::Missing: return fail("path not found: " + std::string(errno_text(opened.error().err)));
    case OpenRefusal::Failed: break;
  }
  return fail(errno_text(opened.error().err));
}

std::vector<fs::path> builtin_path_roots() {
  std::shared_lock<std::shared_mutex> g(g_builtin_mu);
  return g_builtin;
}

std::vector<fs::path> allowed_path_roots() {
  std::shared_lock<std::shared_mutex> g(g_allowed_mu);
  return {g_allowed.begin(), g_allowed.end()};
}

std::vector<fs::path> allowed_path_files() {
  std::shared_lock<std::shared_mutex> g(g_allowed_mu);
  return {g_allowed_files.begin(), g_allowed_files.end()};
}

}  // namespace morvet
