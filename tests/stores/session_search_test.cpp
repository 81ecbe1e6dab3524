// Session content search: case folding that changes byte lengths, which sessions and messages are read.
#include <gtest/gtest.h>

#include "core/time_format.hpp"
#include "stores/message_journal.hpp"
#include "stores/session_search.hpp"
#include "stores/sessions_index.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

// Checks that a hit found in the lowered text can be cut out of the original. The match starts at
// byte 6 in both texts, but is 10 bytes long lowered and 9 in the original. From there on the
// lowered offsets run one ahead: "now" sits at 17 lowered and at 16 in the text.
TEST(SessionSearchLowering, OffsetsFollowTheOriginalText) {
  const std::string text = "Go to \xC4\xB0stanbul now";  // "İstanbul": its lower case is one byte longer
  const LoweredText lowered = lower_for_search(text);
  EXPECT_EQ(lowered.text, "go to i\xCC\x87stanbul now");
  const std::string needle = lower_for_search("\xC4\xB0STANBUL").text;
  const size_t pos = lowered.text.find(needle);
  ASSERT_NE(pos, std::string::npos);
  auto [start, end] = original_range(lowered, text, pos, needle.size());
  EXPECT_EQ(text.substr(start, end - start), "\xC4\xB0stanbul");
  const std::string after = lower_for_search("now").text;
  auto [s2, e2] = original_range(lowered, text, lowered.text.find(after), after.size());
  EXPECT_EQ(text.substr(s2, e2 - s2), "now") << "offsets after the grown character are mapped back";
  // Ä and ä both take two bytes, so no offset moves and the map is left empty. An empty origin
  // therefore means that lowered and original offsets are the same.
  EXPECT_TRUE(lower_for_search("plain \xC3\x84").origin.empty());
}

class SessionSearch : public test::HomeTest {
 protected:
  // Adds one session to the index and writes its journal. The whole of index_ is saved on each
  // call, so sessions added earlier in the test stay listed.
  void add(const std::string& id, std::vector<std::pair<std::string, std::string>> messages, bool archived = false) {
    SessionMeta m;
    m.id = id;
    m.title = "title " + id;
    // Each session added is a second older than the one before, so the order of the calls is also
    // newest first.
    m.updatedAt = utc_now() - std::chrono::seconds(index_.size());
    m.archived = archived;
    index_.push_back(m);
    ASSERT_TRUE(save_sessions_index(index_));
    std::vector<ChatMessageStored> stored;
    for (auto& [role, content] : messages) {
      ChatMessageStored c;
      c.id = "m" + std::to_string(stored.size());
      c.role = role;
      c.content = content;
      stored.push_back(c);
    }
    ASSERT_TRUE(save_messages(id, stored));
  }
  std::vector<std::string> ids(const std::string& query) {
    std::vector<std::string> out;
    for (auto& h : search_session_messages(query, 50)) out.push_back(h.id);
    return out;
  }
  std::vector<SessionMeta> index_;
};

// Session a is the only one that may answer. Its second message holds the word twice but adds one
// to the count, and the snippet comes from the first message that matches.
TEST_F(SessionSearch, WhichSessionsAndMessagesCount) {
  add("a", {{"user", "Fix the \xC3\xA4rger bug"}, {"assistant", "\xC3\xA4rger fixed, \xC3\xA4rger gone"}});
  add("b", {{"user", "\xC3\xA4rger"}}, true);
  add("c", {{"system", "\xC3\xA4rger"}, {"tool", "\xC3\xA4rger"}});
  // The match stands at the very start of this message, so only the size of the journal can keep
  // the session out.
  add("d", {{"user", "\xC3\xA4rger " + std::string(2097152, 'x')}});
  auto hits = search_session_messages("\xC3\x84RGER", 50);
  ASSERT_EQ(hits.size(), 1u) << "archived, other roles and an oversized journal are passed over";
  EXPECT_EQ(hits[0].id, "a");
  EXPECT_EQ(hits[0].match_count, 2u);
  EXPECT_EQ(hits[0].snippet, "Fix the \xC3\xA4rger bug");
  EXPECT_TRUE(ids(" ").empty());
  EXPECT_TRUE(ids("title").empty()) << "titles are not searched";
}

TEST_F(SessionSearch, SnippetOfAGrownMatchIsTheMessagesOwnText) {
  const std::string lead(100, 'a');
  add("t", {{"user", lead + " \xC4\xB0stanbul " + std::string(200, 'b')}});
  auto hits = search_session_messages("\xC4\xB0stanbul", 5);
  ASSERT_EQ(hits.size(), 1u);
  // The snippet holds 48 characters before the match, the 8 of the match and 62 after it, which
  // with the two ellipses makes 120. Cutting at lowered offsets would shift the end by a byte.
  const std::string want = "\xE2\x80\xA6" + std::string(47, 'a') + " \xC4\xB0stanbul " + std::string(61, 'b') +
                           "\xE2\x80\xA6";
  EXPECT_EQ(hits[0].snippet, want);
}

TEST_F(SessionSearch, AMatchLiesInsideOneMessage) {
  // Joined without a break, the first two messages would read "abcdef" and hold "cde".
  add("s", {{"user", "abc"}, {"assistant", "def"}, {"user", "xabcx abc"}});
  auto hits = search_session_messages("cde", 50);
  EXPECT_TRUE(hits.empty()) << "the end of one message and the start of the next do not make a match";
  hits = search_session_messages("ABC", 50);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].match_count, 2u) << "each message counts once";
  EXPECT_EQ(hits[0].snippet, "abc");
}

TEST_F(SessionSearch, AChangedJournalIsSearchedAgain) {
  add("s", {{"user", "old words"}});
  ASSERT_EQ(ids("old"), std::vector<std::string>{"s"});
  ChatMessageStored row;
  // This is the id that add() gave the first message, so the upsert replaces that row. The new
  // text is as long as the old one, so the length of the content does not give the change away.
  row.id = "m0";
  row.role = "user";
  row.content = "new words";
  ASSERT_TRUE(upsert_message("s", row));
  EXPECT_TRUE(ids("old").empty());
  EXPECT_EQ(ids("new"), std::vector<std::string>{"s"});
  ASSERT_TRUE(save_messages("s", {}));
  EXPECT_TRUE(ids("new").empty());
}

}  // namespace
}  // namespace morvet
