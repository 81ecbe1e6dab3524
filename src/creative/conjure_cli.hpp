// Image generation through the agent CLI, the fallback when the membership service cannot serve: one
// headless run that saves its images into a folder of its own, then the image chosen from that folder.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "creative/conjure_output.hpp"
#include "creative/media_exchange.hpp"

namespace morvet {

extern const std::string kConjureCliSchema;

// The agent's instructions: the trimmed prompt, the aspect ratio and the folder to save into.
std::string conjure_cli_prompt(std::string_view prompt, std::string_view aspect_ratio, std::string_view folder);

// The newest image or video files of the folder (at most the 12 newest entries looked at), each one
// media by its bytes.
std::vector<std::filesystem::path> scan_conjure_dir(const std::filesystem::path& dir);

// Runs on a blocking worker. The image's record with source "cli"; failures are "cli_missing",
// "auth_required" or "conjure_failed".
std::expected<SavedImage, MediaFailure> generate_image_with_cli(const std::string& prompt, const std::string& aspect_ratio,
                                                                bool wallpaper);

}  // namespace morvet
