// A writer that fills a file through a shared mapping: it sets the file's size, maps it, closes its
// descriptor, writes a first part, pauses and writes the rest. Its writes leave the file's times as the
// size change set them: only its mapping shows it at work.
// mmap_writer FILE FIRST REST PAUSE_MS
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string first = argv[2], rest = argv[3];
  const size_t size = first.size() + rest.size();
  const int fd = ::open(argv[1], O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return 1;
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return 1;
  char* bytes = static_cast<char*>(map);
  std::memcpy(bytes, first.data(), first.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(argv[4])));
  std::memcpy(bytes + first.size(), rest.data(), rest.size());
  if (::msync(map, size, MS_SYNC) != 0) return 1;
  return ::munmap(map, size) == 0 ? 0 : 1;
}
