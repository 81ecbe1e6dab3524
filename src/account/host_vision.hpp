// Host vision: the images a prompt refers to, described as text for a main model that cannot see them.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "account/aux_services.hpp"
#include "core/result.hpp"
#include "net/http_fetcher.hpp"
#include "providers/config_tables.hpp"

namespace morvet {

inline constexpr size_t kHostVisionMaxImages = 3;
inline constexpr uint64_t kHostVisionMaxImageBytes = 6291456;

struct HostVisionResult {
  std::string prompt;
  std::string status;
  std::string descriptions;
  bool ran = false;
  bool ok = false;
};

// The model of the image_description slot, ready for direct requests.
struct VisionTarget {
  std::string base_url;
  std::string model;
  std::string api_key;
  std::string api_backend;
};

// What the step needs from outside; tests replace the pieces.
struct HostVisionDeps {
  // The official side job (protocol first, headless as fallback).
  std::function<Result<std::string>(const std::string& prompt, const AuxProgressFn& progress)> official_job;
  std::function<bool()> has_official_credentials;
  HttpClientFactory http;
  std::chrono::milliseconds request_timeout{90000};
};
HostVisionDeps default_host_vision_deps();

Result<std::string> build_official_vision_prompt(const std::vector<std::string>& paths,
                                                 const std::optional<std::string>& instruction);
// The official side job with its fallback from the protocol to the headless transport.
Result<std::string> run_official_aux_job(const std::string& prompt, std::chrono::milliseconds limit, uint32_t turns,
                                         const AuxProgressFn& progress);
std::optional<VisionTarget> resolve_vision_target(std::string_view config_text, const ProvidersConfig& providers);
Result<std::string> describe_image_with_model(const std::string& path, const VisionTarget& target,
                                              const HostVisionDeps& deps);
// "image/png" for anything but jpg/jpeg, webp, gif, bmp and svg.
std::string image_mime_type(std::string_view path);

// The route's decision for the send path: the setup is readable, not official, and the main model is text-only.
bool host_vision_route_is_text_only();
// Never fails: every failure ends up as text in the prompt.
HostVisionResult describe_prompt_images(const std::string& prompt, const AuxProgressFn& progress,
                                        const HostVisionDeps& deps);
HostVisionResult describe_prompt_images(const std::string& prompt, const AuxProgressFn& progress);

}  // namespace morvet
