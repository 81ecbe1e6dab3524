// The door a folder outside the session manager writes and reads a chat's journal through: the chat's one writer.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "stores/message_row.hpp"

namespace morvet {

// Hands each write of an existing chat's journal to the chat's one writer, which runs it after every save of the
// chat handed over before it and before those after; the caller waits with no lock held, within the writer's
// bound, and is told what could not be saved. A write its bound left behind still runs in its place later, so it
// owns what it writes: `update`'s edit holds nothing of its caller's by reference. Made by the session manager
// (chat_journal_door); one made empty, where no session manager runs and so no writer of the chat does, writes on the
// caller's thread.
class ChatJournalDoor {
 public:
  using Write = std::function<Status()>;
  // Runs `write` for `chat` as the chat's writer orders it; its status, or why it has not run.
  using Runner = std::function<Status(const std::string& chat, const Write& write)>;
  // Waits, as settle says, for what the chat's writer holds.
  using Settler = std::function<void(const std::string& chat)>;

  ChatJournalDoor() = default;
  explicit ChatJournalDoor(Runner runner, Settler settler = {});

  // The chat's rows read once settled (load_messages).
  std::vector<ChatMessageStored> load(const std::string& chat) const;
  // The same as the reply of a read of them (messages_reply_json).
  std::string reply_json(const std::string& chat) const;

  // `rows` at the journal's end, in one write (append_messages).
  Status append(const std::string& chat, std::vector<ChatMessageStored> rows) const;
  // Each of `rows` in place of the row of its id, or at the end (upsert_message), in order and in one write of the
  // chat's writer: rows that belong together (a question and its answer) land together or from the first that
  // failed on, never one while the other still waits.
  Status upsert(const std::string& chat, std::vector<ChatMessageStored> rows) const;
  // The rows changed by `edit` under the journal's lock; false leaves the file untouched (update_messages).
  Status update(const std::string& chat, std::function<Result<bool>(std::vector<ChatMessageStored>&)> edit) const;

 private:
  // Waits, with no lock held and within the writer's bound, for an ended turn's last rows (a stop's), or where
  // there are none for every save of the chat handed to its writer so far: a read of the journal after it shows the
  // rows the app has already told of (a stop's marker). Past the bound, logged, the read goes on with the journal
  // as it stands.
  void settle(const std::string& chat) const;
  Status run(const std::string& chat, const Write& write) const;
  Runner runner_;
  Settler settler_;
};

}  // namespace morvet
