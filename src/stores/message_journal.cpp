// The message journal of a session: rows, the file's form, load, save and the cut at a user turn.
#include "stores/message_journal.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include "core/errno_text.hpp"
#include "core/file_io.hpp"
#include "core/growing_text.hpp"
#include "core/json_write.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/scoped_fd.hpp"
#include "core/store.hpp"
#include "core/store_lock.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"
#include "core/whole_file.hpp"
#include "stores/journal_rows.hpp"
#include "stores/journal_tail.hpp"
#include "stores/rows_set_aside.hpp"
#include "stores/session_writes.hpp"

namespace morvet {

bool is_valid_session_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Result<fs::path> session_dir(std::string_view session_id) {
  if (!is_valid_session_id(session_id)) return fail(fmt::format("invalid session id: \"{}\"", session_id));
  return app_home_dir() / "sessions" / std::string(session_id);
}

Result<fs::path> messages_path(std::string_view session_id) {
  auto dir = session_dir(session_id);
  if (!dir) return fail(dir.error());
  return *dir / "messages.json";
}

ScopedFd open_sessions_folder() {
  return ScopedFd(::open((app_home_dir() / "sessions").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

Result<ScopedFd> open_session_dir(std::string_view session_id, bool make) {
  if (!is_valid_session_id(session_id)) return fail(fmt::format("invalid session id: \"{}\"", session_id));
  const std::string id(session_id);
  ScopedFd sessions = open_sessions_folder();
  if (sessions.fd < 0 && errno == ENOENT && make) {
    std::error_code ec;
    fs::create_directories(app_home_dir() / "sessions", ec);
    sessions = open_sessions_folder();
  }
  if (sessions.fd < 0) {
    if (errno == ENOENT && !make) return ScopedFd(-1);
    return fail("open the sessions folder: " + errno_text(errno));
  }
  constexpr int kHow = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  ScopedFd dir(::openat(sessions.fd, id.c_str(), kHow));
  if (dir.fd < 0 && errno == ENOENT && make) {
    if (::mkdirat(sessions.fd, id.c_str(), 0777) != 0 && errno != EEXIST)
      return fail(fmt::format("make the folder of chat {}: {}", id, errno_text(errno)));
    dir = ScopedFd(::openat(sessions.fd, id.c_str(), kHow));
  }
  std::string refused;
  struct stat st {};
  if (dir.fd < 0) {
    if (errno == ENOENT && !make) return ScopedFd(-1);
    refused = errno_text(errno);
  } else if (::fstat(dir.fd, &st) != 0) {
    refused = errno_text(errno);
  } else if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    refused = "not a folder of this user's";
  } else {
    return dir;
  }
  log::warn("morvet_gui_lib::stores::message_journal", "the folder of chat {} is refused: {}", id, refused);
  return fail(fmt::format("the folder of chat {} is refused: {}", id, refused));
}

namespace {

// The journal's lock taken in the chat's folder as its door opened it: every write of the journal goes
// through the folder's descriptor the lock holds.
Result<StoreLock> lock_journal(std::string_view session_id, const fs::path& path,
                               const StoreWriteOptions& options = {}) {
  auto dir = open_session_dir(session_id, true);
  if (!dir) return fail(dir.error());
  return StoreLock::acquire_in(dir->fd, path, options);
}

// A write of a chat's journal under way: let through the chat's door (a deleted chat's are refused), the journal's
// path, and its lock taken in the chat's folder, all held until the write ends.
struct JournalWrite {
  SessionWrite admitted;
  fs::path path;
  StoreLock lock;
};
Result<JournalWrite> begin_journal_write(std::string_view session_id, const StoreWriteOptions& options = {}) {
  auto admitted = SessionWrite::admit(session_id);
  if (!admitted) return fail(admitted.error());
  auto path = messages_path(session_id);
  if (!path) return fail(path.error());
  auto lock = lock_journal(session_id, *path, options);
  if (!lock) return fail(lock.error());
  return JournalWrite{std::move(*admitted), std::move(*path), std::move(*lock)};
}

// The journal read the strict reader's way (a file the stream reader did not take): a row it cannot take is
// set aside alone, through `lock` when the caller holds the journal's; a file that is no array of rows is
// quarantined as a corrupt store.
std::vector<ChatMessageStored> journal_rows_slowly(int folder_fd, const fs::path& path, const StoreLock* lock) {
  auto text = read_store_file_in(folder_fd, path, kJournalFileCap);
  if (!text) return load_store_file<ChatMessageStored>(path, kJournalFileCap, folder_fd);
  return journal_rows_of_text(folder_fd, path, *text, lock);
}

}  // namespace

JournalForRead open_journal_for_read(std::string_view session_id, const fs::path& path) {
  JournalForRead out;
  // A chat without a folder has no journal to read (and the lock would make the folder again); one whose
  // folder the door refuses (a link swapped in at its name) has none either: what it leads to is not ours
  // to read, nor to mend.
  auto dir = open_session_dir(session_id, false);
  if (!dir || dir->fd < 0) return out;
  out.folder = std::move(*dir);
  if (store_lock_held_here(path)) return out;
  auto lock = StoreLock::acquire_in(out.folder.fd, path);
  if (lock) {
    out.lock.emplace(std::move(*lock));
    return out;
  }
  log::warn("morvet_gui_lib::stores::message_journal", "journal {} read without its lock: {}", path.string(),
            lock.error());
  return out;
}

std::vector<ChatMessageStored> load_messages(std::string_view session_id) {
  auto path = messages_path(session_id);
  if (!path) return {};
  // Read under the journal's lock: a save is seen whole or not at all, one a kill cut short finished first.
  const auto read = open_journal_for_read(session_id, *path);
  if (read.folder.fd < 0) return {};
  // Most journals are as the serialiser wrote them and are read without building their document, which
  // for a long session took many times the file's size; any other file takes the strict reader's road.
  if (auto rows = read_journal_rows(read.folder.fd, *path)) return std::move(*rows);
  return journal_rows_slowly(read.folder.fd, *path, read.lock ? &*read.lock : nullptr);
}

std::vector<ChatMessageStored> load_last_messages(std::string_view session_id, size_t count,
                                                  const std::function<bool(const ChatMessageStored&)>& wanted) {
  auto path = messages_path(session_id);
  if (!path) return {};
  const auto read = open_journal_for_read(session_id, *path);
  if (read.folder.fd < 0) return {};
  // A long chat's journal is read back from its end only as far as the rows asked for: the whole read of one
  // of 150 MiB held the first send after a connect half a second.
  if (auto rows = read_journal_tail_rows(read.folder.fd, *path, count, wanted)) return std::move(*rows);
  if (auto rows = read_journal_rows(read.folder.fd, *path)) return std::move(*rows);
  return journal_rows_slowly(read.folder.fd, *path, read.lock ? &*read.lock : nullptr);
}

Result<std::string> serialize_messages(const std::vector<ChatMessageStored>& messages) {
  return serialize_store_checked(records_to_json(messages));
}

Status save_messages(std::string_view session_id, const std::vector<ChatMessageStored>& messages) {
  auto admitted = SessionWrite::admit(session_id);
  if (!admitted) return fail(admitted.error());
  auto path = messages_path(session_id);
  if (!path) return fail(path.error());
  auto text = serialize_messages(messages);
  if (!text) return fail(text.error());
  auto lock = lock_journal(session_id, *path);
  if (!lock) return fail(lock.error());
  return lock->write(*text);
}

namespace {

// The journal read as rows, changed by `edit` and written whole, under its lock.
Status edit_journal_whole(const StoreLock& lock, const fs::path& path,
                          const std::function<Result<bool>(std::vector<ChatMessageStored>&)>& edit) {
  // Read in the folder the lock holds, as the write that follows goes.
  WholeFile current =
      read_file_whole(lock.folder_fd(), path.filename(), WholeFileHow{.cap = kJournalFileCap, .shown = path.string()});
  if (!current.read() && current.kind != WholeFile::Kind::Missing)
    return fail("read " + path.string() + ": " + current.why());
  std::vector<ChatMessageStored> rows;
  if (current.read()) rows = journal_rows_of_text(lock.folder_fd(), path, current.text, &lock);
  auto changed = edit(rows);
  if (!changed) return fail(changed.error());
  if (!*changed) return {};
  auto text = serialize_messages(rows);
  if (!text) return fail(text.error());
  return lock.write(*text);
}

}  // namespace

Status update_messages(std::string_view session_id,
                       const std::function<Result<bool>(std::vector<ChatMessageStored>&)>& edit) {
  auto w = begin_journal_write(session_id);
  if (!w) return fail(w.error());
  return edit_journal_whole(w->lock, w->path, edit);
}

namespace {

// Where the growing texts sit in a row's piece, and what they were when the piece was built.
struct PieceShape {
  uint64_t write = 0;  // the write that built the piece (never 0 for a known layout)
  std::string role;
  size_t content_end = 0;  // the closing quote of the content
  bool has_thought = false;
  size_t thought_begin = 0, thought_end = 0;  // the thought's text between its quotes
  size_t content_raw = 0, thought_raw = 0;    // the texts' lengths before escaping
  // A long growing row's content is not kept escaped (a second copy of the longest text in memory, made
  // again in fresh memory each time it outgrew its block): the piece then holds the row up to the
  // content's opening quote, `rest` the row from the content's closing quote on (the thought's bounds
  // count in `rest`), and each write escapes the content anew from the row a block at a time.
  bool streamed = false;
  size_t content_escaped = 0;  // the content's escaped length, of a streamed piece
  std::string rest;
  // The last bytes of the content and the thought as this write wrote them: a save that names the write's
  // mark with texts that do not end so there (another saver's text under the same mark) is written whole.
  std::string content_tail, thought_tail;
};

// How many of a growing text's last bytes a piece's shape keeps.
constexpr size_t kKeptTail = 64;

std::string text_tail(std::string_view text) {
  return std::string(text.substr(text.size() - std::min(text.size(), kKeptTail)));
}

// Whether `text` has `tail` as its bytes just before `at`.
bool ends_there(std::string_view text, size_t at, const std::string& tail) {
  return at <= text.size() && at >= tail.size() && text.compare(at - tail.size(), tail.size(), tail) == 0;
}

// A growing row's content from this length on is written streamed.
constexpr size_t kStreamedContent = size_t{1} << 20;

std::atomic<uint64_t> g_piece_writes{0};

// One journal's file text row by row: each row in the pretty form it has inside the file's array. A journal
// held from its end (not `whole`) holds only the rows saves appended in place at its end, from `start` on: the
// rows before them were never read, so a send and its answer in a long chat cost their rows, not the journal.
struct JournalPieces {
  fs::path path;
  FileStamp stamp;
  bool whole = true;
  uint64_t start = 2;  // where the first piece held starts in the file (after "[\n" when whole)
  std::vector<std::string> ids;
  std::vector<std::string> pieces;
  std::vector<PieceShape> shapes;  // one per piece; `write` 0 where the piece's layout is not known
};

// The journals written last; each one's memory is about its file's size.
constexpr size_t kKeptJournals = 4;
std::mutex g_journals_mu;
std::list<JournalPieces> g_journals;  // the most recent first

std::optional<JournalPieces> take_kept_journal(const fs::path& path) {
  std::lock_guard<std::mutex> g(g_journals_mu);
  for (auto it = g_journals.begin(); it != g_journals.end(); ++it) {
    if (it->path != path) continue;
    JournalPieces j = std::move(*it);
    g_journals.erase(it);
    return j;
  }
  return std::nullopt;
}

void keep_journal(JournalPieces j) {
  std::lock_guard<std::mutex> g(g_journals_mu);
  std::erase_if(g_journals, [&](const JournalPieces& k) { return k.path == j.path; });
  g_journals.push_front(std::move(j));
  while (g_journals.size() > kKeptJournals) g_journals.pop_back();
}

// The piece of a row without attachments, written directly: the serialiser's pretty form of a long
// streamed answer costs several passes and copies of its text.
// What follows the thought in a plain piece: the time, the error flag, the marker and the close.
void append_row_end(std::string& out, const ChatMessageStored& m, std::string_view created) {
  out += ",\n    \"createdAt\": ";
  append_json_text(out, created);
  out += m.isError ? ",\n    \"isError\": true" : ",\n    \"isError\": false";
  if (m.marker) {
    out += ",\n    \"marker\": ";
    append_json_text(out, *m.marker);
  }
  out += "\n  }";
}

// The shape of a piece just built for `m` by a new write.
PieceShape new_shape(const ChatMessageStored& m, size_t content_end, size_t thought_begin, size_t thought_end) {
  PieceShape shape;
  shape.write = ++g_piece_writes;
  shape.role = m.role;
  shape.content_end = content_end;
  shape.has_thought = m.thought.has_value();
  shape.thought_begin = thought_begin;
  shape.thought_end = thought_end;
  shape.content_raw = m.content.size();
  shape.thought_raw = m.thought ? m.thought->size() : 0;
  shape.content_tail = text_tail(m.content);
  shape.thought_tail = m.thought ? text_tail(*m.thought) : std::string();
  return shape;
}

// A row's piece up to and with the content's opening quote.
void append_row_head(std::string& out, const ChatMessageStored& m) {
  out += "  {\n    \"id\": ";
  append_json_text(out, m.id);
  out += ",\n    \"role\": ";
  append_json_text(out, m.role);
  out += ",\n    \"content\": \"";
}

// The length of `s` escaped as append_json_body escapes it.
size_t json_body_size(std::string_view s) {
  const char* const end = s.data() + s.size();
  size_t size = s.size();
  for (const char* p = plain_json_run_end(s.data(), end); p < end; p = plain_json_run_end(p + 1, end)) {
    const unsigned char c = static_cast<unsigned char>(*p);
    size += c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t' ? 1 : 5;
  }
  return size;
}

// A grown row's piece from the content's closing quote on: the thought (its kept escaped text and its new
// end), the time, the flag, the marker. The thought's bounds are given as offsets into `out`.
void append_after_content(std::string& out, const ChatMessageStored& m, std::string_view kept_thought,
                          std::string_view thought_new, std::string_view created, size_t& thought_begin,
                          size_t& thought_end) {
  out += "\",\n    \"thought\": ";
  thought_begin = thought_end = 0;
  if (m.thought) {
    out.push_back('"');
    thought_begin = out.size();
    out += kept_thought;
    append_json_body(out, thought_new);
    thought_end = out.size();
    out.push_back('"');
  } else {
    out += "null";
  }
  append_row_end(out, m, created);
}

bool plain_row_piece(const ChatMessageStored& m, std::string& out, PieceShape* shape = nullptr) {
  if (m.attachments) return false;
  const std::string created = format_rfc3339_utc(m.createdAt);
  const std::string_view thought = m.thought ? std::string_view(*m.thought) : std::string_view();
  const std::string_view marker = m.marker ? std::string_view(*m.marker) : std::string_view();
  for (std::string_view t : {std::string_view(m.id), std::string_view(m.role), std::string_view(m.content), thought,
                             std::string_view(created), marker}) {
    if (!valid_utf8_text(t)) return false;
  }
  const size_t texts = m.id.size() + m.role.size() + m.content.size() + (m.thought ? m.thought->size() : 0) +
                       (m.marker ? m.marker->size() : 0);
  out.clear();
  // A streamed answer is saved again as it grows: the buffer grows in the long texts' steps, so most
  // saves reuse it rather than asking for (and faulting in) a fresh block of the whole answer's size.
  const size_t wanted = texts + texts / 16 + 192;
  reserve_growing(out, wanted);
  if (out.capacity() < wanted) out.reserve(std::max(wanted, out.capacity() * 2));
  out += "  {\n    \"id\": ";
  append_json_text(out, m.id);
  out += ",\n    \"role\": ";
  append_json_text(out, m.role);
  out += ",\n    \"content\": ";
  append_json_text(out, m.content);
  const size_t content_end = out.size() - 1;
  out += ",\n    \"thought\": ";
  size_t thought_begin = 0, thought_end = 0;
  if (m.thought) {
    thought_begin = out.size() + 1;
    append_json_text(out, *m.thought);
    thought_end = out.size() - 1;
  } else {
    out += "null";
  }
  append_row_end(out, m, created);
  if (shape) {
    *shape = new_shape(m, content_end, thought_begin, thought_end);
  }
  return true;
}

// Rebuilds `piece` for `m` when the piece was built by the write `since` names and the row's content and
// thought only grew at their ends since: the kept text is left in place and only the new ends are escaped
// (a content past kStreamedContent is no longer kept: the piece becomes a streamed one). False (the piece
// untouched) when that cannot be shown.
bool grow_plain_piece(std::string& piece, PieceShape& shape, const ChatMessageStored& m, const GrowingRowMark& since) {
  if (m.attachments || shape.write == 0 || shape.write != since.write || shape.role != m.role) return false;
  if (shape.content_raw != since.content || m.content.size() < since.content) return false;
  const size_t thought_kept = shape.has_thought ? shape.thought_raw : 0;
  if (shape.has_thought && (!m.thought || shape.thought_raw != since.thought)) return false;
  if (m.thought && m.thought->size() < thought_kept) return false;
  if (!ends_there(m.content, since.content, shape.content_tail)) return false;
  if (shape.has_thought && !ends_there(*m.thought, thought_kept, shape.thought_tail)) return false;
  const std::string_view content_new = std::string_view(m.content).substr(since.content);
  const std::string_view thought_new =
      m.thought ? std::string_view(*m.thought).substr(thought_kept) : std::string_view();
  const std::string created = format_rfc3339_utc(m.createdAt);
  const std::string_view marker = m.marker ? std::string_view(*m.marker) : std::string_view();
  for (std::string_view t : {content_new, thought_new, std::string_view(created), marker}) {
    if (!valid_utf8_text(t)) return false;
  }
  const std::string_view after_content = shape.streamed ? std::string_view(shape.rest) : std::string_view(piece);
  std::string kept_thought;
  if (shape.has_thought)
    kept_thought.assign(after_content, shape.thought_begin, shape.thought_end - shape.thought_begin);
  size_t thought_begin = 0, thought_end = 0;
  if (m.content.size() >= kStreamedContent) {
    size_t escaped = shape.content_escaped;
    if (!shape.streamed) {
      std::string head;
      append_row_head(head, m);
      if (shape.content_end < head.size()) return false;
      escaped = shape.content_end - head.size();
      // The old piece's block, about the content's size, is given back here.
      piece = std::move(head);
    }
    std::string rest;
    append_after_content(rest, m, kept_thought, thought_new, created, thought_begin, thought_end);
    escaped += json_body_size(content_new);
    shape = new_shape(m, piece.size() + escaped, thought_begin, thought_end);
    shape.streamed = true;
    shape.content_escaped = escaped;
    shape.rest = std::move(rest);
    return true;
  }
  piece.resize(shape.content_end);
  // Room for the whole row before the new end goes in: a block that filled up on the new text would be
  // moved to a fresh one of twice the size for the few bytes after it. A block that must move takes the
  // size of the texts' own blocks: a streamed answer grows in large steps (growing_text.hpp), so the
  // saves that follow write into this block, not each into a fresh one faulted in page by page.
  const size_t added = content_new.size() + thought_new.size() + kept_thought.size();
  const size_t wanted = piece.size() + added + added / 16 + created.size() + marker.size() + 192;
  if (piece.capacity() < wanted) {
    const size_t texts_block = m.content.capacity() + (m.thought ? m.thought->capacity() : 0);
    piece.reserve(std::max({wanted, piece.capacity() * 2, texts_block + texts_block / 16 + 192}));
  }
  append_json_body(piece, content_new);
  const size_t content_end = piece.size();
  append_after_content(piece, m, kept_thought, thought_new, created, thought_begin, thought_end);
  shape = new_shape(m, content_end, thought_begin, thought_end);
  return true;
}

// The journal's file opened in the lock's folder, its link not followed, and judged on the descriptor (a regular
// file within the journal's cap): a FIFO or a device at the name neither holds the save at its open nor is read.
WholeFile open_journal_file(const StoreLock& lock, const fs::path& path) {
  return open_file_judged(lock.folder_fd(), path.filename(),
                          WholeFileHow{.cap = kJournalFileCap, .follow_link = false, .shown = path.string()});
}

// A streamed piece's length in the file.
size_t piece_size(const std::string& piece, const PieceShape& shape) {
  return shape.streamed ? piece.size() + shape.content_escaped + shape.rest.size() : piece.size();
}

// Makes every streamed piece but the one at `except` whole again, its content read back from the file
// the journal wrote last (the one `j.stamp` describes): a write of another row has no content to stream
// them from. False when the file is no longer that one or cannot be read.
bool unstream_pieces(const StoreLock& lock, JournalPieces& j, size_t except) {
  bool any = false;
  for (size_t i = 0; i < j.pieces.size(); ++i) any = any || (i != except && j.shapes[i].streamed);
  if (!any) return true;
  const WholeFile file = open_journal_file(lock, j.path);
  const int fd = file.fd.fd;
  const struct stat& st = file.st;
  if (!file.read() || identity_of(st) != j.stamp.id || static_cast<int64_t>(st.st_size) != j.stamp.size) {
    return false;
  }
  uint64_t at = j.start;
  for (size_t i = 0; i < j.pieces.size(); at += piece_size(j.pieces[i], j.shapes[i]) + 2, ++i) {
    PieceShape& shape = j.shapes[i];
    if (i == except || !shape.streamed) continue;
    std::string& piece = j.pieces[i];
    const size_t head = piece.size();
    piece.resize(head + shape.content_escaped);
    for (size_t done = 0; done < shape.content_escaped;) {
      const ssize_t n =
          ::pread(fd, piece.data() + head + done, shape.content_escaped - done, static_cast<off_t>(at + head + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    piece += shape.rest;
    shape.thought_begin += head + shape.content_escaped;
    shape.thought_end += head + shape.content_escaped;
    shape.streamed = false;
    shape.rest = std::string();
  }
  return true;
}

// A row as it stands inside the file's array: its pretty form indented one level. `reuse` lends its
// buffer (the row's previous piece): a long streamed answer then needs no fresh memory per save.
Result<std::string> row_piece(const ChatMessageStored& m, std::string reuse = {}, PieceShape* shape = nullptr) {
  if (shape) *shape = PieceShape{};
  if (plain_row_piece(m, reuse, shape)) return reuse;
  std::string text;
  try {
    text = Json(m).dump(2);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 2);
  out += "  ";
  size_t start = 0;
  for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
    out.append(text, start, lf + 1 - start);
    out += "  ";
  }
  out.append(text, start);
  return out;
}

Result<JournalPieces> read_journal_pieces(const fs::path& path, const StoreLock& lock) {
  JournalPieces j;
  j.path = path;
  // The stream reader for a file as the serialiser writes it (the document of a long journal cost many
  // times its size and most of the first save of a turn); the strict reader, which quarantines a corrupt
  // file, for any other.
  auto rows = read_journal_rows(lock.folder_fd(), path);
  for (const auto& m : rows ? std::move(*rows) : journal_rows_slowly(lock.folder_fd(), path, &lock)) {
    auto piece = row_piece(m);
    if (!piece) return fail(piece.error());
    j.ids.push_back(m.id);
    j.pieces.push_back(std::move(*piece));
    j.shapes.emplace_back();
  }
  return j;
}

// The row of a journal's pieces that grew since the file was written from them: its index, where its
// content's closing quote stood in its piece, and the content's length then.
struct GrownRow {
  size_t index = 0;
  size_t content_end = 0;
  size_t content_before = 0;
};

// `text` escaped a block at a time into one buffer that stays in the cache, handed to `sink`; EIO when the
// escaped text is not `escaped` bytes long, as the piece's shape says it is (the file's text would otherwise
// not be the one kept).
int write_escaped(std::string_view text, size_t escaped, const StoreLock::PartsSink& sink) {
  constexpr size_t kBlock = 256u << 10;
  std::string block;
  block.reserve(kBlock * 6 + 16);
  size_t written = 0;
  for (size_t off = 0; off < text.size(); off += kBlock) {
    block.clear();
    append_json_body(block, text.substr(off, kBlock));
    written += block.size();
    const std::string_view part(block);
    if (const int err = sink(std::span<const std::string_view>(&part, 1))) return err;
  }
  return written == escaped ? 0 : EIO;
}

// Where a row's piece starts in the file the pieces make ("[\n", the pieces joined by ",\n", "\n]").
uint64_t piece_offset(const JournalPieces& j, size_t index) {
  uint64_t at = j.start;
  for (size_t i = 0; i < index; ++i) at += piece_size(j.pieces[i], j.shapes[i]) + 2;
  return at;
}

// The journal's file brought up to the grown row by writing only what follows the row's old content: the
// content's new end, the rest of the row and the rows after it. False where the file cannot be written so
// (StoreLock::rewrite_end) or the new end is long and no shorter than what stays; the caller then writes it whole.
Result<bool> rewrite_grown_row(const StoreLock& lock, const JournalPieces& j, const GrownRow& g,
                               const ChatMessageStored& row) {
  const std::string& piece = j.pieces[g.index];
  const PieceShape& shape = j.shapes[g.index];
  const uint64_t from = piece_offset(j, g.index) + g.content_end;
  // The pieces joined by ",\n" between "[\n" and "\n]": the last one's end plus the closing "\n]".
  const uint64_t size = piece_offset(j, j.pieces.size());
  // Once the new end is a megabyte or more and as long as what stays, the whole file is written anew. In place
  // a long append is made twice (once for its record, which keeps only what it writes over, once into the
  // file), and a flood's first saves, mostly new end, cost no less so; going in place even then measured no
  // faster and held more at the flood's peak (bench/stream_flood).
  constexpr uint64_t kLongNewEnd = uint64_t{1} << 20;
  if (size - from >= std::max(from, kLongNewEnd)) return false;
  return lock.rewrite_end(j.stamp.id, static_cast<uint64_t>(j.stamp.size), from, size,
                          [&](const StoreLock::PartsSink& sink) -> int {
                            auto put = [&](std::string_view part) {
                              return sink(std::span<const std::string_view>(&part, 1));
                            };
                            if (shape.streamed) {
                              // The new end of the content escaped a block at a time, as a whole write does.
                              const std::string_view added = std::string_view(row.content).substr(g.content_before);
                              if (const int err = write_escaped(added, shape.content_end - g.content_end, sink))
                                return err;
                              if (const int err = put(shape.rest)) return err;
                            } else if (const int err = put(std::string_view(piece).substr(g.content_end))) {
                              return err;
                            }
                            for (size_t i = g.index + 1; i < j.pieces.size(); ++i) {
                              if (const int err = put(",\n")) return err;
                              if (const int err = put(j.pieces[i])) return err;
                            }
                            return put("\n]");
                          });
}

// Whether the journal's file holds a row of one of the ids: the id's member as the serialiser writes a row's (a
// line of its own at the rows' indentation; a string's text holds no raw quote or line feed, so nothing else
// matches), found without building a row: read a block at a time into one buffer that stays in the cache (a
// mapping of a long journal cost a fault per page). A read that fails counts as found, so the caller takes the
// road that reads rows.
bool file_holds_row_id(int fd, size_t size, std::span<const std::string> ids) {
  std::vector<std::string> needles;
  size_t longest = 1;
  for (const std::string& id : ids) {
    std::string& needle = needles.emplace_back("\n    \"id\": ");
    append_json_text(needle, id);
    longest = std::max(longest, needle.size());
  }
  constexpr size_t kBlock = size_t{1} << 20;
  std::string block(kBlock + longest, '\0');
  size_t kept = 0;  // the last bytes of the block before, where a match may begin
  for (size_t at = 0; at < size;) {
    const ssize_t n = ::pread(fd, block.data() + kept, std::min(kBlock, size - at), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    at += static_cast<size_t>(n);
    const size_t have = kept + static_cast<size_t>(n);
    for (const std::string& needle : needles)
      if (::memmem(block.data(), have, needle.data(), needle.size()) != nullptr) return true;
    kept = std::min(have, longest - 1);
    std::memmove(block.data(), block.data() + have - kept, kept);
  }
  return false;
}

// The journal's file opened in the lock's folder and judged: missing, not as the serialiser writes it (it does not
// begin and end so), or as it writes it (`empty` for "[]").
struct SerialisedFile {
  enum class Kind { Missing, Other, Serialised } kind = Kind::Other;
  ScopedFd fd{-1};
  struct stat st {};
  bool empty = false;
};
SerialisedFile open_serialised(const StoreLock& lock, const fs::path& path) {
  SerialisedFile f;
  WholeFile opened = open_journal_file(lock, path);
  if (!opened.read()) {
    if (opened.kind == WholeFile::Kind::Missing) f.kind = SerialisedFile::Kind::Missing;
    return f;
  }
  f.fd = std::move(opened.fd);
  f.st = opened.st;
  const auto size = static_cast<size_t>(f.st.st_size);
  auto read_at = [&](size_t at, size_t n) {
    std::string out(n, '\0');
    return ::pread(f.fd.fd, out.data(), n, static_cast<off_t>(at)) == static_cast<ssize_t>(n) ? out : std::string();
  };
  constexpr std::string_view kHead = "[\n  {\n    \"id\": ", kTail = "\n  }\n]";
  f.empty = size == 2 && read_at(0, 2) == "[]";
  if (f.empty || (size >= kHead.size() + kTail.size() && read_at(0, kHead.size()) == kHead &&
                  read_at(size - kTail.size(), kTail.size()) == kTail)) {
    f.kind = SerialisedFile::Kind::Serialised;
  }
  return f;
}

// The journal's file grown by new rows at its end, in place: its closing "\n]" (the "]" of an empty journal's
// "[]") becomes ",\n<piece>\n]" ("\n<piece>\n]"), `piece` the rows' pieces joined by ",\n", the text the whole
// file written again would have, so a send in a long chat costs its row, not the journal. Unless `known_new`, the
// file is first looked through for a row of one of the ids. False, nothing written, where the file does not begin and
// end as the serialiser writes them, holds a row of the id, or cannot be changed in place (StoreLock::rewrite_end);
// with `new_here`, whether it is only the last (the row is new to a file of the serialiser's form).
Result<bool> append_rows_in_place(const StoreLock& lock, const fs::path& path, std::span<const std::string> ids,
                                  std::string_view piece, bool known_new, bool* new_here = nullptr) {
  if (new_here) *new_here = false;
  SerialisedFile f = open_serialised(lock, path);
  if (f.kind != SerialisedFile::Kind::Serialised) return false;
  const struct stat& st = f.st;
  const auto size = static_cast<size_t>(st.st_size);
  const bool empty = f.empty;
  if (!known_new && !empty && file_holds_row_id(f.fd.fd, size, ids)) return false;
  if (new_here) *new_here = true;
  const uint64_t offset = empty ? 1 : size - 2;
  const std::string_view lead = empty ? std::string_view("\n") : std::string_view(",\n");
  return lock.rewrite_end(identity_of(st), size, offset, offset + lead.size() + piece.size() + 2,
                          [&](const StoreLock::PartsSink& sink) -> int {
                            const std::string_view parts[] = {lead, piece, "\n]"};
                            return sink(std::span<const std::string_view>(parts));
                          });
}

}  // namespace

namespace {

// The journal's file written whole from its pieces: long rows as they are kept, runs of short rows joined first
// (one part per row would cost more calls than the copy saves). A streamed piece (only the row written now can be
// one: the others were made whole) has its content escaped from `row`'s. The text before the first piece is "[\n",
// or, for a journal held from its end, copied a block at a time from `head_fd`, the file it was held from.
Status write_pieces(const StoreLock& lock, const JournalPieces& j, const ChatMessageStored& row, int head_fd = -1) {
  constexpr size_t kOwnPart = 64u << 10;
  std::deque<std::string> joined;
  std::vector<std::string_view> parts;
  std::string run = head_fd < 0 ? "[\n" : "";
  // Room for the short rows at once: grown by doubling, the copy of a long journal's rows was made
  // about twice, into fresh memory each time.
  size_t short_bytes = 4;
  for (size_t i = 0; i < j.pieces.size(); ++i) {
    const size_t size = j.shapes[i].streamed ? j.pieces[i].size() + j.shapes[i].rest.size() : j.pieces[i].size();
    short_bytes += size < kOwnPart ? size + 2 : 0;
  }
  run.reserve(short_bytes);
  // The part before which the streamed row's content goes, and that content's escaped length.
  std::optional<size_t> content_at;
  size_t content_escaped = 0;
  for (size_t i = 0; i < j.pieces.size(); ++i) {
    if (i) run += ",\n";
    if (j.shapes[i].streamed) {
      run += j.pieces[i];
      parts.emplace_back(joined.emplace_back(std::move(run)));
      content_at = parts.size();
      content_escaped = j.shapes[i].content_escaped;
      run = j.shapes[i].rest;
      continue;
    }
    if (j.pieces[i].size() < kOwnPart) {
      run += j.pieces[i];
      continue;
    }
    parts.emplace_back(joined.emplace_back(std::move(run)));
    run.clear();
    parts.emplace_back(j.pieces[i]);
  }
  run += "\n]";
  parts.emplace_back(joined.emplace_back(std::move(run)));
  const std::span<const std::string_view> all(parts);
  if (!content_at && head_fd < 0) return lock.write(all);
  return lock.write_produced([&](const StoreLock::PartsSink& sink) -> int {
    if (head_fd >= 0) {
      constexpr size_t kBlock = size_t{1} << 20;
      std::string block;
      for (uint64_t at = 0; at < j.start;) {
        block.resize(static_cast<size_t>(std::min<uint64_t>(kBlock, j.start - at)));
        const ssize_t n = ::pread(head_fd, block.data(), block.size(), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        at += static_cast<uint64_t>(n);
        const std::string_view part(block.data(), static_cast<size_t>(n));
        if (const int err = sink(std::span<const std::string_view>(&part, 1))) return err;
      }
    }
    if (!content_at) return sink(all);
    if (const int err = sink(all.first(*content_at))) return err;
    if (const int err = write_escaped(row.content, content_escaped, sink)) return err;
    return sink(all.subspan(*content_at));
  });
}

// The file a journal held from its end was held from, opened in the lock's folder and judged: still the file the
// journal wrote last, beginning as the serialiser begins it. -1 when it is not.
ScopedFd open_held_file(const StoreLock& lock, const JournalPieces& j) {
  WholeFile file = open_journal_file(lock, j.path);
  const struct stat& st = file.st;
  char head[2] = {};
  if (!file.read() || identity_of(st) != j.stamp.id || static_cast<int64_t>(st.st_size) != j.stamp.size ||
      j.start > static_cast<uint64_t>(st.st_size) || ::pread(file.fd.fd, head, 2, 0) != 2 || head[0] != '[' ||
      head[1] != '\n') {
    return ScopedFd(-1);
  }
  return std::move(file.fd);
}

// The journal held from its end written whole: the text before the rows held copied from the file, then the rows.
// False, nothing written, when that file is no longer the one the journal was held from.
Result<bool> write_held_whole(const StoreLock& lock, const JournalPieces& j, const ChatMessageStored& row) {
  ScopedFd held = open_held_file(lock, j);
  if (held.fd < 0) return false;
  if (auto st = write_pieces(lock, j, row, held.fd); !st) return fail(st.error());
  return true;
}

// Holds the journal from its end, from the row `piece` a save just appended in place (the file ends with the
// piece and the closing "\n]"); nothing is held when the file no longer looks so.
void keep_held_from_end(const fs::path& path, const ChatMessageStored& row, std::string piece, PieceShape shape) {
  JournalPieces j;
  j.path = path;
  j.stamp = file_stamp(path);
  j.whole = false;
  if (!j.stamp.exists || static_cast<uint64_t>(j.stamp.size) < piece.size() + 4) return;
  j.start = static_cast<uint64_t>(j.stamp.size) - piece.size() - 2;
  j.ids.push_back(row.id);
  j.pieces.push_back(std::move(piece));
  j.shapes.push_back(std::move(shape));
  keep_journal(std::move(j));
}

// A save into a journal held from its end, the file still the one it wrote: a new row appended in place, a row it
// holds grown or replaced where it stands (in place, or the file written whole from the text before the rows
// held). None, with `j` no longer to be kept, where that cannot be done: the row's id may be in the rows not held,
// or the file cannot be changed so; the caller then reads the journal whole. With `known_new`, the caller has just
// found no row of the id in the file, under the same lock: a new row's append does not look for it again.
Result<std::optional<GrowingRowMark>> upsert_held_from_end(const StoreLock& lock, JournalPieces& j,
                                                           const ChatMessageStored& row,
                                                           const std::optional<GrowingRowMark>& since, bool known_new) {
  // The save made in place, or where the file took no change in place, written whole.
  const auto finish = [&](bool in_place, const GrowingRowMark& mark) -> Result<std::optional<GrowingRowMark>> {
    if (!in_place) {
      auto written = write_held_whole(lock, j, row);
      if (!written) return fail(written.error());
      if (!*written) return std::optional<GrowingRowMark>();
    }
    j.stamp = file_stamp(j.path);
    return std::optional<GrowingRowMark>(mark);
  };
  const auto at = std::find(j.ids.begin(), j.ids.end(), row.id);
  if (at == j.ids.end()) {
    PieceShape shape;
    auto piece = row_piece(row, {}, &shape);
    if (!piece) return fail(piece.error());
    bool new_here = false;
    auto appended = append_rows_in_place(lock, j.path, std::span(&row.id, 1), *piece, known_new, &new_here);
    if (!appended) return fail(appended.error());
    if (!*appended && !new_here) return std::optional<GrowingRowMark>();
    const GrowingRowMark mark{shape.write, shape.content_raw, shape.thought_raw};
    j.ids.push_back(row.id);
    j.pieces.push_back(std::move(*piece));
    j.shapes.push_back(std::move(shape));
    // New to the file: where it takes no change in place (an unflushed save over a flushed file, one with another
    // name), written whole, the rows before the ones held copied as they stand.
    return finish(*appended, mark);
  }
  const size_t i = static_cast<size_t>(at - j.ids.begin());
  if (!unstream_pieces(lock, j, i)) return std::optional<GrowingRowMark>();
  std::string& slot = j.pieces[i];
  PieceShape& shape = j.shapes[i];
  // Grown, the file changes from the row's old content end; replaced, from the row's start.
  GrownRow changed{i, 0, 0};
  const size_t content_end = shape.content_end;
  if (since && grow_plain_piece(slot, shape, row, *since)) {
    changed = GrownRow{i, content_end, since->content};
  } else {
    auto piece = row_piece(row, std::move(slot), &shape);
    if (!piece) return fail(piece.error());
    slot = std::move(*piece);
  }
  const GrowingRowMark mark{shape.write, shape.content_raw, shape.thought_raw};
  // A new end as long as what stays, or a file that takes no change in place: written whole.
  auto done = rewrite_grown_row(lock, j, changed, row);
  if (!done) return fail(done.error());
  return finish(*done, mark);
}

// The save of `row` under the journal's lock, as upsert_row makes it; `known_new` as upsert_held_from_end takes it.
Result<GrowingRowMark> upsert_row_locked(const StoreLock& lock, const fs::path& path, const ChatMessageStored& row,
                                         const std::optional<GrowingRowMark>& since, bool known_new) {
  std::optional<JournalPieces> kept = take_kept_journal(path);
  // Whether the file is the one these pieces were written as (its stamp then says where it lies).
  bool kept_stamp_fits = kept && kept->stamp.exists && kept->stamp == file_stamp(path);
  if (kept_stamp_fits && !kept->whole) {
    auto saved = upsert_held_from_end(lock, *kept, row, since, known_new);
    if (!saved) return fail(saved.error());
    if (*saved) {
      keep_journal(std::move(*kept));
      return **saved;
    }
    // The row's id may be in the rows not held, or the file takes no change in place: read whole.
    kept_stamp_fits = false;
    auto read = read_journal_pieces(path, lock);
    if (!read) return fail(read.error());
    kept = std::move(*read);
  } else if (!kept_stamp_fits) {
    // A new row goes at the file's end without the file read as rows (the whole of a long journal read and
    // written again for each message sent), and the journal is then held from there.
    PieceShape shape;
    auto piece = row_piece(row, {}, &shape);
    if (!piece) return fail(piece.error());
    auto appended = append_rows_in_place(lock, path, std::span(&row.id, 1), *piece, known_new);
    if (!appended) return fail(appended.error());
    if (*appended) {
      const GrowingRowMark mark{shape.write, shape.content_raw, shape.thought_raw};
      keep_held_from_end(path, row, std::move(*piece), std::move(shape));
      return mark;
    }
    auto read = read_journal_pieces(path, lock);
    if (!read) return fail(read.error());
    kept = std::move(*read);
  }
  // On a failure below the journal taken out is dropped, so the next upsert reads the file again.
  auto at = std::find(kept->ids.begin(), kept->ids.end(), row.id);
  if (!unstream_pieces(lock, *kept, static_cast<size_t>(at - kept->ids.begin()))) {
    kept_stamp_fits = false;
    auto read = read_journal_pieces(path, lock);
    if (!read) return fail(read.error());
    kept = std::move(*read);
    at = std::find(kept->ids.begin(), kept->ids.end(), row.id);
  }
  JournalPieces& j = *kept;
  PieceShape* shape = nullptr;
  // A row that only grew at its ends: where its bytes in the file first differ (the content's closing
  // quote), what it was before.
  std::optional<GrownRow> grown;
  const bool appends = at == j.ids.end();
  if (!appends) {
    const size_t i = static_cast<size_t>(at - j.ids.begin());
    std::string& slot = j.pieces[i];
    shape = &j.shapes[i];
    const size_t content_end = shape->content_end;
    if (since && grow_plain_piece(slot, *shape, row, *since)) {
      grown = GrownRow{i, content_end, since->content};
    } else {
      auto piece = row_piece(row, std::move(slot), shape);
      if (!piece) return fail(piece.error());
      slot = std::move(*piece);
    }
  } else {
    j.shapes.emplace_back();
    auto piece = row_piece(row, {}, &j.shapes.back());
    if (!piece) {
      j.shapes.pop_back();
      return fail(piece.error());
    }
    j.ids.push_back(row.id);
    j.pieces.push_back(std::move(*piece));
    shape = &j.shapes.back();
  }
  const GrowingRowMark mark{shape->write, shape->content_raw, shape->thought_raw};
  if (appends && kept_stamp_fits) {
    auto appended = append_rows_in_place(lock, path, std::span(&row.id, 1), j.pieces.back(), true);
    if (!appended) return fail(appended.error());
    if (*appended) {
      j.stamp = file_stamp(path);
      keep_journal(std::move(j));
      return mark;
    }
  }
  if (grown && kept_stamp_fits) {
    auto done = rewrite_grown_row(lock, j, *grown, row);
    if (!done) return fail(done.error());
    if (*done) {
      j.stamp = file_stamp(path);
      keep_journal(std::move(j));
      return mark;
    }
  }
  if (auto st = write_pieces(lock, j, row); !st) return fail(st.error());
  j.stamp = file_stamp(path);
  keep_journal(std::move(j));
  return mark;
}

Result<GrowingRowMark> upsert_row(std::string_view session_id, const ChatMessageStored& row,
                                  const std::optional<GrowingRowMark>& since, bool sync) {
  StoreWriteOptions options;
  options.sync = sync;
  auto w = begin_journal_write(session_id, options);
  if (!w) return fail(w.error());
  return upsert_row_locked(w->lock, w->path, row, since, false);
}

}  // namespace

Status upsert_message(std::string_view session_id, const ChatMessageStored& row) {
  auto r = upsert_row(session_id, row, std::nullopt, true);
  if (!r) return fail(r.error());
  return {};
}

Result<GrowingRowMark> upsert_growing_message(std::string_view session_id, const ChatMessageStored& row,
                                              const std::optional<GrowingRowMark>& since, bool sync) {
  return upsert_row(session_id, row, since, sync);
}

namespace {

// The row of `id` among the rows a journal that fits its file holds, changed by `edit` where it stands (in place,
// or the file written whole from the rows held). None where the row cannot be told so (its piece does not read
// back, a streamed row cannot be read back): the caller reads the journal whole.
Result<std::optional<bool>> edit_kept_row(const StoreLock& lock, JournalPieces& j, size_t i,
                                          const std::function<bool(ChatMessageStored&)>& edit) {
  if (!unstream_pieces(lock, j, j.pieces.size())) return std::optional<bool>();
  std::optional<ChatMessageStored> row = row_of_text(j.pieces[i]);
  if (!row) return std::optional<bool>();
  if (!edit(*row)) return std::optional<bool>(true);
  auto piece = row_piece(*row, std::move(j.pieces[i]), &j.shapes[i]);
  if (!piece) return fail(piece.error());
  j.pieces[i] = std::move(*piece);
  auto done = rewrite_grown_row(lock, j, GrownRow{i, 0, 0}, *row);
  if (!done) return fail(done.error());
  if (!*done) {
    if (j.whole) {
      if (auto st = write_pieces(lock, j, *row); !st) return fail(st.error());
    } else {
      auto written = write_held_whole(lock, j, *row);
      if (!written) return fail(written.error());
      if (!*written) return std::optional<bool>();
    }
  }
  j.stamp = file_stamp(j.path);
  return std::optional<bool>(true);
}

}  // namespace

Result<bool> edit_message(std::string_view session_id, const std::string& id,
                          const std::function<bool(ChatMessageStored&)>& edit, const ChatMessageStored* added) {
  auto w = begin_journal_write(session_id);
  if (!w) return fail(w.error());
  const fs::path& path = w->path;
  const StoreLock& lock = w->lock;
  // No row of the id: `added` saved in its place, under the same lock (the file just found to hold none).
  const auto absent = [&]() -> Result<bool> {
    if (!added) return false;
    if (auto saved = upsert_row_locked(lock, path, *added, std::nullopt, true); !saved) return fail(saved.error());
    return true;
  };
  std::optional<JournalPieces> kept = take_kept_journal(path);
  if (kept && !(kept->stamp.exists && kept->stamp == file_stamp(path))) kept.reset();
  if (kept) {
    const auto at = std::find(kept->ids.begin(), kept->ids.end(), id);
    if (at != kept->ids.end()) {
      auto edited = edit_kept_row(lock, *kept, static_cast<size_t>(at - kept->ids.begin()), edit);
      if (!edited) return fail(edited.error());
      if (*edited) {
        keep_journal(std::move(*kept));
        return **edited;
      }
      kept.reset();
    } else if (kept->whole) {
      // Every row of the file is held: none of the id.
      keep_journal(std::move(*kept));
      return absent();
    }
  }
  // A file as the serialiser writes it holds a row of the id only where the id's line is found (no row built).
  if (const SerialisedFile f = open_serialised(lock, path);
      f.kind == SerialisedFile::Kind::Missing ||
      (f.kind == SerialisedFile::Kind::Serialised &&
       (f.empty || !file_holds_row_id(f.fd.fd, static_cast<size_t>(f.st.st_size), std::span(&id, 1))))) {
    if (kept) keep_journal(std::move(*kept));
    return absent();
  }
  bool found = false;
  auto st = edit_journal_whole(lock, path, [&](std::vector<ChatMessageStored>& rows) -> Result<bool> {
    for (auto& r : rows) {
      if (r.id != id) continue;
      found = true;
      return edit(r);
    }
    if (!added) return false;
    rows.push_back(*added);
    return true;
  });
  if (!st) return fail(st.error());
  return found || added;
}

Status append_messages(std::string_view session_id, const std::vector<ChatMessageStored>& rows) {
  if (rows.empty()) return {};
  auto w = begin_journal_write(session_id);
  if (!w) return fail(w.error());
  const fs::path& path = w->path;
  const StoreLock& lock = w->lock;
  std::vector<std::string> ids;
  std::string joined;
  for (const ChatMessageStored& row : rows) {
    auto piece = row_piece(row);
    if (!piece) return fail(piece.error());
    if (!joined.empty()) joined += ",\n";
    joined += *piece;
    ids.push_back(row.id);
  }
  std::vector<std::string> distinct = ids;
  std::sort(distinct.begin(), distinct.end());
  if (std::adjacent_find(distinct.begin(), distinct.end()) == distinct.end()) {
    auto appended = append_rows_in_place(lock, path, ids, joined, false);
    if (!appended) return fail(appended.error());
    if (*appended) return {};
  }
  return edit_journal_whole(lock, path, [&](std::vector<ChatMessageStored>& journal) -> Result<bool> {
    journal.insert(journal.end(), rows.begin(), rows.end());
    return true;
  });
}

namespace {

bool is_user_prompt(const ChatMessageStored& m) {
  return m.role == "user" && !(m.marker && *m.marker == "interjection");
}

}  // namespace

Result<std::vector<ChatMessageStored>> messages_before_user_prompt(const std::vector<ChatMessageStored>& messages,
                                                                   uint32_t prompt_index) {
  size_t chosen = messages.size();
  uint32_t seen = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (!is_user_prompt(messages[i])) continue;
    if (seen == prompt_index) {
      chosen = i;
      break;
    }
    ++seen;
  }
  if (chosen == messages.size()) return fail(fmt::format("user prompt index out of range: {}", prompt_index));
  size_t end = messages.size();
  for (size_t i = chosen + 1; i < messages.size(); ++i) {
    if (is_user_prompt(messages[i])) {
      end = i;
      break;
    }
  }
  return std::vector<ChatMessageStored>(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace morvet
