// Launching a named desktop application on a path, and turning an application icon file into a PNG.
#include "platform/editor_apps.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "core/process.hpp"
#include "core/text_util.hpp"
#include "platform/opener.hpp"

namespace morvet::platform {

// Builds the command that opens a path in a named application, and converts icon files with sips.
// The first function starts nothing: it returns a Command for the caller to run. The second waits
// for its tool and then checks the output.
Command open_app_command(const std::string& app, const std::string& path) {
  namespace fs = std::filesystem;
  const std::string name = ascii_lower(app) == "terminal" ? std::string("x-terminal-emulator") : ascii_lower(app);
  const char* search = std::getenv("PATH");
  // An empty name or one with a slash skips the lookup; "VS Code" is searched as "vs code", and
  // when that is not found the path goes to the desktop opener.
  const auto program = name.find('/') == std::string::npos && !name.empty()
                           ? lookup_program(name, search ? search : "")
                           : std::nullopt;
  if (!program) return opener_command(path);
  Command cmd(program->string());
  std::error_code ec;
  // With the error_code overload, a path that cannot be examined counts as no directory and
  // becomes an argument instead of throwing.
  if (fs::is_directory(path, ec)) {
    cmd.cwd = fs::path(path);
  } else {
    cmd.args.push_back(path);
  }
  cmd.stdin_mode = Stdio::Inherit;
  cmd.stdout_mode = Stdio::Inherit;
  cmd.stderr_mode = Stdio::Inherit;
  ensure_child_home_env(cmd);
  return cmd;
}

Status convert_icon_file_to_png(const std::filesystem::path& icon, const std::filesystem::path& png, int side) {
  const std::string s = std::to_string(side);
  Command cmd("sips", {"-z", s, s, "-s", "format", "png", icon.string(), "--out", png.string()});
  cmd.stdout_mode = Stdio::Null;
  cmd.stderr_mode = Stdio::Null;
  auto out = run_process(cmd);
  if (!out) return fail(out.error());
  if (!out->status.success()) return fail("sips failed");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(png, ec)) return fail("sips wrote no file");
  return {};
}

}  // namespace morvet::platform
