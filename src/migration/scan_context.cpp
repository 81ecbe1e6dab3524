// The migration scan's file probes over the disk or the in-memory view.
#include "migration/scan_context.hpp"

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/file_io.hpp"
#include "core/open_inside.hpp"
#include "core/text_util.hpp"
#include "migration/candidates.hpp"
#include "stores/path_scope.hpp"

namespace morvet {

namespace fs = std::filesystem;

std::string join_path(std::string_view base, std::initializer_list<std::string_view> components) {
  fs::path p{std::string(base)};
  for (auto c : components) p /= std::string(c);
  return normalize_path_text(path_text(p));
}

bool scan_dir_exists(const ScanContext& ctx, std::string_view path) {
  if (ctx.dirs) {
    if (ctx.dirs->contains(std::string(path))) return true;
    if (!ctx.files) return false;
    const std::string prefix = std::string(path) + "/";
    return std::any_of(ctx.files->begin(), ctx.files->end(),
                       [&](const auto& f) { return f.first.size() > prefix.size() && starts_with(f.first, prefix); });
  }
  return is_directory_path(fs::path(std::string(path)));
}

bool scan_file_exists(const ScanContext& ctx, std::string_view path) {
  if (ctx.files) return ctx.files->contains(std::string(path));
  return is_regular_file_path(fs::path(std::string(path)));
}

namespace {

// The entry at `path`, opened from the descriptor of `root`: links are followed only while they stay
// inside it, so a link swapped in meanwhile leads nowhere. An entry beside the root (a client's file
// next to its folder) is opened from its own folder and may itself only be a link into the root.
std::expected<OpenedInside, int> open_from_root(std::string_view root, std::string_view path, int flags) {
  const fs::path root_path{std::string(root)};
  const fs::path p = fs::path(std::string(path)).lexically_normal();
  InsideOpen inside;
  inside.flags = flags;
  inside.links = InsideLinks::Inside;
  inside.root = root_path;
  auto inside_root = [&](const fs::path& rel) -> std::expected<OpenedInside, int> {
    auto root_fd = open_folder(root_path);
    if (!root_fd) return std::unexpected(root_fd.error());
    return open_inside(root_fd->fd, rel, inside);
  };
  const fs::path rel = p.lexically_relative(root_path.lexically_normal());
  if (!rel.empty() && *rel.begin() != "..") return inside_root(rel);
  auto parent = open_folder(p.parent_path());
  if (!parent) return std::unexpected(parent.error());
  InsideOpen direct;
  direct.flags = flags;
  auto opened = open_inside(parent->fd, p.filename(), direct);
  if (opened || opened.error() != ELOOP) return opened;
  std::error_code ec;
  const fs::path target = fs::read_symlink(p, ec);
  if (ec) return std::unexpected(ELOOP);
  const fs::path joined = (target.is_absolute() ? target : p.parent_path() / target).lexically_normal();
  const fs::path below = joined.lexically_relative(root_path.lexically_normal());
  if (below.empty() || *below.begin() == "..") return std::unexpected(ELOOP);
  return inside_root(below);
}

}  // namespace

std::optional<std::string> scan_read_text(const ScanContext& ctx, std::string_view root, std::string_view path) {
  if (ctx.files) {
    auto it = ctx.files->find(std::string(path));
    if (it == ctx.files->end()) return std::nullopt;
    return it->second;
  }
  // Read from what was opened, never by the name again; a home's secret file (by place or identity,
  // a hard link included) is no client file.
  auto file = judge_opened(open_from_root(root, path, O_RDONLY | O_NONBLOCK), current_private_files());
  if (!file) return std::nullopt;
  auto text = read_whole_fd(file->fd.fd, kConfigFileCap);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::vector<std::string> scan_list_dir(const ScanContext& ctx, std::string_view root, std::string_view dir) {
  std::set<std::string> names;
  if (ctx.files) {
    const std::string prefix = std::string(dir) + "/";
    auto take = [&](const std::string& p) {
      if (!starts_with(p, prefix)) return;
      const std::string_view rest = std::string_view(p).substr(prefix.size());
      const std::string_view first = rest.substr(0, rest.find('/'));
      if (!first.empty()) names.insert(std::string(first));
    };
    for (const auto& [p, text] : *ctx.files) take(p);
    if (ctx.dirs) {
      for (const auto& d : *ctx.dirs) take(d);
    }
    return {names.begin(), names.end()};
  }
  auto folder = open_from_root(root, dir, O_RDONLY | O_DIRECTORY);
  if (!folder) return {};
  for (auto& name : folder_names(folder->fd.fd)) {
    if (is_valid_utf8(name)) names.insert(std::move(name));
  }
  return {names.begin(), names.end()};
}

}  // namespace morvet
