// An ext4 image on a loop device, mounted over a folder for a test (root only) and unmounted at its end.
#pragma once
#include <sys/ioctl.h>
#include <sys/mount.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace morvet::test {

// The file system's shutdown request, and the flag that drops what its journal has not written yet.
constexpr unsigned long kExt4Shutdown = _IOR('X', 125, uint32_t);
constexpr uint32_t kShutdownNoLogFlush = 0x2;

// The output of a shell command, and whether it succeeded.
struct CommandRun {
  bool ok = false;
  std::string out;
};

// The system's tools by their usual places: the test's own PATH holds only its programs.
inline CommandRun run_command(const std::string& command) {
  CommandRun r;
  FILE* p = ::popen(("PATH=/usr/sbin:/usr/bin:/sbin:/bin " + command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  r.ok = ::pclose(p) == 0;
  return r;
}

// An ext4 image on a loop device mounted with delayed allocation left as it is on a rename
// (noauto_da_alloc) and a journal committed every second.
class Ext4Image {
 public:
  Ext4Image(std::filesystem::path image, std::filesystem::path at) : image_(std::move(image)), at_(std::move(at)) {}
  ~Ext4Image() { (void)unmount(); }
  // Empty on success, else why the machine cannot do it.
  // `mkfs_options` as mkfs.ext4 takes them ("-I 128": inodes too small to keep birth times).
  std::string make(const std::string& mkfs_options = {}) {
    std::error_code ec;
    std::filesystem::resize_file(image_, 0, ec);
    { std::ofstream(image_).close(); }
    std::filesystem::resize_file(image_, 64u << 20, ec);
    if (ec) return "cannot size the image: " + ec.message();
    auto made = run_command("mkfs.ext4 -q -F " + (mkfs_options.empty() ? "" : mkfs_options + " ") + image_.string());
    if (!made.ok) return "mkfs.ext4: " + made.out;
    return mount();
  }
  std::string mount() {
    std::filesystem::create_directories(at_);
    // A loop device of its own each time. One that an earlier mount left attached (detached lazily while
    // busy) still carries that mount's file system, cut and all, and mount's own loop option would take it
    // again; a new device reads the image as the cut left it.
    auto attached = run_command("losetup --find --show " + image_.string());
    if (!attached.ok) return "a loop device: " + attached.out;
    device_ = attached.out.substr(0, attached.out.find('\n'));
    auto mounted = run_command("mount -o noauto_da_alloc,commit=1 " + device_ + " " + at_.string());
    if (!mounted.ok) {
      (void)run_command("losetup -d " + device_);
      return "mount of a loop device: " + mounted.out;
    }
    mounted_ = true;
    return {};
  }
  bool unmount() {
    if (!mounted_) return true;
    // The killed app's descriptors are gone once it is reaped; the deadline covers a slow release.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool done = false;
    while (!(done = ::umount2(at_.c_str(), 0) == 0) && std::chrono::steady_clock::now() < until) ::usleep(20000);
    mounted_ = !done;
    if (mounted_ && ::umount2(at_.c_str(), MNT_DETACH) == 0) mounted_ = false;
    // Still in use (a lazy unmount), the device goes once its last user does.
    if (!mounted_) (void)run_command("losetup -d " + device_);
    return !mounted_;
  }
  // Transactions the journal has committed (from the kernel's statistics of the loop device).
  long commits() const {
    const std::string dev =
        std::filesystem::path(run_command("findmnt -n -o SOURCE " + at_.string()).out).filename().string();
    std::ifstream info("/proc/fs/jbd2/" + std::string(dev.substr(0, dev.find('\n'))) + "-8/info");
    long n = -1;
    info >> n;
    return n;
  }
  // What a power cut leaves: nothing reaches the disk from here on, not even the journal's open transaction.
  bool cut() const {
    const int fd = ::open(at_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    uint32_t flags = kShutdownNoLogFlush;
    const bool ok = ::ioctl(fd, kExt4Shutdown, &flags) == 0;
    ::close(fd);
    return ok;
  }

 private:
  std::filesystem::path image_;
  std::filesystem::path at_;
  std::string device_;
  bool mounted_ = false;
};

}  // namespace morvet::test
