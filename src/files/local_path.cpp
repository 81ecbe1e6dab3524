// Front-end path texts to plain local paths, the opener and the classification of dropped paths.
#include "files/local_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "core/form_decode.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/scoped_fd.hpp"
#include "core/spawn_outliving.hpp"
#include "core/text_util.hpp"
#include "platform/opener.hpp"
#include "stores/path_scope.hpp"

namespace morvet {

namespace {

// Decodes "%XX" and "+"; text whose decoded bytes are not UTF-8 stays as it was.
std::string percent_decode_plus(const std::string& s) {
  std::string out = form_decode_bytes(s);
  // For example "%E9" alone decodes to a byte that is not UTF-8, so the text keeps its percent
  // signs.
  return is_valid_utf8(out) ? out : s;
}

// "C:\" must keep its separator, since "C:" alone does not name the root.
bool is_drive_root(std::string_view s) { return s.size() == 3 && s[1] == ':'; }

std::string display_name_of(const std::string& resolved) {
  const fs::path p(resolved);
  const fs::path last = p.filename();
  const std::string name = path_text(last);
  // "/" has no last component, so the whole path serves as the name.
  if (name.empty() || name == "." || name == "..") return resolved;
  return name;
}

}  // namespace

std::string resolve_local_path(std::string_view raw) {
  std::string s(trim_unicode(raw));
  if (s.empty()) return s;
  if (starts_with(s, "file://")) {
    s.erase(0, 7);
    if (starts_with(s, "localhost")) s.erase(0, 9);
    if (s.empty()) return s;
    // Without a percent sign a plus is kept: "/a+b" stays, while "/a+b%20c" becomes "/a b c".
    if (s.find('%') != std::string::npos) s = percent_decode_plus(s);
  }
  if (s == "~") {
    s = path_text(user_home_dir());
  } else if (starts_with(s, "~/") || starts_with(s, "~\\")) {
    // Skips every separator after the tilde, so "~//x" and "~/x" give the same path.
    const size_t rest = s.find_first_not_of("/\\", 1);
    const std::string tail = rest == std::string::npos ? std::string() : s.substr(rest);
    std::string home = path_text(user_home_dir());
    s = home + (ends_with(home, "/") ? "" : "/") + tail;
  }
  // The longer prefix is tested first because the shorter one matches it too. "\\?\UNC\srv\share"
  // becomes "\\srv\share".
  if (starts_with(s, "\\\\?\\UNC\\")) {
    s = "\\\\" + s.substr(8);
  } else if (starts_with(s, "\\\\?\\")) {
    s.erase(0, 4);
  }
  while (s.size() >= 2 && (s.back() == '/' || s.back() == '\\') && !is_drive_root(s)) s.pop_back();
  return s;
}

void to_json(Json& j, const PathInfo& p) {
  j = Json{{"path", p.path}, {"name", p.name}, {"isDir", p.is_dir}, {"exists", p.exists}};
}

Status open_path(std::string_view path) {
  const std::string resolved = resolve_local_path(path);
  if (resolved.empty()) return fail("empty path");
  struct stat st {};
  // Checked before the opener starts, because its exit is not awaited and a missing path would go
  // unreported. stat follows links, so a dangling link counts as missing.
  if (::stat(resolved.c_str(), &st) != 0) return fail("path not found: " + resolved);
  Command cmd = platform::opener_command(resolved);
  cmd.stdin_mode = Stdio::Null;
  cmd.stdout_mode = Stdio::Null;
  cmd.stderr_mode = Stdio::Null;
  auto child = spawn_outliving(cmd);
  if (!child) return fail(child.error());
  return {};  // not waited for: the background reaper collects it
}

std::vector<PathInfo> paths_classify(const std::vector<std::string>& paths) {
  std::vector<PathInfo> out;
  for (const auto& entry : paths) {
    if (trim_unicode(entry).empty()) continue;
    PathInfo info;
    info.path = resolve_local_path(entry);
    // Name and path are filled in before the open, so a path that does not exist still gives a
    // record, with both flags false.
    info.name = display_name_of(info.path);
    // What is reported and registered is what this one open found: a dropped file alone, a folder as a
    // root.
    ScopedFd fd(info.path.empty() ? -1 : ::open(info.path.c_str(), O_PATH | O_CLOEXEC));
    struct stat st {};
    if (fd.fd >= 0 && ::fstat(fd.fd, &st) == 0) {
      info.exists = true;
      info.is_dir = S_ISDIR(st.st_mode);
      // Reached only after a successful open and fstat, so a missing path teaches the scope
      // nothing.
      learn_scope(fd.fd, info.path, ScopeLesson{ScopeEntry::Either, ScopeVouch::User, {}});
    }
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace morvet
