// Poster frames of local videos through ffmpeg, posters sent by the front-end, and their cache.
#include "files/video_posters.hpp"
#include "files/preview.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>

#include "agent_env/child_env.hpp"
#include "agent_env/cli_probe.hpp"
#include "core/base64.hpp"
#include "core/file_io.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/sha256.hpp"
#include "core/text_util.hpp"
#include "files/image_thumbs.hpp"
#include "stores/path_scope.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// Finds or makes the poster of a local video, either by running ffmpeg or from a JPEG sent by the
// front-end. Both tasks first open and judge the video, then derive the poster's name from its
// place, modification time and size, so a changed video gets a new poster and the old one is
// simply no longer looked up. A poster already present is answered at once. Otherwise ffmpeg
// writes to a temporary name that is renamed into place, or the sent bytes are stored by a
// whole-file replace.
constexpr const char* kPosterTarget = "morvet_gui_lib::video_poster";

// The video as opened and judged, and where its poster goes.
struct PosterTarget {
  // Must stay open until ffmpeg has finished, so `video_poster_task` keeps the whole target for
  // the length of the call.
  ScopedFd video{-1};
  fs::path poster;
};

Result<PosterTarget> poster_target(std::string_view trimmed) {
  auto video = resolve_scoped_path(trimmed);
  if (!video) return fail(video.error());
  if (!is_poster_video_path(*video)) return fail("not a video file");
  // Judged by what was opened (no link on its way, no private file): ffmpeg reads that descriptor,
  // never a name it would open again; its metadata is read from the descriptor.
  auto opened = open_scoped_path(video->string());
  if (!opened) return fail(opened.error());
  // The key uses the place the open reports, and the resolved path only when it reports none.
  const fs::path place = opened->path.empty() ? *video : opened->path;
  const uint64_t size = static_cast<uint64_t>(opened->st.st_size);
  const uint64_t mtime_secs = opened->st.st_mtim.tv_sec < 0 ? 0 : static_cast<uint64_t>(opened->st.st_mtim.tv_sec);
  return PosterTarget{std::move(opened->fd), video_poster_path(video_poster_key(place, mtime_secs, size))};
}

// A temporary name of this call's own beside the poster, so that calls for one video never share it.
fs::path poster_temp_path(const fs::path& poster) {
  // The process id separates processes, the counter separates calls within one:
  // ".ab.jpg.partial-4120-0", then "…-1". Staying in the poster's folder keeps the later rename on
  // one filesystem.
  static std::atomic<uint64_t> counter{0};
  return poster.parent_path() / fmt::format(".{}.partial-{}-{}", poster.filename().string(), ::getpid(), counter.fetch_add(1));
}

// The signal is looked at first, so a killed child reads "signal: 9" and its code is left out.
std::string exit_status_text(const ExitStatus& s) {
  if (s.signal != 0) return fmt::format("signal: {}", s.signal);
  return fmt::format("exit status: {}", s.code);
}

Result<VideoPosterResult> answer_poster(const fs::path& poster, bool from_cache) {
  return VideoPosterResult{path_text(poster), from_cache};
}

}  // namespace

void to_json(Json& j, const VideoPosterResult& r) { j = Json{{"posterPath", r.posterPath}, {"fromCache", r.fromCache}}; }

// This list is separate from the viewer's kind table: "avi" passes here, though the viewer has no
// video kind for it.
bool is_poster_video_path(const fs::path& p) {
  const auto ext = file_extension(p.filename().string());
  if (!ext) return false;
  const std::string lower = ascii_lower(*ext);
  for (const char* ok : {"mp4", "mov", "mkv", "m4v", "avi", "mpg", "ogv", "3gp", "webm", "mpeg"}) {
    if (lower == ok) return true;
  }
  return false;
}

// Hashes the path, a NUL and two 8-byte numbers, and keeps 40 hex digits. Changing the order,
// width or cut changes every key, so all posters cached so far would be missed.
std::string video_poster_key(const fs::path& resolved, uint64_t mtime_secs, uint64_t size) {
  std::string m = path_text(resolved);
  for (auto& c : m) {
    if (c == '\\') c = '/';
  }
  m.push_back('\0');
  for (uint64_t v : {mtime_secs, size}) {
    // Lowest byte first, whatever the machine: a size of 258 is stored as 02 01 and six zeros.
    for (int i = 0; i < 8; ++i) m.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  return sha256_hex(m).substr(0, 40);
}

fs::path video_poster_path(std::string_view key) {
  const fs::path dir = app_home_dir() / "cache" / "video-posters";
  std::error_code ec;
  // A failure is dropped here because both tasks create the folder again before writing and report
  // the error then.
  fs::create_directories(dir, ec);
  return dir / (std::string(key) + ".jpg");
}

Result<fs::path> find_ffmpeg() {
  // A match on PATH that is not executable does not end the search; the fixed places are still
  // tried.
  if (auto p = find_in_path("ffmpeg"); p && is_executable_file(*p)) return *p;
  for (const char* fixed : {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg"}) {
    if (is_executable_file(fixed)) return fs::path(fixed);
  }
  return fail("ffmpeg not found");
}

std::vector<std::string> ffmpeg_poster_args(const std::string& video, const std::string& output) {
  // The box is never larger than the frame, so small videos are not enlarged, and the aspect ratio
  // is kept: with a side limit of 640, 1920x1080 becomes 640x360. The inner quotes keep the commas
  // of `min` from being read as filter separators.
  const std::string filter =
      fmt::format("scale='min({0},iw)':'min({0},ih)':force_original_aspect_ratio=decrease", kPosterMaxSide);
  // The output's name does not end in .jpg, so its format is named.
  return {"-hide_banner", "-loglevel", "error", "-ss", "0.5", "-i", video, "-frames:v", "1", "-vf", filter,
          "-q:v", "5", "-y", "-f", "mjpeg", output};
}

Status extract_video_poster(const fs::path& ffmpeg, int video_fd, const fs::path& output,
                            std::chrono::milliseconds limit) {
  // The child gets the video as descriptor `kPassedFd` and opens it through /dev/fd, so that
  // number and `pass_fd` belong together.
  Command cmd(ffmpeg.string(), ffmpeg_poster_args(fmt::format("/dev/fd/{}", kPassedFd), output.string()));
  cmd.pass_fd = video_fd;
  // ffmpeg takes commands from standard input while it runs; the null device gives it none.
  cmd.stdin_mode = Stdio::Null;
  cmd.stdout_mode = Stdio::Null;
  cmd.stderr_mode = Stdio::Pipe;
  if (auto p = augment_child_path()) cmd.set_env("PATH", *p);
  auto child = spawn(cmd);
  if (!child) return fail(fmt::format("ffmpeg spawn: {}", child.error()));
  // Standard error is drained while ffmpeg runs, so a chatty child never blocks on a full pipe.
  auto out = child->collect(limit, {}, 64 * 1024);
  if (!out) return fail(fmt::format("ffmpeg wait: {}", out.error()));
  if (out->timed_out) {
    log::warn(kPosterTarget, "video poster: ffmpeg timed out after {}s", static_cast<double>(limit.count()) / 1000.0);
    return fail("ffmpeg timeout");
  }
  if (!out->status.success()) {
    // Output that is not valid UTF-8 is dropped whole, leaving just the exit status in the
    // message.
    const std::string err = is_valid_utf8(out->stderr_bytes) ? out->stderr_bytes : std::string();
    return fail(fmt::format("ffmpeg failed ({}): {}", exit_status_text(out->status), trim_unicode(err)));
  }
  // A successful exit does not prove a frame was written, for example when the video ends before
  // the half-second seek.
  if (!cached_image_present(output)) return fail("ffmpeg produced empty poster");
  return {};
}

Result<VideoPosterResult> video_poster_task(std::string_view path, std::chrono::milliseconds limit) {
  const std::string trimmed(trim_unicode(path));
  if (trimmed.empty()) return fail("empty path");
  auto target = poster_target(trimmed);
  if (!target) return fail(target.error());
  // Comes before the search for ffmpeg, so cached posters are answered even where it is not
  // installed.
  if (cached_image_present(target->poster)) return answer_poster(target->poster, true);
  std::error_code ec;
  fs::create_directories(target->poster.parent_path(), ec);
  if (ec) return fail(fmt::format("create poster dir: {}", ec.message()));
  auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) return fail(ffmpeg.error());
  const fs::path temp = poster_temp_path(target->poster);
  if (auto st = extract_video_poster(*ffmpeg, target->video.fd, temp, limit); !st) {
    fs::remove(temp, ec);  // a name of this call's own: no later call would clear it
    return fail(st.error());
  }
  // The rename swaps in a finished file, so a reader never meets a half-written poster; if two
  // calls race, the later one replaces the earlier.
  if (::rename(temp.c_str(), target->poster.c_str()) != 0) {
    // Saved first, because removing the temporary file may change `errno`.
    const int err = errno;
    fs::remove(temp, ec);
    return fail(fmt::format("rename poster: {}", errno_text(err)));
  }
  return answer_poster(target->poster, false);
}

// The payload is checked in full before the video is opened, so a bad one fails without touching
// the path.
Result<VideoPosterResult> save_video_poster_task(std::string_view path, std::string_view jpeg_base64) {
  auto bytes = decode_base64_strict(trim_unicode(jpeg_base64));
  if (!bytes) return fail(fmt::format("invalid base64: {}", bytes.error()));
  if (bytes->size() < kCachedFileMinBytes || bytes->size() > kPosterPayloadMaxBytes) return fail("invalid poster payload");
  // A JPEG begins with FF D8. The casts matter where `char` is signed, since 0xFF would compare as
  // -1.
  if (static_cast<unsigned char>((*bytes)[0]) != 0xFF || static_cast<unsigned char>((*bytes)[1]) != 0xD8) {
    return fail("not a jpeg");
  }
  auto target = poster_target(trim_unicode(path));
  if (!target) return fail(target.error());
  // An existing poster wins: the sent one is discarded and the answer says it came from the cache.
  if (cached_image_present(target->poster)) return answer_poster(target->poster, true);
  std::error_code ec;
  fs::create_directories(target->poster.parent_path(), ec);
  if (ec) return fail(fmt::format("create poster dir: {}", ec.message()));
  if (auto st = replace_whole_file(target->poster, *bytes, std::nullopt, "partial"); !st) {
    const std::string& e = st.error();
    // Rewords the prefixes of `replace_whole_file` to match this file's messages. The numbers 19
    // and 12 are the lengths of the two prefixes and must change with them.
    if (e.starts_with("rename into place: ")) return fail("rename poster: " + e.substr(19));
    if (e.starts_with("write temp: ")) return fail("write poster: " + e.substr(12));
    return fail("write poster: " + e);
  }
  return answer_poster(target->poster, false);
}

}  // namespace morvet
