// The note of the chat messages the bridge has taken and not yet answered, kept in the app home
// ("remote/taken-messages.json"), so that after a kill the next start gives each of them the word a stop
// gives: its platform was told it was delivered when it was taken and never brings it again. Beside it,
// "taken-messages.json.settled" lists, a line each, the notes settled since that file was last written:
// appended before the rewrite, so that a word given is known as given though the rewrite never lands.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/lock_order.hpp"
#include "remote_im/inbound.hpp"
#include "remote_im/lock_ranks.hpp"

namespace morvet {

// One noted message: who to answer, and how far it got.
struct TakenEntry {
  MessageAddress address;
  bool mentioned = false;
  // A command, pick answer or button press, run in line as it arrives: never a turn.
  bool in_line = false;
  // Its turn had begun.
  bool running = false;
};

class TakenNotes final : public TakenNoteBook, public std::enable_shared_from_this<TakenNotes> {
 public:
  // More than this many messages waiting at once are not noted (with a log line): the queues of the
  // bridge hold far fewer.
  static constexpr std::size_t kMaxEntries = 4096;

  // Whether a message's text is run in line as it arrives (a command, a pick answer): such a message
  // never has a turn, and the next start gives it no word.
  using InLineTest = std::function<bool(std::string_view text)>;

  // Reads what the last process left in `file` (a missing or unreadable file leaves nothing).
  TakenNotes(std::filesystem::path file, InLineTest in_line);
  TakenNotes(const TakenNotes&) = delete;
  TakenNotes& operator=(const TakenNotes&) = delete;

  // Notes `m` and returns once the note is on disk (several senders at once share one write); the
  // message's ticket marks its turn begun, and takes the note out again when its word is given, or at
  // the latest once the last copy of the message is gone. Nothing when the note could not be taken
  // (full, or an id that is no UTF-8 text: logged); a failed write is logged and the message goes on.
  TakenNote note(const InboundMessage& m) override;
  // As `note` for each message of `batch` without a note, all in one write.
  void note_all(std::vector<InboundMessage>& batch) override;

  // A message the process before left unanswered, rebuilt with its ticket (its text is not kept).
  struct Left {
    InboundMessage message;
    bool in_line = false;
    bool running = false;
  };
  // What the process before left unanswered, once, so that each note goes once its word has been given
  // (or the message dropped).
  std::vector<Left> left_by_last_process();
  // Takes the notes of `messages` out in one write, as though each had had its word (a pile the process
  // before left, which would otherwise cost a write each); `messages` is emptied.
  void let_go(std::vector<InboundMessage>& messages);

 private:
  friend class NoteTicket;
  // Adds `m`'s entry (under mu_) and returns its id; none when it cannot be noted (logged).
  std::optional<std::string> add(const InboundMessage& m);
  void set_running(const std::string& id);
  // Takes the note out: listed as settled first, then the file rewritten. Once the process's end began
  // (frozen) only a `word_given` is listed, and nothing is rewritten.
  void remove(const std::string& id, bool word_given);
  // Takes the notes of `ids` out as one change (settled: listed first, then one rewrite).
  void remove_all(const std::vector<std::string>& ids);
  // Appends the ids to the list of settled notes (under settled_mu_); whether they are on it.
  bool list_settled(const std::vector<std::string>& ids);
  // Empties the list once the file written holds none of its ids: `covered`, the ids settled when the
  // file's text was made, are all it lists.
  void clear_settled(uint64_t covered);
  // The ids the list holds (read at the start, whose notes are then passed over).
  std::set<std::string> read_settled();
  // Writes until the file holds every change up to `change`; one writer at a time, the others wait for
  // the write that covers theirs.
  void commit(std::unique_lock<RankedMutex>& lk, uint64_t change);
  std::string serialize() const;
  TakenNote ticket(const std::string& id);

  const std::filesystem::path file_;
  const std::filesystem::path settled_file_;
  const InLineTest in_line_;
  const std::string prefix_;
  RankedMutex mu_{kTakenNotesRank};
  // Waited on with mu_, a ranked lock, so that the wait lets its rank go with it.
  std::condition_variable_any written_cv_;
  std::map<std::string, TakenEntry> entries_;
  std::vector<std::string> left_;
  uint64_t next_ = 0;
  uint64_t changes_ = 0;
  uint64_t written_ = 0;
  bool writing_ = false;
  // The list's own lock, held by its appends and its emptying alone; taken before mu_, never while mu_ is
  // held (the lock order refuses it).
  RankedMutex settled_mu_{kSettledNotesRank};
  // Under settled_mu_: ids the list holds (a list read back counts as one); under mu_: of those, the ids
  // no longer among the entries. Both only grow; the list is empty when `settled_listed_` equals
  // `settled_cleared_`.
  uint64_t settled_listed_ = 0;
  uint64_t settled_cleared_ = 0;
  uint64_t settled_out_ = 0;
};

// The notes of the current app home, read when first asked for (and again when the app home changed).
std::shared_ptr<TakenNotes> taken_notes(const TakenNotes::InLineTest& in_line);
// At the app's exit, once the bridge has stopped: nothing is written any more (what still holds a
// message at the end of the process lets go of it without a write, and its note is answered at the next
// start, as after a kill).
void freeze_taken_notes();

}  // namespace morvet
