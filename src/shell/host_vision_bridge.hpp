// The send path's image describer backed by the official auxiliary services' host vision.
#pragma once
#include <memory>
#include <utility>

#include "account/host_vision.hpp"
#include "session_manager/host_image_step.hpp"

namespace morvet {

class AuxHostImageDescriber : public HostImageDescriber {
 public:
  AuxHostImageDescriber() : deps_(default_host_vision_deps()) {}
  explicit AuxHostImageDescriber(HostVisionDeps deps) : deps_(std::move(deps)) {}
  bool main_model_is_text_only() override;
  std::vector<std::string> extract_prompt_image_paths(const std::string& prompt) override;
  ImageDescription describe_prompt_images(const Progress* progress, const std::string& prompt) override;

 private:
  HostVisionDeps deps_;
};

std::shared_ptr<HostImageDescriber> make_host_image_describer();

}  // namespace morvet
