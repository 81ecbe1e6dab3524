// Video posters: ffmpeg's exact arguments and its null input, the time limit (short here, 12 s by
// default), failures, a real 4K frame through ffmpeg, and posters sent by the front-end.
#include <gtest/gtest.h>
#include <signal.h>

#include "core/base64.hpp"
#include "agent_env/cli_probe.hpp"
#include "core/file_io.hpp"
#include "files/image_codec.hpp"
#include "files/image_thumbs.hpp"
#include "files/video_posters.hpp"
#include "stores/path_scope.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace morvet::test;
using namespace std::chrono_literals;

// Gives each test a video file and a way to put a scripted ffmpeg in the program's place. The
// script's log is the only view into the child process, so the tests read from it what was
// started, with which descriptors, and how often.
class VideoPosterTest : public HomeTest {
 protected:
  void SetUp() override {
    refresh_path_scope_roots();
    // The canonical form keeps links in the temporary folder's path from making two spellings of
    // one file, as the tests compare paths as text.
    dir_ = fs::canonical(home_.root()) / "videos";
    fs::create_directories(dir_);
    video_ = dir_ / "clip.MP4";
    // The content is plain text and the extension is upper case, so the file has to pass on its
    // name alone, whatever the case of the letters.
    write_file(video_, "not really a video");
  }
  fs::path log_path() const { return home_.root() / "ffmpeg.log"; }
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    // No log means that no fake has run yet, which reads as zero lines and not as an error.
    if (!fs::exists(log_path())) return out;
    std::istringstream in(read_file(log_path()));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // A fake ffmpeg: logs its pid, its standard input, the file handed to it and its arguments, then runs
  // `rest`.
  void fake_ffmpeg(const std::string& rest) {
    home_.add_program("ffmpeg",
                      "{ echo \"pid $$\"; echo \"stdin $(/bin/readlink /proc/$$/fd/0)\"; "
                      "echo \"video $(/bin/readlink /proc/$$/fd/3)\"; "
                      "for a in \"$@\"; do echo \"$a\"; done; } >> '" +
                          log_path().string() + "'\n" + rest);
  }
  fs::path dir_;
  fs::path video_;
};

// The empty loop leaves the last argument, the output file, in `last`. The printf writes the two
// bytes FF D8 that open a JPEG and then 62 digits, 64 bytes in all.
const std::string kWriteLastArg = "for last in \"$@\"; do :; done\nprintf '\\377\\330%062d' 0 > \"$last\"\n";

TEST_F(VideoPosterTest, ExactArgumentsNullInputAndTheCache) {
  fake_ffmpeg(kWriteLastArg);
  auto first = video_poster_task(video_.string());
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_FALSE(first->fromCache);
  const auto lines = log_lines();
  // Three lines from the script itself, 16 fixed arguments and the output path make 20.
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines[1], "stdin /dev/null");
  // The file that was opened and judged, never its name to open again.
  EXPECT_EQ(lines[2], "video " + fs::canonical(video_).string());
  // Skips the three leading lines and leaves out the output path, whose name is checked separately
  // below.
  const std::vector<std::string> args(lines.begin() + 3, lines.end() - 1);
  const std::vector<std::string> want = {"-hide_banner",
                                         "-loglevel",
                                         "error",
                                         "-ss",
                                         "0.5",
                                         "-i",
                                         "/dev/fd/3",
                                         "-frames:v",
                                         "1",
                                         "-vf",
                                         "scale='min(720,iw)':'min(720,ih)':force_original_aspect_ratio=decrease",
                                         "-q:v",
                                         "5",
                                         "-y",
                                         "-f",
                                         "mjpeg"};
  EXPECT_EQ(args, want);
  // ffmpeg writes under a temporary name in the cache folder, and the result then stands under its
  // final name. A half-written picture can thus not be taken for a finished poster.
  const fs::path out = lines.back();
  EXPECT_EQ(out.parent_path(), home_.app_home() / "cache/video-posters");
  EXPECT_TRUE(out.filename().string().find(".partial") != std::string::npos) << out;
  // The name comes from the path, the modification time in seconds and the size, so a video that
  // was changed in time or size gets a new poster.
  EXPECT_EQ(first->posterPath, (home_.app_home() / "cache/video-posters" /
                                (video_poster_key(video_, file_mtime_secs(fs::last_write_time(video_)), fs::file_size(video_)) + ".jpg"))
                                   .string());
  EXPECT_EQ(read_file(first->posterPath).size(), 64u);
  EXPECT_FALSE(fs::exists(out));

  auto second = video_poster_task(video_.string());
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->fromCache);
  EXPECT_EQ(log_lines().size(), 20u);  // ffmpeg not started again
}

TEST_F(VideoPosterTest, HangIsKilledAtTheDeadline) {
  EXPECT_EQ(kFfmpegPosterTimeout, 12s);
  // With exec, sleep takes over the shell's process and keeps the logged pid, so the check with
  // that pid below looks at the very process that hangs.
  fake_ffmpeg("exec /bin/sleep 30\n");
  LogCapture logs;
  const auto start = std::chrono::steady_clock::now();
  auto r = video_poster_task(video_.string(), 300ms);
  // Well under the 30 seconds of the sleep, so the call cannot have waited for the child to end by
  // itself, yet roomy enough for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "ffmpeg timeout");
  EXPECT_TRUE(logs.contains("video poster: ffmpeg timed out after 0.3s"));
  // Cuts off the four characters of "pid " before the number.
  const int pid = std::stoi(log_lines().at(0).substr(4));
  // Signal 0 sends nothing and only asks whether the process exists. A killed child that nobody
  // waited for would still exist as a zombie and make this return 0.
  EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped: no such process any more
  // The loop fails for each entry it meets: after a timeout the cache folder must be empty,
  // temporary file included.
  for (const auto& e : fs::directory_iterator(home_.app_home() / "cache/video-posters")) ADD_FAILURE() << e.path();
}

TEST_F(VideoPosterTest, FailuresOfFfmpeg) {
  struct Case {
    std::string body;
    std::string want;
  };
  // A non-zero exit reports the status with the trimmed error text. Exit 0 without a picture is a
  // failure as well. A signal is reported by number, and as nothing was written to standard error
  // the message ends after the colon and space.
  const std::vector<Case> cases = {
      {"echo '  Invalid data found  ' >&2\nexit 1\n", "ffmpeg failed (exit status: 1): Invalid data found"},
      {"exit 0\n", "ffmpeg produced empty poster"},
      {"kill -9 $$\n", "ffmpeg failed (signal: 9): "},
  };
  for (const auto& c : cases) {
    fake_ffmpeg(c.body);
    auto r = video_poster_task(video_.string(), 5s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want);
  }
  // A child that writes much to standard error is drained while it runs and finishes in time.
  fake_ffmpeg("i=0; while [ $i -lt 2000 ]; do echo 'warning line of some length for the pipe' >&2; i=$((i+1)); done\n" +
              kWriteLastArg);
  // The script writes 2000 lines of 41 bytes, 82000 bytes in all. That is more than the 65536
  // bytes a Linux pipe holds by default, so without a reader the child would block and run into
  // the limit.
  auto r = video_poster_task(video_.string(), 10s);
  EXPECT_TRUE(r.has_value()) << r.error();
}

TEST_F(VideoPosterTest, RealFfmpegScalesA4kFrameTo720) {
  if (!is_executable_file("/usr/bin/ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  const fs::path v = dir_ / "uhd.mp4";
  // One second at two frames per second puts frames at 0 and 0.5 s, so the seek to 0.5 still finds
  // a picture.
  ASSERT_EQ(std::system(("/usr/bin/ffmpeg -loglevel error -f lavfi -i color=c=blue:s=3840x2160:r=2:d=1 -c:v mjpeg -y '" +
                         v.string() + "'").c_str()),
            0);
  auto r = video_poster_task(v.string());
  ASSERT_TRUE(r.has_value()) << r.error();
  auto bytes = read_whole_file(r->posterPath, kContentFileCap);
  ASSERT_TRUE(bytes.has_value());
  // The box is min(720,3840) by min(720,2160), that is 720 by 720. Keeping the 16:9 ratio gives
  // 720 wide and 720 * 9 / 16 = 405 high. An unreadable size becomes the default value and fails
  // the comparison instead of throwing.
  EXPECT_EQ(encoded_image_size(*bytes).value_or(ImageSize{}), (ImageSize{720, 405}));
}

TEST_F(VideoPosterTest, SavedPosters) {
  // Exactly 32 bytes, which is accepted below, while the same data cut to 31 bytes is refused as
  // too short.
  const std::string jpeg32 = "\xff\xd8" + std::string(30, 'j');
  const std::string png = "\x89PNG\r\n\x1a\n" + std::string(40, 'p');
  // The PNG is long enough at 48 bytes and falls only on its first bytes. The data URL is not
  // stripped: its colon, code 58, stands at offset 4 and is no base64 symbol.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {base64_encode(jpeg32.substr(0, 31)), "invalid poster payload"},
      {base64_encode(png), "not a jpeg"},
      {"data:image/jpeg;base64," + base64_encode(jpeg32), "invalid base64: Invalid symbol 58, offset 4."},
  };
  for (const auto& [payload, want] : refusals) {
    auto r = save_video_poster_task(video_.string(), payload);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), want);
  }
  // The blank and the newline around the payload are trimmed before decoding.
  auto saved = save_video_poster_task(video_.string(), " " + base64_encode(jpeg32) + "\n");
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_FALSE(saved->fromCache);
  EXPECT_EQ(read_file(saved->posterPath), jpeg32);
  // A poster that already exists wins: the second picture is valid but is not written, and the
  // answer names the cached one.
  auto again = save_video_poster_task(video_.string(), base64_encode("\xff\xd8" + std::string(40, 'k')));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->fromCache);
  EXPECT_EQ(read_file(saved->posterPath), jpeg32);
  // No fake ffmpeg is set up here and the video is only text, so this can succeed only through the
  // saved poster. Both ways must use the same file name.
  auto made = video_poster_task(video_.string());
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(made->fromCache);
  EXPECT_EQ(made->posterPath, saved->posterPath);
}

TEST_F(VideoPosterTest, PathRefusals) {
  // A folder with a video's extension passes the name test and is refused for its kind. The name
  // ".mp4" counts as a bare stem without an extension.
  fs::create_directories(dir_ / "film.mkv");
  write_file(dir_ / "clip.wmv", "x");
  write_file(dir_ / ".mp4", "x");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"   ", "empty path"},
      {(dir_ / "clip.wmv").string(), "not a video file"},
      {(dir_ / ".mp4").string(), "not a video file"},
      {(dir_ / "film.mkv").string(), "not a file"},
  };
  for (const auto& [arg, want] : cases) {
    auto r = video_poster_task(arg);
    ASSERT_FALSE(r.has_value()) << arg;
    EXPECT_EQ(r.error(), want) << arg;
  }
  // A blank path is reported as not found here, unlike the "empty path" of the other task.
  EXPECT_TRUE(save_video_poster_task("  ", base64_encode("\xff\xd8" + std::string(40, 'k'))).error().starts_with("path not found"));
  // Pins the key for fixed inputs. A change in how it is built would leave the posters already in
  // a cache unused.
  EXPECT_EQ(video_poster_key("/v/clip.mp4", 1700000000, 123456), "128297a9a35c4d701c9ee83e46a4ec633f329b8c");
}

}  // namespace
}  // namespace morvet
