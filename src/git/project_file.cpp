// Project file path resolution for the file commands.
#include "git/project_file.hpp"

#include "core/text_util.hpp"
#include "files/local_path.hpp"
#include "git/runner.hpp"
#include "stores/path_scope.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// Turns a project folder and a file path into a location inside that project, or a failure. Both
// resolvers check that the folder exists and is a known project, derive a '/'-separated relative
// path, and then confirm the place on disk by canonicalising the deepest existing folder of the
// target. One works from the canonical root and returns the absolute file; the other keeps the
// folder as resolved and returns the path for git.
std::string slash_text(const fs::path& p) {
  std::string s = path_text(p);
  for (auto& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The added "/" keeps siblings apart: with root "/work/app", "/work/app/x" passes and
// "/work/app2/x" does not.
bool text_under_root(const std::string& text, const std::string& trimmed_root) {
  return text == trimmed_root || (text.size() > trimmed_root.size() && starts_with(text, trimmed_root + "/"));
}

// The components of `p` after the leading `root` components, as '/'-joined text; nothing when `root`
// does not lead `p`.
std::optional<std::string> components_after(const fs::path& p, const fs::path& root) {
  // This check must come first, because the walk below steps past the root's components without
  // comparing them or looking for the end of `p`.
  if (!path_under_root(p, root)) return std::nullopt;
  auto it = p.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    // A trailing slash shows up as an empty last component; counting it would swallow the first
    // component after the root.
    if (r->empty()) continue;
    ++it;
  }
  std::string out;
  for (; it != p.end(); ++it) {
    if (it->empty()) continue;
    if (!out.empty()) out += '/';
    out += slash_text(*it);
  }
  return out;
}

// The root has to be canonical already, since the target's folder is canonicalised before the two
// are compared.
Status ensure_anchored_under(const fs::path& target, const fs::path& canonical_root) {
  if (!path_under_root(anchor_existing_parent(target), canonical_root)) return fail("path outside project root");
  return {};
}

}  // namespace

fs::path anchor_existing_parent(const fs::path& p) {
  fs::path name = p.filename();
  fs::path parent = p.parent_path();
  fs::path tail;
  std::error_code ec;
  // Missing folders move one by one into the tail. For "/p/new/deep/x.txt" with only "/p" present,
  // the tail becomes "new/deep/", the base is the canonical "/p", and the name is joined on last.
  while (!parent.empty() && !fs::exists(parent, ec)) {
    tail = parent.filename() / tail;
    // A filesystem root is its own parent, so without this the loop could go on forever.
    if (parent == parent.parent_path()) break;
    parent = parent.parent_path();
  }
  fs::path base = parent.empty() ? fs::path() : fs::canonical(parent, ec);
  if (ec) base = parent;
  fs::path rest = (tail / name).lexically_normal();
  if (rest == ".") return base;
  return base / rest;
}

Result<ProjectFilePath> resolve_project_file(std::string_view project_path, std::string_view file_path) {
  const std::string p = resolve_local_path(project_path);
  const std::string q = resolve_local_path(file_path);
  if (p.empty() || q.empty()) return fail("empty path");
  std::error_code ec;
  if (!fs::is_directory(fs::path(p), ec)) return fail("project not a directory");
  ProjectFilePath out;
  out.root = fs::canonical(fs::path(p), ec);
  if (ec) out.root = fs::path(p);
  if (auto known = ensure_known_project(out.root); !known) return fail(known.error());
  const std::string trimmed_root = without_trailing_slashes(slash_text(out.root));

  if (q.front() == '/') {
    out.absolute = anchor_existing_parent(fs::path(q));
    if (auto rel = components_after(out.absolute, out.root)) {
      out.relative = *rel;
    } else {
      const std::string abs_text = slash_text(out.absolute);
      if (abs_text.size() > trimmed_root.size() && starts_with(abs_text, trimmed_root + "/")) {
        out.relative = abs_text.substr(trimmed_root.size() + 1);
      } else {
        return fail("path outside project root");
      }
    }
    if (out.relative.empty() || out.relative == ".") return fail("not a file path");
    // Folding the missing part lexically can leave a leading "..": with "new" absent,
    // "/p/new/../../x" anchors to "/p/../x", whose components still begin with the root.
    if (out.relative.find("..") != std::string::npos) return fail("path escapes project root");
  } else {
    if (q.front() == '\\') return fail("path outside project root");
    std::string rel = q;
    while (starts_with(rel, "./")) rel.erase(0, 2);
    // Backslashes are changed before the component check, so "a\..\b" is seen as three components,
    // ".." among them.
    for (auto& c : rel) {
      if (c == '\\') c = '/';
    }
    if (rel.empty() || rel == ".") return fail("not a file path");
    // Stripping "./" from ".//etc/x" leaves "/etc/x", and joining an absolute path with operator/
    // would discard the root.
    if (rel.front() == '/') return fail("path escapes project root");
    for (const auto& comp : fs::path(rel)) {
      if (comp == "..") return fail("path escapes project root");
    }
    out.relative = rel;
    out.absolute = out.root / rel;
    if (auto inside = ensure_anchored_under(out.absolute, out.root); !inside) return fail(inside.error());
  }
  if (!text_under_root(slash_text(out.absolute), trimmed_root)) return fail("path outside project root");
  return out;
}

Result<GitFilePath> project_relative_path(std::string_view project_path, std::string_view file_path) {
  const std::string p = resolve_local_path(project_path);
  const std::string q = resolve_local_path(file_path);
  if (p.empty() || q.empty()) return fail("empty path");
  std::error_code ec;
  if (!fs::is_directory(fs::path(p), ec)) return fail("project not a directory");
  if (auto known = ensure_known_project(fs::path(p)); !known) return fail(known.error());
  GitFilePath out{p, {}};
  if (auto rel = components_after(fs::path(q), fs::path(p))) {
    out.git_path = *rel;
  } else {
    // A relative path normally lands here too: "src/a.rs" does not start with the project text, so
    // it is taken whole.
    std::string pt = p, qt = q;
    for (auto& c : pt) {
      if (c == '\\') c = '/';
    }
    for (auto& c : qt) {
      if (c == '\\') c = '/';
    }
    pt = without_trailing_slashes(pt);
    if (qt.size() > pt.size() && starts_with(qt, pt + "/")) {
      out.git_path = qt.substr(pt.size() + 1);
    } else {
      out.git_path = qt;
    }
  }
  if (out.git_path.empty() || out.git_path == ".") return fail("not a file path");
  // Read-only, but still confined: an absolute path left over lies outside, and ".." or a link to a
  // folder outside must not reach past the project either.
  fs::path root = fs::canonical(fs::path(p), ec);
  if (ec) root = fs::path(p);
  if (out.git_path.front() == '/') return fail("path outside project root");
  if (auto inside = ensure_anchored_under(root / out.git_path, root); !inside) return fail(inside.error());
  return out;
}

}  // namespace morvet
