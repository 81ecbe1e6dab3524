// Deleting a chat: every later write for it refused, beside a delete whose index cannot be written.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/paths.hpp"
#include "session_manager/manager.hpp"
#include "session_manager/plan_chrome.hpp"
#include "stores/message_journal.hpp"
#include "stores/session_writes.hpp"
#include "stores/sessions_index.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {
namespace fs = std::filesystem;

struct ChatDelete : test::HomeTest {
  SessionManager sessions;
  Status delete_chat(const std::string& sid) { return sessions.delete_session(nullptr, sid); }
  fs::path folder(const std::string& sid) { return app_home_dir() / "sessions" / sid; }
  bool indexed(const std::string& sid) {
    for (const auto& r : load_sessions_index())
      if (r.id == sid) return true;
    return false;
  }
  static ChatMessageStored row(const std::string& id) {
    ChatMessageStored m;
    m.id = id;
    m.role = "assistant";
    m.content = "late answer";
    return m;
  }
};

// What comes late for a deleted chat: a turn's saves, a kept row, its plan bar, its record put back.
struct LateWrite {
  const char* name;
  std::function<Status(const SessionMeta&)> write;
};
const LateWrite kLateWrites[] = {
    {"save_messages", [](const SessionMeta& m) { return save_messages(m.id, {ChatDelete::row("r")}); }},
    {"update_messages",
     [](const SessionMeta& m) {
       return update_messages(m.id, [](std::vector<ChatMessageStored>& rows) -> Result<bool> {
         rows.push_back(ChatDelete::row("r"));
         return true;
       });
     }},
    {"upsert_message", [](const SessionMeta& m) { return upsert_message(m.id, ChatDelete::row("r")); }},
    {"upsert_growing_message",
     [](const SessionMeta& m) -> Status {
       auto r = upsert_growing_message(m.id, ChatDelete::row("r"), std::nullopt, false);
       if (!r) return fail(r.error());
       return {};
     }},
    {"save_plan_chrome", [](const SessionMeta& m) { return save_plan_chrome(m.id, PlanChromeStored{}); }},
    {"upsert_session_meta", [](const SessionMeta& m) { return upsert_session_meta(m); }},
};

TEST_F(ChatDelete, EveryLaterWriteForADeletedChatIsRefused) {
  for (const int deletes : {1, 2}) {
    // A second delete of the chat (a retried command) finds nothing and must not open its writes again.
    for (const auto& w : kLateWrites) {
      SCOPED_TRACE(std::string(w.name) + (deletes == 2 ? ", deleted twice" : ""));
      auto meta = create_session_record(std::nullopt, std::string("doomed"), false);
      ASSERT_TRUE(meta);
      for (int i = 0; i < deletes; ++i) ASSERT_TRUE(delete_chat(meta->id));
      EXPECT_TRUE(chat_deleted(meta->id));
      auto st = w.write(*meta);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), "chat deleted: " + meta->id);
      EXPECT_FALSE(fs::exists(folder(meta->id)));
      EXPECT_FALSE(indexed(meta->id));
    }
  }
}

// The index refuses the delete: the chat stays, listed, and its writes go on. An id that names no chat is not
// kept as a deleted one.
TEST_F(ChatDelete, AChatWhoseDeleteFailedOrThatNeverWasStaysWritable) {
  auto meta = create_session_record(std::nullopt, std::string("kept"), false);
  ASSERT_TRUE(meta);
  const fs::path lock = app_home_dir() / "sessions_index.json.lock";
  fs::create_directories(lock);  // no lock can be taken: the index cannot be written
  EXPECT_FALSE(delete_chat(meta->id));
  // What the chat kept is not dropped for a delete that did not go through.
  EXPECT_FALSE(chat_deleted(meta->id));
  fs::remove(lock);
  EXPECT_TRUE(indexed(meta->id));
  for (const auto& w : kLateWrites) EXPECT_TRUE(w.write(*meta)) << w.name;

  ASSERT_TRUE(delete_chat("never-was"));
  EXPECT_TRUE(save_messages("never-was", {row("r")}));
}

}  // namespace
}  // namespace morvet
