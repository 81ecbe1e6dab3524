// Poster frames of local videos: made by ffmpeg or sent by the front-end, cached under
// cache/video-posters by a digest of the video's path, modification time and size.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

inline constexpr uint32_t kPosterMaxSide = 720;
inline constexpr uint64_t kPosterPayloadMaxBytes = 8388608;
inline constexpr std::chrono::milliseconds kFfmpegPosterTimeout{12000};

struct VideoPosterResult {
  std::string posterPath;
  bool fromCache = false;
};
void to_json(Json& j, const VideoPosterResult& r);

bool is_poster_video_path(const std::filesystem::path& p);
std::string video_poster_key(const std::filesystem::path& resolved, uint64_t mtime_secs, uint64_t size);
// <app home>/cache/video-posters/<key>.jpg (the folder is created on the way).
std::filesystem::path video_poster_path(std::string_view key);
// PATH first, then the Homebrew and system locations: "ffmpeg not found" when none is executable.
Result<std::filesystem::path> find_ffmpeg();

// The exact argument list ffmpeg gets for one poster.
std::vector<std::string> ffmpeg_poster_args(const std::string& video, const std::string& output);
// Runs ffmpeg on the video open as `video_fd` (handed over as /dev/fd/3, so ffmpeg reads the file that
// was judged, never a name), with the null device as input and its error output drained; killed and
// reaped at `limit`.
Status extract_video_poster(const std::filesystem::path& ffmpeg, int video_fd, const std::filesystem::path& output,
                            std::chrono::milliseconds limit = kFfmpegPosterTimeout);

Result<VideoPosterResult> video_poster_task(std::string_view path,
                                            std::chrono::milliseconds limit = kFfmpegPosterTimeout);
Result<VideoPosterResult> save_video_poster_task(std::string_view path, std::string_view jpeg_base64);

}  // namespace morvet
