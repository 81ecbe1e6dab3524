// The name this computer is registered under.
#include "device_link/host_label.hpp"

#include <chrono>

#include "core/env_flag.hpp"
#include "core/process.hpp"
#include "core/text_util.hpp"

namespace morvet {

std::string host_label_from_output(std::string_view output) {
  const std::string text = utf8_lossy(output);
  std::string_view t = trim_unicode(text);
  while (ends_with(t, ".local")) t.remove_suffix(6);
  return std::string(t);
}

std::string device_host_label() {
  Command cmd("hostname");
  ensure_child_home_env(cmd);
  // A hung `hostname` must not hold the sync step forever; the fallbacks stand in for it.
  if (auto out = run_process(cmd, std::chrono::seconds(10)); out && !out->timed_out && out->status.success()) {
    if (std::string label = host_label_from_output(out->stdout_bytes); !label.empty()) return label;
  }
  if (auto name = env_string("COMPUTERNAME")) return *name;
  return "This computer";
}

std::string computed_device_name() { return device_host_label() + " \u00b7 Morvet GUI"; }

}  // namespace morvet
