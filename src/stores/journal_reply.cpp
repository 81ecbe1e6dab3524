// The journal as the compact JSON text of its rows, written while the file is read.
#include "stores/journal_reply.hpp"

#include <cstdio>
#include <memory>
#include <optional>

#include "core/json_write.hpp"
#include "core/time_format.hpp"
#include "stores/journal_scan.hpp"
#include "stores/message_journal.hpp"

namespace morvet {

namespace {

// Writes each row's compact JSON form, copying the texts' escaped form as the file has it.
class JrCompactSink {
 public:
  explicit JrCompactSink(std::string& out) : out_(out) {}

  void list_open() { out_ += '['; }
  void list_sep() { out_ += ','; }
  void list_close() { out_ += ']'; }
  void row_open() { out_ += '{'; }
  void row_close() { out_ += '}'; }
  void key(int field) {
    if (field != journal_scan::kId) out_ += ',';
    out_ += '"';
    out_ += journal_scan::kKeys[static_cast<size_t>(field)];
    out_ += "\":";
  }
  // The form's defaults of the keys it always writes.
  void absent(int field) {
    if (field == journal_scan::kThought) out_ += ",\"thought\":null";
    if (field == journal_scan::kIsError) out_ += ",\"isError\":false";
  }
  std::string& text_open() {
    out_ += '"';
    return out_;
  }
  void text_close() { out_ += '"'; }
  void null_thought() { out_ += "null"; }
  void time(UtcTime t) { append_json_text(out_, format_rfc3339_utc(t)); }
  void flag(bool v) { out_ += v ? "true" : "false"; }
  void attachment(const std::string& path, const std::string& name, bool is_dir) {
    out_ += "{\"path\":\"";
    out_ += path;
    out_ += "\",\"name\":\"";
    out_ += name;
    out_ += is_dir ? "\",\"isDir\":true}" : "\",\"isDir\":false}";
  }

 private:
  std::string& out_;
};

std::optional<std::string> jr_stream_reply(int folder_fd, const fs::path& path) {
  WholeFile opened =
      open_file_judged(folder_fd, path.filename(), WholeFileHow{.cap = kJournalFileCap, .shown = path.string()});
  auto f = journal_scan::stream_of(opened);
  if (!f) return std::nullopt;
  std::string out;
  // The compact answer is a little shorter than the pretty file; the room left lets the caller put its
  // envelope around it in place.
  out.reserve(static_cast<size_t>(opened.st.st_size) + 256);
  JrCompactSink sink(out);
  auto reader = std::make_unique<journal_scan::Scanner<JrCompactSink>>(f.get(), sink);
  if (!reader->journal()) return std::nullopt;
  return out;
}

}  // namespace

std::string messages_reply_json(std::string_view session_id) {
  if (auto path = messages_path(session_id)) {
    const auto read = open_journal_for_read(session_id, *path);
    // No folder, or one the door refused: no journal, and nothing to mend.
    if (read.folder.fd < 0) return "[]";
    if (auto text = jr_stream_reply(read.folder.fd, *path)) return std::move(*text);
  }
  Json rows = Json::array();
  for (auto& m : load_messages(session_id)) rows.push_back(Json(std::move(m)));
  std::string out;
  append_json(out, rows);
  return out;
}

}  // namespace morvet
