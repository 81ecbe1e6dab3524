// A file's identity: the device and inode that name one file whatever its names, the base of each record
// that tells one file, or one version of a file, from another.
#pragma once
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <compare>
#include <cstdint>

namespace morvet {

// Two names with one identity are one file; a new file may get the number of one that is gone, so what
// must tell them apart keeps more beside it (a birth time, a size and a modification time).
struct FileIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  auto operator<=>(const FileIdentity&) const = default;
};

inline FileIdentity identity_of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

inline FileIdentity identity_of(const struct statx& st) {
  return {static_cast<uint64_t>(makedev(st.stx_dev_major, st.stx_dev_minor)), st.stx_ino};
}

}  // namespace morvet
