// The migration scan's file probes over the disk or the in-memory view.
#include "migration/scan_context.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/file_io.hpp"
#include "core/link_scope.hpp"
#include "core/text_util.hpp"
#include "migration/candidates.hpp"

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

bool reached_inside(std::string_view root, std::string_view path) {
  return walk_stays_inside(fs::path(std::string(path)), fs::path(std::string(root)));
}

}  // namespace

std::optional<std::string> scan_read_text(const ScanContext& ctx, std::string_view root, std::string_view path) {
  if (ctx.files) {
    auto it = ctx.files->find(std::string(path));
    if (it == ctx.files->end()) return std::nullopt;
    return it->second;
  }
  if (!reached_inside(root, path)) return std::nullopt;
  auto text = read_whole_file(fs::path(std::string(path)));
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
  if (!reached_inside(root, dir)) return {};
  std::error_code ec;
  fs::directory_iterator it(fs::path(std::string(dir)), ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (is_valid_utf8(name)) names.insert(name);
  }
  return {names.begin(), names.end()};
}

}  // namespace morvet
