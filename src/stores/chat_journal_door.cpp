// The door a folder outside the session manager writes and reads a chat's journal through.
#include "stores/chat_journal_door.hpp"

#include <utility>

#include "stores/journal_reply.hpp"
#include "stores/message_journal.hpp"

namespace morvet {

// Routes a chat's journal reads and writes through two optional callbacks. Both reads settle the
// chat first and only then touch the file. The three writes wrap their journal call in a closure
// and hand it to run, which returns the runner's status, or the closure's own when no runner was
// given.
ChatJournalDoor::ChatJournalDoor(Runner runner, Settler settler)
    : runner_(std::move(runner)), settler_(std::move(settler)) {}

void ChatJournalDoor::settle(const std::string& chat) const {
  if (settler_) settler_(chat);
}

std::vector<ChatMessageStored> ChatJournalDoor::load(const std::string& chat) const {
  settle(chat);
  return load_messages(chat);
}

std::string ChatJournalDoor::reply_json(const std::string& chat) const {
  settle(chat);
  return messages_reply_json(chat);
}

Status ChatJournalDoor::run(const std::string& chat, const Write& write) const {
  return runner_ ? runner_(chat, write) : write();
}

Status ChatJournalDoor::append(const std::string& chat, std::vector<ChatMessageStored> rows) const {
  // The closure owns its chat id and rows, since the runner may call it after this function has
  // returned.
  return run(chat, [chat, rows = std::move(rows)] { return append_messages(chat, rows); });
}

Status ChatJournalDoor::upsert(const std::string& chat, std::vector<ChatMessageStored> rows) const {
  return run(chat, [chat, rows = std::move(rows)]() -> Status {
    // Stops at the first failure without undoing earlier rows: if the second of three fails, the
    // first stays written and the third is not tried.
    for (const ChatMessageStored& row : rows)
      if (auto st = upsert_message(chat, row); !st) return st;
    return {};
  });
}

Status ChatJournalDoor::update(const std::string& chat,
                               std::function<Result<bool>(std::vector<ChatMessageStored>&)> edit) const {
  return run(chat, [chat, edit = std::move(edit)] { return update_messages(chat, edit); });
}

}  // namespace morvet
