// The note of taken messages: its reading at first use, its group-committed rewriting, the tickets.
#include "remote_im/taken_notes.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>

#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/own_notes.hpp"
#include "core/process_resets.hpp"
#include "core/store_lock.hpp"
#include "core/text_util.hpp"
#include "remote_im/remote_files.hpp"

namespace morvet {

namespace {

constexpr const char* kNotesTarget = "morvet_gui_lib::remote_im::inbound";
// The file never grows past what the cap of entries allows; anything larger is not ours to read.
constexpr size_t kMaxNotesFileBytes = 4 * 1024 * 1024;
// Every field is the platform's id text; a longer one is not noted whole.
constexpr size_t kMaxFieldBytes = 1024;

std::string field_text(const Json& e, const char* key) {
  const Json* v = field(e, key);
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>().size() <= kMaxFieldBytes
             ? v->get<std::string>()
             : std::string();
}

bool field_flag(const Json& e, const char* key) {
  const Json* v = field(e, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// Each process's ids differ from the last one's: a ticket never takes out a note it did not make.
std::string process_prefix() {
  std::random_device rd;
  const uint64_t r = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  return std::to_string(::getpid()) + "-" + std::to_string(r) + "-";
}

// Clears the writing flag however the write ends (a throw included), so that the next one can begin.
struct WritingFlag {
  bool& writing;
  explicit WritingFlag(bool& w) : writing(w) { writing = true; }
  ~WritingFlag() { writing = false; }
  WritingFlag(const WritingFlag&) = delete;
  WritingFlag& operator=(const WritingFlag&) = delete;
};

bool valid_address(const MessageAddress& a) {
  for (const std::string* f : {&a.channel, &a.instance_id, &a.message_id, &a.chat_id, &a.chat_type, &a.sender_id})
    if (!is_valid_utf8(*f)) return false;
  return true;
}

// Set once the process's end began: what the notes' holders still hold then is let go without a write.
std::atomic<bool>& notes_frozen() {
  static auto* frozen = [] {
    auto* made = new std::atomic<bool>(false);  // never freed: a ticket may be dropped while the process ends
    note_process_reset([made] { made->store(false); });
    return made;
  }();
  return *frozen;
}
std::mutex g_notes_mu;
std::shared_ptr<TakenNotes> g_notes;
std::filesystem::path g_notes_file;

}  // namespace

// Held by every copy of a noted message: its answer takes the note out where the word is given; should
// none be given, the last copy gone does.
class NoteTicket final : public TakenNoteTicket {
 public:
  NoteTicket(std::shared_ptr<TakenNotes> notes, std::string id) : notes_(std::move(notes)), id_(std::move(id)) {}
  ~NoteTicket() override {
    if (!answered_.exchange(true)) notes_->remove(id_, false);
  }
  NoteTicket(const NoteTicket&) = delete;
  NoteTicket& operator=(const NoteTicket&) = delete;
  void running() const override { notes_->set_running(id_); }
  void answered() const override {
    if (!answered_.exchange(true)) notes_->remove(id_, true);
  }
  // Settles the ticket without a write of its own (its owner takes the note out with others): false
  // when it was settled before.
  bool settle(const TakenNotes* owner) const { return notes_.get() == owner && !answered_.exchange(true); }
  const std::string& id() const { return id_; }

 private:
  std::shared_ptr<TakenNotes> notes_;
  std::string id_;
  mutable std::atomic<bool> answered_{false};
};

TakenNotes::TakenNotes(std::filesystem::path file, InLineTest in_line)
    : file_(std::move(file)),
      settled_file_(file_.string() + ".settled"),
      in_line_(std::move(in_line)),
      prefix_(process_prefix()) {
  // A note listed as settled had its word (or was let go) though the rewrite without it never landed.
  const std::set<std::string> settled = read_settled();
  // What is missing, too large or no file of ours is logged by the reader and leaves nothing.
  const OwnNote text = read_own_note(file_, kMaxNotesFileBytes);
  if (!text.read()) return;
  auto parsed = parse_json(text.text);
  const Json* messages = parsed && parsed->is_object() ? field(*parsed, "messages") : nullptr;
  if (messages == nullptr || !messages->is_object()) {
    log::warn(kNotesTarget, "remote_im: taken messages note unreadable; not read");
    return;
  }
  for (const auto& [id, e] : messages->items()) {
    if (!e.is_object() || entries_.size() >= kMaxEntries) continue;
    TakenEntry t{{field_text(e, "channel"), field_text(e, "instance"), field_text(e, "message"), field_text(e, "chat"),
                  field_text(e, "chat_type"), field_text(e, "sender")},
                 field_flag(e, "mentioned"),
                 field_flag(e, "in_line"),
                 field_flag(e, "running")};
    if (t.address.instance_id.empty() || settled.contains(id)) continue;
    entries_.emplace(id, std::move(t));
    left_.push_back(id);
  }
}

std::set<std::string> TakenNotes::read_settled() {
  std::set<std::string> ids;
  const OwnNote text = read_own_note(settled_file_, kMaxNotesFileBytes);
  if (!text.read() || text.text.empty()) return ids;
  // Whatever it held goes with the first rewrite of the note, which holds none of these.
  settled_listed_ = settled_out_ = 1;
  std::string_view rest = text.text;
  // Each line one id as a JSON string; a line cut by a crash, or anything else, is passed over.
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;
    auto id = parse_json(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
    if (id && id->is_string()) ids.insert(id->get<std::string>());
  }
  return ids;
}

bool TakenNotes::list_settled(const std::vector<std::string>& ids) {
  std::string lines;
  for (const auto& id : ids) lines += Json(id).dump() + "\n";
  // Never a FIFO's reader to wait for, nor a link followed, nor a file with another name: only the app's
  // own list is appended to, each id on a line of its own after one a crash cut.
  if (auto st = append_own_note(settled_file_, lines); !st) {
    if (!notes_frozen())
      log::warn(kNotesTarget, "remote_im: listing a settled taken message in {} failed: {}", settled_file_.string(),
                st.error());
    return false;
  }
  settled_listed_ += ids.size();
  return true;
}

void TakenNotes::clear_settled(uint64_t covered) {
  std::lock_guard<RankedMutex> g(settled_mu_);
  // Something listed since the text was made may still be in the file written: the list stays.
  if (covered != settled_listed_ || settled_listed_ == settled_cleared_) return;
  // Judged before a byte is cut: a hard link to a file of the user's keeps it whole.
  if (auto st = empty_own_note(settled_file_); !st) {
    log::warn(kNotesTarget, "remote_im: the list of settled taken messages {} is not emptied: {}",
              settled_file_.string(), st.error());
    return;
  }
  settled_cleared_ = settled_listed_;
}

std::string TakenNotes::serialize() const {
  Json messages = Json::object();
  for (const auto& [id, t] : entries_) {
    const MessageAddress& a = t.address;
    messages[id] = Json{{"channel", a.channel},     {"instance", a.instance_id}, {"message", a.message_id},
                        {"chat", a.chat_id},        {"chat_type", a.chat_type},  {"sender", a.sender_id},
                        {"mentioned", t.mentioned}, {"in_line", t.in_line},      {"running", t.running}};
  }
  return Json{{"messages", std::move(messages)}}.dump();
}

void TakenNotes::commit(std::unique_lock<RankedMutex>& lk, uint64_t change) {
  if (notes_frozen()) return;
  while (written_ < change) {
    if (writing_) {
      written_cv_.wait(lk);
      continue;
    }
    const uint64_t at = changes_;
    const uint64_t covered = settled_out_;
    Status st;
    {
      WritingFlag flag(writing_);
      std::string doc;
      try {
        doc = serialize();
      } catch (const std::exception& e) {
        st = fail(std::string("the note could not be written out: ") + e.what());
      }
      if (st) {
        lk.unlock();
        StoreWriteOptions o;
        o.mode = 0600;
        st = locked_atomic_write(file_, doc, o);
        if (st) clear_settled(covered);
        lk.lock();
      }
    }
    // A failed write is not tried again for this change: the next change writes the whole note anew.
    if (!st) log::warn(kNotesTarget, "remote_im: writing the taken messages note failed: {}", st.error());
    if (at > written_) written_ = at;
    written_cv_.notify_all();
  }
}

TakenNote TakenNotes::ticket(const std::string& id) {
  TakenNote n;
  n.ticket = std::make_shared<const NoteTicket>(shared_from_this(), id);
  return n;
}

std::optional<std::string> TakenNotes::add(const InboundMessage& m) {
  const auto cut = [](const std::string& s) { return s.size() <= kMaxFieldBytes ? s : std::string(); };
  // Every id is kept as JSON text: one that is no UTF-8 could not be written, nor answered by its text.
  if (!valid_address(m)) {
    log_emit(LogLevel::Warn, kNotesTarget, "remote_im: a taken message's ids are no UTF-8 text; it is not noted",
             {{"instance", utf8_lossy(m.instance_id)}, {"chat", utf8_lossy(m.chat_id)}});
    return std::nullopt;
  }
  if (entries_.size() >= kMaxEntries) {
    log_emit(LogLevel::Warn, kNotesTarget, "remote_im: too many taken messages to note; this one is not noted",
             {{"instance", m.instance_id}, {"chat", m.chat_id}});
    return std::nullopt;
  }
  const bool in_line = in_line_ && in_line_(m.text);
  std::string id = prefix_ + std::to_string(++next_);
  MessageAddress to = m;
  for (std::string* f : {&to.channel, &to.instance_id, &to.message_id, &to.chat_id, &to.chat_type, &to.sender_id})
    *f = cut(*f);
  entries_.emplace(id, TakenEntry{std::move(to), m.mentioned, in_line, false});
  return id;
}

TakenNote TakenNotes::note(const InboundMessage& m) {
  std::unique_lock<RankedMutex> lk(mu_);
  const std::optional<std::string> id = add(m);
  if (!id) return {};
  commit(lk, ++changes_);
  lk.unlock();
  return ticket(*id);
}

void TakenNotes::note_all(std::vector<InboundMessage>& batch) {
  std::vector<std::pair<size_t, std::string>> made;
  {
    std::unique_lock<RankedMutex> lk(mu_);
    for (size_t i = 0; i < batch.size(); ++i) {
      if (batch[i].note.ticket) continue;
      if (auto id = add(batch[i])) made.emplace_back(i, std::move(*id));
    }
    if (made.empty()) return;
    commit(lk, ++changes_);
  }
  for (auto& [i, id] : made) batch[i].note = ticket(id);
}

void TakenNotes::set_running(const std::string& id) {
  std::unique_lock<RankedMutex> lk(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.running) return;
  it->second.running = true;
  commit(lk, ++changes_);
}

void TakenNotes::remove(const std::string& id, bool word_given) {
  const bool frozen = notes_frozen();
  if (frozen && !word_given) {
    // Let go at the process's end without a word: the next start gives it.
    std::lock_guard<RankedMutex> g(mu_);
    entries_.erase(id);
    return;
  }
  remove_all({id});
}

void TakenNotes::remove_all(const std::vector<std::string>& ids) {
  std::unique_lock<RankedMutex> settled(settled_mu_);
  std::vector<std::string> held;
  {
    std::lock_guard<RankedMutex> g(mu_);
    for (const auto& id : ids)
      if (entries_.contains(id)) held.push_back(id);
  }
  if (held.empty()) return;
  const bool listed = list_settled(held);
  std::unique_lock<RankedMutex> lk(mu_);
  size_t erased = 0;
  for (const auto& id : held) erased += entries_.erase(id);
  // Listed, they are out of every text made from now on.
  if (listed) settled_out_ += held.size();
  settled.unlock();
  if (erased > 0) commit(lk, ++changes_);
}

void TakenNotes::let_go(std::vector<InboundMessage>& messages) {
  std::vector<std::string> ids;
  for (const InboundMessage& m : messages) {
    const auto* t = dynamic_cast<const NoteTicket*>(m.note.ticket.get());
    if (t != nullptr && t->settle(this)) ids.push_back(t->id());
  }
  messages.clear();
  if (!ids.empty()) remove_all(ids);
}

std::vector<TakenNotes::Left> TakenNotes::left_by_last_process() {
  std::vector<std::pair<std::string, TakenEntry>> left;
  {
    std::lock_guard<RankedMutex> g(mu_);
    for (const auto& id : left_) {
      if (auto it = entries_.find(id); it != entries_.end()) left.emplace_back(id, it->second);
    }
    left_.clear();
  }
  std::vector<Left> out;
  for (auto& [id, t] : left) {
    Left l;
    static_cast<MessageAddress&>(l.message) = std::move(t.address);
    l.message.mentioned = t.mentioned;
    l.message.note = ticket(id);
    l.in_line = t.in_line;
    l.running = t.running;
    out.push_back(std::move(l));
  }
  return out;
}

void freeze_taken_notes() { notes_frozen() = true; }

std::shared_ptr<TakenNotes> taken_notes(const TakenNotes::InLineTest& in_line) {
  // Before the process's own objects go at its end: what they still hold is let go without a write.
  static std::once_flag frozen_at_exit;
  std::call_once(frozen_at_exit, [] { std::atexit(freeze_taken_notes); });
  const std::filesystem::path file = remote_im_dir() / "taken-messages.json";
  std::lock_guard<std::mutex> g(g_notes_mu);
  if (!g_notes || g_notes_file != file) {
    g_notes = std::make_shared<TakenNotes>(file, in_line);
    g_notes_file = file;
  }
  return g_notes;
}

}  // namespace morvet
