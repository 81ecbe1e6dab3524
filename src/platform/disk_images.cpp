// hdiutil and ditto runs with HOME ensured.
#include "platform/disk_images.hpp"

#include "core/text_util.hpp"

namespace morvet::platform {

namespace {

// Runs hdiutil and ditto and folds each outcome into a ToolRun. The public functions only build
// argument lists; di_run does the work and separates a tool that could not be started (spawn_error
// set, the other fields left at their defaults) from one that ran and gave a status.
ToolRun di_run(const std::string& program, std::vector<std::string> args) {
  Command cmd(program, std::move(args));
  ensure_child_home_env(cmd);
  // With no input attached, a tool that asks a question cannot wait on the application's own
  // stdin.
  cmd.stdin_mode = Stdio::Null;
  ToolRun out;
  auto r = run_process(cmd);
  if (!r) {
    out.spawn_error = r.error();
    return out;
  }
  out.status = r->status;
  out.stdout_text = utf8_lossy(r->stdout_bytes);
  out.stderr_text = utf8_lossy(r->stderr_bytes);
  return out;
}

}  // namespace

bool has_app_bundle_installs() {
#if defined(__APPLE__)
  return true;
#else
  return false;
#endif
}

ToolRun attach_disk_image(const std::filesystem::path& image) {
  return di_run("hdiutil", {"attach", "-nobrowse", "-readonly", "-plist", image.string()});
}

void detach_disk_image(const std::string& mount_point) { (void)di_run("hdiutil", {"detach", mount_point, "-quiet"}); }

ToolRun copy_app_bundle(const std::string& source, const std::filesystem::path& destination) {
  return di_run("ditto", {source, destination.string()});
}

}  // namespace morvet::platform
