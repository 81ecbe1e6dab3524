// The path scope: the folders (built-in and registered at run time) inside which absolute paths may be used.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/home_areas.hpp"
#include "core/open_inside.hpp"
#include "core/result.hpp"

namespace morvet {

namespace fs = std::filesystem;

inline constexpr size_t kMaxAllowedRoots = 256;

// Rebuilds the built-in roots: trusted projects, the application home, the app's own entries of the
// temporary folder (names beginning "morvet-"; the rest of it belongs to other programs), the agent
// home and ~/.zivo. Once built, they are rebuilt after every write of the projects file as well.
void refresh_path_scope_roots();

// True when `root` equals `path` or is a leading run of its components (lexical; ".." is a name).
bool path_under_root(const fs::path& path, const fs::path& root);

// True when a built-in or a registered root covers the path and it is no private file (see
// private_scope_path), whichever root covers it. Give it canonical paths only
// (resolve_scoped_path does that); a path with ".." or a symbolic link in it
// is compared as written.
bool path_in_scope(const fs::path& canonical_path);

// The refusal of every reader for a path the scope does not cover or that is private; the front-end
// matches it word for word, so it is written here alone.
inline constexpr char kPathNotAllowed[] = "path not allowed: outside trusted project or app data roots";

// Canonicalises the path (it must exist) and checks it: the canonical path, "path not found: <reason>",
// or kPathNotAllowed.
Result<fs::path> resolve_scoped_path(std::string_view path);
// The same without the warning of a denial, for a caller that reports its denials in one line.
Result<fs::path> resolve_scoped_path_unlogged(std::string_view path);

// What the scope may learn from one descriptor: a regular file, a folder (a root), or whichever of the
// two was opened.
enum class ScopeEntry { File, Folder, Either };
// Who vouches for the place: the caller's own folders (`within`) or the scope as it stands; the user,
// who picked it in a dialog; or a path the agent printed or the user dropped, which counts anywhere but
// only as the place itself (a name that leads through a link teaches nothing).
enum class ScopeVouch { Within, User, Named };
struct ScopeLesson {
  ScopeEntry entry = ScopeEntry::File;
  ScopeVouch vouch = ScopeVouch::Within;
  // For Within: folders the place may lie in besides the scope's roots (a project, a session's folder).
  std::vector<fs::path> within;
};

// The one door through which the scope learns a place: what a reader opened (`fd`) together with the
// name the caller meant. It registers the place the kernel gives for the descriptor, and only when that
// place holds what was opened (reached with no link: nothing moved or swapped since), the name meant
// leads to that very place now, and the place is vouched for (see ScopeVouch), is no private file of a
// home and no folder that would open too much (forbidden_scope_root). A file is registered alone, never
// its folder; the 256 most recently registered distinct files and folders stay. True when the place is
// registered (or was already).
bool learn_scope(int fd, const fs::path& meant, const ScopeLesson& lesson);
// The same for a caller with no reader of its own (a pick in a dialog, a file the app just wrote): the
// name is opened once, links followed, and what was opened is judged as above.
bool learn_scope_of(const fs::path& name, const ScopeLesson& lesson);

// "/", the user's home and the folders above it, and the system's own folders.
bool forbidden_scope_root(const fs::path& canonical);

// True for a file no reader of the scope may touch: in the application home everything outside the
// folders the front-end shows (app_home_private), in the agent home, ~/.zivo and ~/.morvet their
// logins, credentials and config.toml (cli_home_private).
bool private_scope_path(const fs::path& canonical_path);

// The identities of the secret files of the homes the scope knows (the application home, the agent
// home, ~/.zivo and ~/.morvet), read from the disk now.
PrivateFiles current_private_files();

// Why a judged open gave no file: nothing there (or a file on the way), a link out of the folder (or
// any link where none may be), no regular file, a private file (by place or identity), another fault.
enum class OpenRefusal { Missing, Link, NotAFile, Private, Failed };
struct OpenFault {
  OpenRefusal kind = OpenRefusal::Failed;
  int err = 0;
};

struct JudgedFile {
  ScopedFd fd{-1};
  fs::path path;  // where the kernel opened it
  struct stat st {};
};

// The fault of an open_inside errno.
OpenFault open_fault(int err);

// What a refused or failed open says to a caller that calls a missing or unreadable file `not_a_file`:
// kPathNotAllowed for a private file or a link, "too many open files" when no descriptor was left to
// open it with (the process's or the system's: the file itself is fine), else `not_a_file`.
std::string open_fault_text(const OpenFault& fault, const std::string& not_a_file);

// Judges what open_inside opened: refused when it is no regular file, lies at a private place of a
// home (the place the kernel opened), or is one of `private_files` by identity, whatever its name or
// number of links.
// A reader of the application home's own files (a bundle's logs and settings) leaves out the place.
enum class PlaceRule { Judge, Ignore };
std::expected<JudgedFile, OpenFault> judge_opened(std::expected<OpenedInside, int> opened,
                                                  const PrivateFiles& private_files,
                                                  PlaceRule place = PlaceRule::Judge);

// Opens the regular file `rel` below `root` (see open_inside) and judges what was opened, never a name
// checked before: refused when it is no regular file, lies at a private place of a home, or is one of
// `private_files` by identity, whatever its name or number of links. Read from the descriptor only.
std::expected<JudgedFile, OpenFault> open_judged_file(const fs::path& root, const fs::path& rel, InsideLinks links,
                                                      const PrivateFiles& private_files,
                                                      PlaceRule place = PlaceRule::Judge);

// The canonical path resolve_scoped_path gave, opened with no link anywhere on its way (one swapped in
// since is refused) and judged the same way.
std::expected<JudgedFile, OpenFault> open_scoped_file(const fs::path& canonical, const PrivateFiles& private_files);

// The path made canonical and checked as resolve_scoped_path does, then opened as open_scoped_file
// does: what a reader reads from (the descriptor) and judges (its metadata, its place). Errors: the
// resolve's texts, "path not allowed: ..." for a private file or a link swapped in, "not a file", or
// the system's text.
Result<JudgedFile> open_scoped_path(std::string_view path);

// Snapshots of both lists, oldest registration first (tests and diagnostics).
std::vector<fs::path> builtin_path_roots();
std::vector<fs::path> allowed_path_roots();
std::vector<fs::path> allowed_path_files();

}  // namespace morvet
