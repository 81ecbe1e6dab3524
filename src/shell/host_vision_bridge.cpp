// Host vision behind the session manager's describer interface.
#include "shell/host_vision_bridge.hpp"

#include "account/image_refs.hpp"

namespace morvet {

// Adapts the host vision functions to the describer interface, passing the stored dependencies
// only to the describing call and converting its progress and result types.
bool AuxHostImageDescriber::main_model_is_text_only() { return host_vision_route_is_text_only(); }

// The namespace qualifier is needed: the bare name would find this member and recurse without end.
std::vector<std::string> AuxHostImageDescriber::extract_prompt_image_paths(const std::string& prompt) {
  return morvet::extract_prompt_image_paths(prompt);
}

ImageDescription AuxHostImageDescriber::describe_prompt_images(const Progress* progress, const std::string& prompt) {
  // Stays empty when the caller gives no usable callback; otherwise only the text of each progress
  // report is passed on.
  AuxProgressFn report;
  if (progress && *progress) {
    Progress forward = *progress;
    report = [forward](const AuxProgress& p) { forward(p.text); };
  }
  HostVisionResult r = morvet::describe_prompt_images(prompt, report, deps_);
  return ImageDescription{std::move(r.prompt), std::move(r.descriptions), r.ok};
}

std::shared_ptr<HostImageDescriber> make_host_image_describer() { return std::make_shared<AuxHostImageDescriber>(); }

}  // namespace morvet
