// The host image step of a turn and the image describer it runs.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "session_manager/session_core.hpp"

namespace morvet {

// What the host image step gets back from the description of a prompt's images.
struct ImageDescription {
  std::string text;    // the prompt to send
  std::string detail;  // shown to the user
  bool ok = false;
};

// The official auxiliary services' image description, as the send path uses it. The application
// setup installs the real one; without one no image step runs and the prompt goes out unchanged.
class HostImageDescriber {
 public:
  using Progress = std::function<void(const std::string& text)>;
  virtual ~HostImageDescriber() = default;
  // False on the official route or when the provider setup cannot be read.
  virtual bool main_model_is_text_only() = 0;
  virtual std::vector<std::string> extract_prompt_image_paths(const std::string& prompt) = 0;
  // `progress` is null when the step was not announced.
  virtual ImageDescription describe_prompt_images(const Progress* progress, const std::string& prompt) = 0;
};

// With a text-only main model and images in the prompt, describes them as a vision tool step (shown on
// `session://tool`, journaled as a tool row of the turn `turn_id` while it runs) and rewrites `prompt_text`;
// otherwise the describer, when there is one, rewrites it unannounced.
void run_host_image_step(SessionCore& m, const AppHandle& app, const std::string& target, const std::string& turn_id,
                         const std::shared_ptr<HostImageDescriber>& describer, bool chinese_texts,
                         std::string& prompt_text);

}  // namespace morvet
