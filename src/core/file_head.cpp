// The reader of a file's first bytes, through the whole-file door's open and judgement.
#include "core/file_head.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace morvet {

// Lets open_file_judged decide whether the file may be read, then fills a buffer of `limit` bytes
// from the descriptor it leaves open.
WholeFile read_file_head(int dir_fd, const std::filesystem::path& name, size_t limit, const WholeFileHow& how) {
  WholeFileHow opened = how;
  // The loop below reads from this descriptor; the caller's own choice is applied at the end.
  opened.keep_fd = true;
  WholeFile out = open_file_judged(dir_fd, name, opened);
  if (!out.read()) return out;
  std::string text(limit, '\0');
  size_t used = 0;
  while (used < limit) {
    const ssize_t n = ::read(out.fd.fd, text.data() + used, limit - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.kind = WholeFile::Kind::Failed;
      out.err = errno;
      break;
    }
    // A 10-byte file with a limit of 64 stops here with `used` at 10.
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (out.read()) {
    text.resize(used);
    out.text = std::move(text);
  }
  if (!how.keep_fd) out.fd = ScopedFd(-1);
  return out;
}

}  // namespace morvet
