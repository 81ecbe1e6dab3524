// The journal's last rows, read block by block from the file's end: a row's piece of the pretty file is
// told by the lines around it, which no text inside a row can hold (a string holds no raw line feed).
#include "stores/journal_tail.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "core/store.hpp"
#include "core/whole_file.hpp"

namespace morvet {

namespace {

// The file as the serialiser writes it: "[\n", the rows' pieces ("  {\n ... \n  }") joined by ",\n",
// "\n]"; an empty journal is "[]".
constexpr std::string_view kTailHead = "[\n  {\n";
constexpr std::string_view kTailEnd = "\n  }\n]";
// Between two pieces: the first's closing line, the comma, the next's opening line.
constexpr std::string_view kTailBetween = "\n  },\n  {\n";
// The first block read back; each next one as long as what is held, so a long row costs its length once.
constexpr size_t kTailBlock = size_t{1} << 20;

bool read_exactly(int fd, char* into, size_t n, uint64_t at) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, into, n, static_cast<off_t>(at));
    if (got <= 0) return false;
    into += got;
    n -= static_cast<size_t>(got);
    at += static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace

std::optional<std::vector<ChatMessageStored>> read_journal_tail_rows(
    int folder_fd, const fs::path& path, size_t count, const std::function<bool(const ChatMessageStored&)>& wanted) {
  WholeFile opened = open_file_judged(folder_fd, name_in(folder_fd, path),
                                      WholeFileHow{.cap = kJournalFileCap, .shown = path.string()});
  if (!opened.read() || opened.fd.fd < 0) return std::nullopt;
  const int fd = opened.fd.fd;
  const auto size = static_cast<uint64_t>(opened.st.st_size);
  std::vector<ChatMessageStored> rows;  // newest first while read
  if (size == 2) {
    char two[2];
    if (!read_exactly(fd, two, 2, 0) || std::string_view(two, 2) != "[]") return std::nullopt;
    return rows;
  }
  if (size < kTailHead.size() + kTailEnd.size()) return std::nullopt;
  std::string edge(std::max(kTailHead.size(), kTailEnd.size()), '\0');
  if (!read_exactly(fd, edge.data(), kTailHead.size(), 0) || edge.compare(0, kTailHead.size(), kTailHead) != 0 ||
      !read_exactly(fd, edge.data(), kTailEnd.size(), size - kTailEnd.size()) ||
      edge.compare(0, kTailEnd.size(), kTailEnd) != 0)
    return std::nullopt;
  // The pieces lie in [2, size - 2); `held` is the text from `from` to the start of the last piece taken.
  const uint64_t first = 2;
  uint64_t from = size - 2;
  std::string held;
  size_t taken = 0;
  while (taken < count) {
    if (from == first) {
      // What is left is the first piece.
      auto row = row_of_text(held);
      if (!row) return std::nullopt;
      rows.push_back(std::move(*row));
      break;
    }
    const size_t block = static_cast<size_t>(std::min<uint64_t>(std::max(kTailBlock, held.size()), from - first));
    std::string more(block, '\0');
    if (!read_exactly(fd, more.data(), block, from - block)) return std::nullopt;
    from -= block;
    // The text held has no whole boundary left (each was taken), but one may begin in the new block and end
    // in it: the two are looked through as one.
    more += held;
    held = std::move(more);
    size_t end = held.size();
    for (size_t at = held.rfind(kTailBetween); at != std::string::npos;
         at = at == 0 ? std::string::npos : held.rfind(kTailBetween, at - 1)) {
      // The piece after the boundary begins with its opening line; the one before ends with its closing "}".
      auto row = row_of_text(std::string_view(held).substr(at + 6, end - (at + 6)));
      if (!row) return std::nullopt;
      if (wanted(*row)) ++taken;
      rows.push_back(std::move(*row));
      end = at + 4;
      if (taken >= count) break;
    }
    held.resize(end);
  }
  std::reverse(rows.begin(), rows.end());
  return rows;
}

}  // namespace morvet
