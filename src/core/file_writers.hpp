// Which other processes hold a file open for writing or mapped shared and writable: the kernel's own
// record through a read lease, or /proc where the file system or the file's owner refuses leases.
#pragma once
#include <sys/types.h>

#include <optional>
#include <string>

namespace morvet {

// Another process that holds the file open for writing or has it mapped shared and writable; its pid
// where /proc named it (a refused lease says that there is one, not which).
struct WriterFound {
  std::optional<pid_t> pid;
  // "process <pid>", or "another process".
  std::string text() const;
};

// A watch for other writers of the file open as `fd` (opened read-only; kept open by the caller while
// the watch lasts), from its start until it ends. Where the kernel grants a read lease on `fd`, the
// lease answers: it is refused while another process holds the file open for writing or mapped shared
// and writable, in any mount or pid namespace, and a process that opens the file for writing while it
// is held breaks it. A break is answered at once, on the thread that started the watch, by giving the
// lease back, so that the writer never waits on us. Where leases are refused (some network and FUSE
// mounts; a file of another user without CAP_LEASE), /proc is read at the start and at each look.
// A watch serves one thread; threads watch their files each with their own.
class WriterWatch {
 public:
  explicit WriterWatch(int fd);
  ~WriterWatch();
  WriterWatch(const WriterWatch&) = delete;
  WriterWatch& operator=(const WriterWatch&) = delete;

  // The writer found at the start; none when the file had no other writer.
  const std::optional<WriterFound>& writer() const { return writer_; }
  // The writer that came since the start (a broken lease), or without a lease the one /proc shows now;
  // none while the file stays without one. Asked just before a rename over the file.
  std::optional<WriterFound> writer_since();
  // Whether the lease answers for this watch (false: /proc).
  bool leased() const { return leased_; }

 private:
  int fd_ = -1;
  bool leased_ = false;
  bool broken_ = false;
  std::optional<WriterFound> writer_;
};

// From /proc: another process (not this one) that holds the file open as `fd` for writing (a
// descriptor opened write-only or read-write) or has it mapped shared and writable; the first found.
// Only the processes whose records this process may read are looked at. The file behind another
// process's descriptor is never looked at unless the descriptor's mount is the file's: the kernel's
// records (fdinfo, mountinfo, maps) tell the rest, and a mount elsewhere that stopped answering
// stalls nothing.
std::optional<pid_t> other_writer_of(int fd);

}  // namespace morvet
