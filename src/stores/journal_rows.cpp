// The journal's rows built while the file is read: the scanner's parts put into the stored rows.
#include "stores/journal_rows.hpp"

#include <cstdio>
#include <memory>
#include <string>

#include "core/store.hpp"
#include "stores/journal_scan.hpp"

namespace morvet {

namespace {

// Builds the stored rows as the scanner reads the file: each event it sends fills the last row of
// the sink, and a finished text is unescaped where it lies. The scanner lets through only complete
// escapes with lower-case hex digits, so the helpers here check neither bounds nor digits. A scan
// that stops early yields no rows at all.
int jrow_hex(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// Undoes, in place, the few escapes the scanner lets through (the serialiser's own).
void jrow_unescape(std::string& s) {
  size_t at = s.find('\\');
  if (at == std::string::npos) return;
  // Writing in place is sound because an escape is longer than its character, so the write
  // position never passes the read position.
  size_t out = at;
  while (at < s.size()) {
    const char c = s[at];
    if (c != '\\') {
      s[out++] = c;
      ++at;
      continue;
    }
    const char e = s[at + 1];
    switch (e) {
      case 'b': s[out++] = '\b'; break;
      case 'f': s[out++] = '\f'; break;
      case 'n': s[out++] = '\n'; break;
      case 'r': s[out++] = '\r'; break;
      case 't': s[out++] = '\t'; break;
      case 'u': s[out++] = static_cast<char>(jrow_hex(s[at + 4]) * 16 + jrow_hex(s[at + 5])); at += 4; break;
      default: s[out++] = e; break;  // a quote or a backslash
    }
    at += 2;
  }
  s.resize(out);
}

class JrowRowSink {
 public:
  std::vector<ChatMessageStored> rows;

  void list_open() {
    // Depth 0 is the list of rows and depth 1 a row's attachments, so an empty attachment list is
    // still stored as present.
    if (depth_++ == 1) rows.back().attachments.emplace();
  }
  void list_sep() {}
  void list_close() { --depth_; }
  void row_open() { rows.emplace_back(); }
  void row_close() {}
  void key(int field) { field_ = field; }
  void absent(int) {}
  std::string& text_open() {
    ChatMessageStored& m = rows.back();
    switch (field_) {
      case journal_scan::kId: text_ = &m.id; break;
      case journal_scan::kRole: text_ = &m.role; break;
      case journal_scan::kContent: text_ = &m.content; break;
      case journal_scan::kThought: text_ = &m.thought.emplace(); break;
      // Marker is the only other key whose text the scanner sends here.
      default: text_ = &m.marker.emplace(); break;
    }
    text_->clear();
    return *text_;
  }
  // Unescaped only once closed, as the scanner appends to the string in pieces and checks the
  // escaped form.
  void text_close() { jrow_unescape(*text_); }
  void null_thought() { rows.back().thought.reset(); }
  void time(UtcTime t) { rows.back().createdAt = t; }
  void flag(bool v) { rows.back().isError = v; }
  void attachment(std::string& path, std::string& name, bool is_dir) {
    jrow_unescape(path);
    jrow_unescape(name);
    rows.back().attachments->push_back(MessageAttachmentStored{std::move(path), std::move(name), is_dir});
  }

 private:
  int depth_ = 0;
  int field_ = journal_scan::kNone;
  // Points into the last row, so it holds only until the next row is added, which may move them
  // all.
  std::string* text_ = nullptr;
};

}  // namespace

std::optional<std::vector<ChatMessageStored>> read_journal_rows(int folder_fd, const fs::path& path) {
  WholeFile opened = open_file_judged(folder_fd, name_in(folder_fd, path),
                                      WholeFileHow{.cap = kJournalFileCap, .shown = path.string()});
  auto f = journal_scan::stream_of(opened);
  if (!f) return std::nullopt;
  JrowRowSink sink;
  // On the heap because the scanner carries a 64 KiB buffer.
  auto reader = std::make_unique<journal_scan::Scanner<JrowRowSink>>(f.get(), sink);
  if (!reader->journal()) return std::nullopt;
  return std::move(sink.rows);
}

}  // namespace morvet
