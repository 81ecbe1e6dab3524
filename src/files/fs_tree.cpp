// File tree edits confined to the project folder: every change happens under the canonical parent,
// re-checked against the project, and never replaces an entry that appeared in the meantime.
#include "files/fs_tree.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/file_identity.hpp"
#include "core/file_io.hpp"
#include "core/open_inside.hpp"
#include "core/paths.hpp"
#include "core/scoped_fd.hpp"
#include "core/text_util.hpp"
#include "files/project_files.hpp"
#include "platform/trash.hpp"
#include "stores/projects.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// Creates, renames, copies and trashes entries in a project's tree. Each operation turns its text
// into a ResolvedProjectPath under a trusted root, resolves the links of the folder concerned,
// checks that folder against the root and opens it again by descriptor. Create, rename and copy
// then act on a single name relative to that descriptor, so the folder cannot be exchanged between
// check and change. The order matters: resolve_project_relative checks text only, and the link
// checks come after it. The returned TreeEntry is built from the path as asked for, not from the
// resolved one.
constexpr const char* kEscapes = "path escapes project root";

// Follows links, so a link whose target is gone counts as absent.
bool tree_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool tree_is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entry's parent folder with links resolved, which must still lie in the project.
Result<fs::path> contained_parent(const ResolvedProjectPath& r) {
  // Only the parent is resolved; the last name stays as given, so renaming or trashing a link acts
  // on the link and not on its target.
  std::error_code ec;
  fs::path parent = fs::canonical(r.path.parent_path(), ec);
  if (ec) return fail(ec.message());
  if (!path_starts_with(parent, r.root)) return fail(kEscapes);
  return parent;
}

// Unlike contained_parent this resolves the last name too, for folders that will be entered and
// sources that will be read.
Result<fs::path> contained_canonical(const fs::path& root, const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return fail(ec.message());
  if (!path_starts_with(c, root)) return fail(kEscapes);
  return c;
}

// The folder at `canonical` (links resolved, inside `root`) entered from the root by descriptor with no
// link on the way, so a folder swapped for a link after the path was resolved is refused.
Result<ScopedFd> open_contained_folder(const fs::path& root, const fs::path& canonical) {
  auto top = open_folder(root);
  if (!top) return fail(errno_text(top.error()));
  InsideOpen how;
  how.flags = O_RDONLY | O_DIRECTORY;
  // "/p/app/src" under the root "/p/app" is opened as "src"; the root itself gives ".".
  auto opened = open_inside(top->fd, canonical.lexically_relative(root), how);
  // Both codes get the same message as the textual check, so callers report one kind of escape.
  if (!opened) return fail(opened.error() == ELOOP || opened.error() == EXDEV ? kEscapes : errno_text(opened.error()));
  return std::move(opened->fd);
}

// Contents and permission bits of the regular file open as `in`, as a clone where the volume can, into
// the entry `name` of the folder open as `dst_dir`, which must be new.
Status copy_file_new(int in, const struct stat& st, int dst_dir, const std::string& name) {
  // O_EXCL makes an existing entry, even a dangling link, an error instead of something to
  // overwrite. The umask can still remove mode bits here, which is why fchmod sets them again
  // after the data.
  ScopedFd out{
      ::openat(dst_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777)};
  if (out.fd < 0) return fail(errno_text(errno));
  // A clone shares the data blocks and needs no loop; where the ioctl fails, the bytes are copied
  // through the buffer.
  if (::ioctl(out.fd, FICLONE, in) != 0) {
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errno_text(errno));
      if (n == 0) break;
      // A write may take less than asked: if 40000 of 65536 bytes go out, the next round sends the
      // remaining 25536 from that offset.
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(out.fd, buf + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return fail(errno_text(errno));
        done += w;
      }
    }
  }
  ::fchmod(out.fd, st.st_mode & 07777);
  // Set after the last write, because writing would move the modification time again.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(out.fd, times);
  // Closed by hand because some file systems report a failed write only at close.
  if (::close(out.fd) != 0) {
    // Linux releases the descriptor even when close fails, so the destructor must not close a
    // number that may already be in use elsewhere.
    out.fd = -1;
    return fail(errno_text(errno));
  }
  out.fd = -1;
  return {};
}

// A copy below the project root by descriptor: each source entry is opened from the root, links followed
// only while they stay inside the project, and each new entry is made in a folder held open, so a folder
// swapped for a link on the way neither reads from nor writes to the outside. The folders on the way
// down are kept by identity: a link back up the tree would never end.
struct TreeCopy {
  // Borrowed: the caller keeps the descriptor open until the copy is done.
  int root_fd = -1;
  fs::path root;
  std::vector<FileIdentity> ancestors;
};

// Copies one entry and calls itself for the children of a folder. The first failure ends the whole
// copy. Each level keeps its source and its new folder open while the children are copied, so
// depth costs descriptors.
Status copy_tree(TreeCopy& c, const fs::path& src_rel, int dst_dir, const std::string& dst_name) {
  InsideOpen how;
  // The type is not known yet, so O_DIRECTORY cannot be asked for; without O_NONBLOCK, opening a
  // FIFO would wait for a writer before the type check could refuse it.
  how.flags = O_RDONLY | O_NONBLOCK;
  how.links = InsideLinks::Inside;
  how.root = c.root;
  auto src = open_inside(c.root_fd, src_rel, how);
  if (!src) return fail(src.error() == ELOOP || src.error() == EXDEV ? kEscapes : errno_text(src.error()));
  struct stat st {};
  // Asks the open descriptor and not the path, so the type checked belongs to the very object that
  // is read.
  if (::fstat(src->fd.fd, &st) != 0) return fail(errno_text(errno));
  if (!S_ISDIR(st.st_mode)) {
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("{}: not a regular file", path_text(c.root / src_rel)));
    return copy_file_new(src->fd.fd, st, dst_dir, dst_name);
  }
  const FileIdentity id = identity_of(st);
  // With a link "a/loop" pointing to "a", opening "a/loop" gives the identity of "a" already on
  // the chain, and the copy stops before making another folder.
  if (std::find(c.ancestors.begin(), c.ancestors.end(), id) != c.ancestors.end())
    return fail(fmt::format("symbolic link cycle: {}", path_text(c.root / src_rel)));
  // New folders get the default mode under the umask; only files take over the source's bits. An
  // existing entry of that name fails here.
  if (::mkdirat(dst_dir, dst_name.c_str(), 0777) != 0) return fail(errno_text(errno));
  ScopedFd made{::openat(dst_dir, dst_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (made.fd < 0) return fail(errno_text(errno));
  c.ancestors.push_back(id);
  for (const auto& name : folder_names(src->fd.fd)) {
    if (auto done = copy_tree(c, src_rel / name, made.fd, name); !done) return done;
  }
  // Only the chain down to the current folder is kept, so two links to the same folder side by
  // side are both copied and not taken for a cycle.
  c.ancestors.pop_back();
  return {};
}

// The path scope admits any allowlisted folder; editing a tree needs a project the user trusted.
bool trusted_project_root(const fs::path& root) {
  for (const auto& p : load_projects()) {
    if (!p.trusted) continue;
    std::error_code ec;
    const fs::path c = fs::canonical(fs::path(p.path), ec);
    // The root may be the trusted folder or lie below it: trusting "/p/app" admits "/p/app/sub"
    // but not "/p". An entry that cannot be resolved is passed over.
    if (!ec && path_starts_with(root, c)) return true;
  }
  return false;
}

}  // namespace

void to_json(Json& j, const TreeEntry& e) {
  j = Json{{"relativePath", e.relative_path}, {"name", e.name}, {"isDir", e.is_dir}};
}

bool ResolvedProjectPath::is_root() const { return path_components_eq(path, root); }

// Gives the root and the joined path without requiring the entry to exist. Links below the root
// are not examined, so a caller must go through contained_parent or contained_canonical before
// touching the disk.
Result<ResolvedProjectPath> resolve_project_relative(std::string_view project, std::string_view relative) {
  auto root = resolve_project_root(project);
  if (!root) return fail(root.error());
  if (!trusted_project_root(*root)) return fail("project root is not a trusted project");
  ResolvedProjectPath r;
  r.root = *root;
  r.cleaned = normalize_relative_path(relative);
  if (starts_with(r.cleaned, "/")) return fail(kEscapes);
  auto joined = join_project_relative(r.root, r.cleaned);
  if (!joined) return fail(kEscapes);
  if (!path_starts_with(*joined, r.root)) return fail(kEscapes);
  r.path = *joined;
  return r;
}

// Returns the trimmed name, and callers must use that instead of their argument. One plain name is
// accepted, so joining it to a folder cannot lead elsewhere.
Result<std::string> validate_entry_name(std::string_view name) {
  std::string n(trim_unicode(name));
  if (n.empty()) return fail("name is empty");
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  if (n == "." || n == ".." || n.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    return fail("name contains path separators");
  return n;
}

TreeEntry tree_entry_for_path(const fs::path& root, const fs::path& path) {
  TreeEntry e;
  // The root itself yields "." and so an empty relative path; a path outside the root is given
  // whole.
  std::string rel = path_starts_with(path, root) ? path_text(path.lexically_relative(root)) : path_text(path);
  if (rel == ".") rel.clear();
  for (auto& c : rel) {
    if (c == '\\') c = '/';
  }
  e.relative_path = rel;
  e.name = path_text(path.filename());
  e.is_dir = tree_is_dir(path);
  return e;
}

// The result is only a proposal, since the entry may appear before the copy starts; the exclusive
// create in copy_file_new or the mkdirat in copy_tree has the last word.
Result<std::string> choose_copy_name(const fs::path& folder, const std::string& name) {
  if (!tree_exists(folder / name)) return name;
  const size_t dot = name.rfind('.');
  // Only the last dot splits, and a leading one does not: "a.tar.gz" gives "a.tar copy.gz", while
  // ".env" gives ".env copy".
  const bool split = dot != std::string::npos && dot != 0;
  const std::string stem = split ? name.substr(0, dot) : name;
  const std::string ext = split ? name.substr(dot) : std::string();
  // The first try has no number, so "a.txt" leads to "a copy.txt", then "a copy 2.txt".
  for (int n = 1; n <= 999; ++n) {
    std::string candidate = n == 1 ? fmt::format("{} copy{}", stem, ext) : fmt::format("{} copy {}{}", stem, n, ext);
    if (!tree_exists(folder / candidate)) return candidate;
  }
  return fail(fmt::format("no free name for a copy of {}", name));
}

Result<TreeEntry> fs_tree_create(std::string_view project, std::string_view parent_relative, std::string_view name,
                                 bool folder) {
  auto valid = validate_entry_name(name);
  if (!valid) return fail(valid.error());
  auto parent = resolve_project_relative(project, parent_relative);
  if (!parent) return fail(parent.error());
  if (!tree_is_dir(parent->path)) return fail("parent is not a directory");
  auto canon_parent = contained_canonical(parent->root, parent->path);
  if (!canon_parent) return fail(canon_parent.error());
  auto dir = open_contained_folder(parent->root, *canon_parent);
  if (!dir) return fail(dir.error());
  const char* entry = valid->c_str();
  struct stat st {};
  // Does not follow links, so a dangling link also counts as taken. An entry that appears after
  // this test is caught by EEXIST below.
  if (::fstatat(dir->fd, entry, &st, AT_SYMLINK_NOFOLLOW) == 0) return fail(fmt::format("{} already exists", *valid));
  if (folder) {
    if (::mkdirat(dir->fd, entry, 0777) != 0)
      return fail(errno == EEXIST ? fmt::format("{} already exists", *valid) : errno_text(errno));
  } else {
    const int fd = ::openat(dir->fd, entry, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fail(errno == EEXIST ? fmt::format("{} already exists", *valid) : errno_text(errno));
    ::close(fd);
  }
  return tree_entry_for_path(parent->root, parent->path / *valid);
}

Result<TreeEntry> fs_tree_rename(std::string_view project, std::string_view relative, std::string_view new_name) {
  auto valid = validate_entry_name(new_name);
  if (!valid) return fail(valid.error());
  auto r = resolve_project_relative(project, relative);
  if (!r) return fail(r.error());
  if (r->is_root()) return fail("cannot rename the project root");
  if (!tree_exists(r->path)) return fail("source does not exist");
  if (!r->path.has_parent_path()) return fail("no parent");
  auto parent = contained_parent(*r);
  if (!parent) return fail(parent.error());
  const std::string from = path_text(r->path.filename());
  // Built on the unresolved parent, so the caller gets back the path it knows even when a folder
  // on the way is a link.
  const fs::path answer = r->path.parent_path() / *valid;
  // An unchanged name succeeds at once; otherwise the existence test below would find the entry
  // itself and refuse.
  if (path_components_eq(*parent / from, *parent / *valid)) return tree_entry_for_path(r->root, answer);
  auto dir = open_contained_folder(r->root, *parent);
  if (!dir) return fail(dir.error());
  struct stat st {};
  if (::fstatat(dir->fd, valid->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return fail(fmt::format("{} already exists", *valid));
  // The kernel tests and renames in one step, so an entry created since the test above is not
  // replaced.
  if (::renameat2(dir->fd, from.c_str(), dir->fd, valid->c_str(), RENAME_NOREPLACE) != 0) {
    // A file system without the no-replace flag: the existence test above is all there is.
    const bool unsupported = errno == EINVAL || errno == ENOSYS;
    // For any other error the second call is not made, so errno still holds the reason from
    // renameat2.
    if (!unsupported || ::renameat(dir->fd, from.c_str(), dir->fd, valid->c_str()) != 0)
      return fail(errno == EEXIST ? fmt::format("{} already exists", *valid) : errno_text(errno));
  }
  return tree_entry_for_path(r->root, answer);
}

Status fs_tree_trash(std::string_view project, std::string_view relative) {
  auto r = resolve_project_relative(project, relative);
  if (!r) return fail(r.error());
  if (r->is_root()) return fail("cannot trash the project root");
  if (!tree_exists(r->path)) return fail("path does not exist");
  auto parent = contained_parent(*r);
  if (!parent) return fail(parent.error());
  auto dir = open_contained_folder(r->root, *parent);
  if (!dir) return fail(dir.error());
  const std::string name = path_text(r->path.filename());
  return platform::move_to_trash(dir->fd, name, *parent / name);
}

Result<TreeEntry> fs_tree_paste_copy(std::string_view project, std::string_view source_relative,
                                     std::string_view target_dir_relative) {
  auto src = resolve_project_relative(project, source_relative);
  if (!src) return fail(src.error());
  auto dst = resolve_project_relative(project, target_dir_relative);
  if (!dst) return fail(dst.error());
  // An empty cleaned path means the project root, which cannot be a source.
  if (src->cleaned.empty() || !tree_exists(src->path)) return fail("source does not exist");
  if (!tree_is_dir(dst->path)) return fail("target is not a directory");
  auto canon_src = contained_canonical(src->root, src->path);
  if (!canon_src) return fail(canon_src.error());
  auto canon_dst = contained_canonical(dst->root, dst->path);
  if (!canon_dst) return fail(canon_dst.error());
  // Without this check, copying "src" into "src/lib" would keep finding its own output. The
  // resolved paths are compared as well as the requested ones, so a link leading back into the
  // source is noticed.
  if (tree_is_dir(*canon_src) && (path_starts_with(*canon_dst, *canon_src) || path_starts_with(dst->path, src->path)))
    return fail("cannot copy a folder into itself");
  // Taken from the requested path: copying a link keeps the link's name, while the contents come
  // from its target.
  const std::string name = path_text(src->path.filename());
  if (name.empty()) return fail("no file name");
  auto chosen = choose_copy_name(*canon_dst, name);
  if (!chosen) return fail(chosen.error());
  // Must live until copy_tree returns, because TreeCopy holds only the number.
  auto top = open_folder(src->root);
  if (!top) return fail(errno_text(top.error()));
  auto into = open_contained_folder(dst->root, *canon_dst);
  if (!into) return fail(into.error());
  TreeCopy copy{top->fd, src->root, {}};
  if (auto st = copy_tree(copy, canon_src->lexically_relative(src->root), into->fd, *chosen); !st)
    return fail(st.error());
  return tree_entry_for_path(dst->root, dst->path / *chosen);
}

}  // namespace morvet
