// The wallpaper library walk: file kinds by extension, the source folder, newest first.
#include "creative/wallpaper_library.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>

#include "core/file_identity.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "stores/path_scope.hpp"

namespace morvet {

namespace {

namespace fs = std::filesystem;

// Walks the wallpaper folder tree and turns each media file into an entry with its kind, source,
// size and time. Listing collects the entries, sorts them newest first, cuts them to the limit and
// passes the remaining files to the path scope. One walk state carries the resolved root and the
// folders already visited through the recursion, so links can neither loop nor lead outside. File
// system errors do not stop a listing; they only leave out or zero what could not be read.
constexpr const char* kWallpaperExtensions[] = {"jpg", "png", "gif", "mp4", "jpeg", "webp", "webm"};

std::optional<std::string> wallpaper_extension(const std::string& name) {
  const size_t dot = name.rfind('.');
  // A leading dot alone marks a hidden file, not an extension, so ".jpg" gives nothing while
  // "a.JPG" gives "jpg".
  if (dot == std::string::npos || dot == 0 || name == "..") return std::nullopt;
  const std::string ext = ascii_lower(std::string_view(name).substr(dot + 1));
  for (const char* e : kWallpaperExtensions) {
    if (ext == e) return ext;
  }
  return std::nullopt;
}

uint64_t modified_ms(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  // Whole seconds and nanoseconds are joined into milliseconds: 5 s and 250000000 ns give 5250. A
  // failed stat or a time before 1970 gives 0, which sorts last.
  const int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

struct WalkState {
  fs::path real_root;
  // Folders already walked, by (device, inode): a link back up the tree is walked once.
  std::set<FileIdentity> seen;
};

// Whether the link-resolved path lies inside the root: a link to a folder or file elsewhere is neither
// listed nor walked, so the listing never registers a folder outside the library for serving.
bool inside_root(const WalkState& w, const fs::path& p) {
  std::error_code ec;
  // Resolving fails for a link whose target is gone, so broken links count as outside.
  const fs::path real = fs::canonical(p, ec);
  return !ec && path_under_root(real, w.real_root);
}

void walk_wallpapers(const fs::path& root, const fs::path& dir, WalkState& w, std::vector<WallpaperEntry>& out) {
  struct stat st {};
  // The insert both tests and marks the folder. It comes before the loop so that a link back to
  // this folder, met further down, returns at once.
  if (::stat(dir.c_str(), &st) != 0 || !w.seen.insert(identity_of(st)).second) return;
  std::error_code ec;
  // The error code is local to this call, so a folder that cannot be read ends only its own loop
  // and the walk goes on elsewhere.
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    std::error_code sec;
    // symlink_status looks at the entry itself, while is_directory and is_regular_file below
    // follow links. That is why the link test has to come first.
    const bool link = fs::is_symlink(fs::symlink_status(p, sec));
    if (link && !inside_root(w, p)) continue;
    if (fs::is_directory(p, sec)) {
      walk_wallpapers(root, p, w, out);
      continue;
    }
    if (!fs::is_regular_file(p, sec)) continue;
    const std::string file_name = p.filename().string();
    const auto ext = wallpaper_extension(file_name);
    if (!ext) continue;
    WallpaperEntry e;
    e.path = path_text(p);
    e.name = is_valid_utf8(file_name) ? file_name : "file";
    const fs::path rel = p.lexically_relative(root);
    // The first folder below the root names the source: "x/day/a.jpg" gives "x".
    const std::string first = rel.empty() ? std::string() : rel.begin()->string();
    e.source = first.empty() || !is_valid_utf8(first) ? "library" : first;
    e.kind = *ext == "mp4" || *ext == "webm" ? "video" : "image";
    e.bytes = fs::file_size(p, sec);
    // On failure file_size returns the largest possible number, which must not reach the entry.
    if (sec) e.bytes = 0;
    e.modifiedMs = modified_ms(p);
    out.push_back(std::move(e));
  }
}

}  // namespace

Json to_json(const WallpaperEntry& e) {
  return Json{{"path", e.path}, {"name", e.name},   {"source", e.source},
              {"kind", e.kind}, {"bytes", e.bytes}, {"modifiedMs", e.modifiedMs}};
}

// Creates the folder on each call and reports no error. If that fails, collect_wallpaper_files
// cannot resolve the root and adds nothing.
fs::path wallpapers_dir() {
  const fs::path dir = app_home_dir() / "wallpapers";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

void ensure_wallpaper_dirs() {
  (void)ensure_app_home();
  const fs::path root = wallpapers_dir();
  for (const char* sub : {"x", "conjure", "library"}) {
    std::error_code ec;
    fs::create_directories(root / sub, ec);
  }
}

// Appends to the list without clearing it. The root is resolved once here, because inside_root
// compares resolved paths with it.
void collect_wallpaper_files(const fs::path& root, std::vector<WallpaperEntry>& out) {
  WalkState w;
  std::error_code ec;
  w.real_root = fs::canonical(root, ec);
  if (ec) return;
  walk_wallpapers(root, root, w, out);
}

std::vector<WallpaperEntry> list_wallpaper_library(std::optional<uint32_t> limit) {
  const fs::path root = wallpapers_dir();
  // No limit means 48, 0 becomes 1 and 500 becomes 200.
  const uint32_t keep = std::clamp<uint32_t>(limit.value_or(48), 1, 200);
  std::vector<WallpaperEntry> entries;
  collect_wallpaper_files(root, entries);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const WallpaperEntry& a, const WallpaperEntry& b) { return a.modifiedMs > b.modifiedMs; });
  if (entries.size() > keep) entries.resize(keep);
  // Runs after the cut, so only files that are returned are passed to the path scope.
  for (const auto& e : entries) learn_scope_of(e.path, ScopeLesson{});
  return entries;
}

}  // namespace morvet
