// The system's opener for links and files (xdg-open on Linux), and revealing a path in the file manager.
#include "platform/opener.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "core/process.hpp"
#include "core/spawn_outliving.hpp"

namespace morvet {

namespace platform {

Command opener_command(const std::string& target) {
  Command cmd(kOpenerProgram, {target});
  cmd.stdin_mode = Stdio::Inherit;
  cmd.stdout_mode = Stdio::Inherit;
  cmd.stderr_mode = Stdio::Inherit;
  ensure_child_home_env(cmd);
  return cmd;
}

}  // namespace platform

Status reveal_in_finder(std::string_view path) {
  namespace fs = std::filesystem;
  const fs::path given{std::string(path)};
  std::error_code ec;
  const fs::file_status st = fs::status(given, ec);
  if (ec || !fs::exists(st)) return fail(fmt::format("path not found: {}", path));
  fs::path target = fs::canonical(given, ec);
  if (ec) target = given;
  if (target.is_relative()) target = fs::absolute(target, ec);  // never a leading "-" the opener could take as an option
  if (!fs::is_directory(st) && target.has_parent_path()) target = target.parent_path();
  Command cmd = platform::opener_command(target.string());
  cmd.stdin_mode = Stdio::Null;
  cmd.stdout_mode = Stdio::Null;
  cmd.stderr_mode = Stdio::Null;
  auto child = spawn_outliving(cmd);
  if (!child) return fail(fmt::format("open -R: {}", child.error()));
  return {};  // not waited for: dropping the child leaves it to the background reaper
}

}  // namespace morvet
