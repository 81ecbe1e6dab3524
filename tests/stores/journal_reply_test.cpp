// The journal read while the file streams (the answer text and the rows): the same as the strict reader's
// document gives.
#include <gtest/gtest.h>

#include "core/store.hpp"
#include "core/time_format.hpp"
#include "stores/journal_reply.hpp"
#include "stores/message_journal.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::HomeTest;
using test::write_file;

// The rows as the strict reader's document gives them, the road every file took before.
std::vector<ChatMessageStored> document_rows(std::string_view sid) {
  // The path is dereferenced unchecked, so the id must be one messages_path accepts.
  return load_store_file<ChatMessageStored>(*messages_path(sid));
}

// The wanted reply is built from whole rows turned back into Json and dumped without indentation,
// so the test compares bytes, key order and escaping included. Starting from an array makes a
// journal without rows give [] rather than null.
std::string old_reply(std::string_view sid) {
  Json out = Json::array();
  for (auto& m : document_rows(sid)) out.push_back(Json(std::move(m)));
  return out.dump();
}

// One fixed time for each row, with a quarter second in it so that fractions are covered too.
ChatMessageStored jr_row(std::string id, std::string role, std::string content) {
  ChatMessageStored m;
  m.id = std::move(id);
  m.role = std::move(role);
  m.content = std::move(content);
  m.createdAt = *parse_rfc3339("2025-03-01T12:34:56.250Z");
  return m;
}

// The result is dereferenced unchecked: the rows must hold valid UTF-8, which the serialiser
// needs.
std::string saved_text(const std::vector<ChatMessageStored>& rows) { return *serialize_messages(rows); }

// Members without their braces, so a case can reorder them, put others between or repeat one;
// joined with kTime inside braces they make the smallest row taken.
const char* const kRow = R"("id":"a","role":"user","content":"hi")";
const char* const kTime = R"("createdAt":"2025-03-01T12:34:56Z")";

struct ReplyCase {
  std::string name;
  std::optional<std::string> file;  // nullopt: no journal file
  bool quarantined = false;         // the strict reader refuses the file
  bool row_set_aside = false;       // the file's one row is one the app cannot take: set aside alone
};

std::vector<ReplyCase> reply_cases() {
  ChatMessageStored plain = jr_row("u1", "user", "plain question");
  // UTF-8 sequences of two, three and four bytes.
  ChatMessageStored unicode = jr_row("a1", "assistant", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80");
  unicode.thought = "\xe2\x80\xa8 thought";
  ChatMessageStored escaped = jr_row("a\"2", "assistant", "q\"b\\s/ \n\t\r\b\f \x01\x1f\x7f end");
  escaped.isError = true;
  escaped.marker = "interjection";
  ChatMessageStored attached = jr_row("u3", "user", "see files");
  attached.attachments = std::vector<MessageAttachmentStored>{{"/tmp/a b.txt", "a b.txt", false}, {"/tmp/d", "d", true}};
  // Set but empty, which must stay apart from a thought left out; the empty attachment list below
  // does the same for attachments.
  attached.thought = "";
  ChatMessageStored no_attachments = jr_row("u4", "user", "");
  no_attachments.attachments = std::vector<MessageAttachmentStored>{};
  const std::string r = kRow, t = kTime;
  // A file that is no valid list is refused whole, while a bad row inside a valid list costs only
  // that row: "{}" is quarantined, a row with "id" twice is set aside. An empty file is refused,
  // yet one of blanks reads as no rows.
  return {
      {"missing", std::nullopt},
      {"empty file", "", true},
      {"blank file", " \n "},
      {"empty list", "[]"},
      {"saved rows", saved_text({plain, unicode, escaped, attached, no_attachments})},
      {"compact, optional keys left out", "[{" + r + "," + t + "}]"},
      {"null thought, marker and attachments",
       "[{" + r + R"(,"thought":null,)" + t + R"(,"isError":false,"attachments":null,"marker":null})" + "]"},
      {"time with an offset", "[{" + r + R"(,"createdAt":"2025-03-01T14:34:56.5+02:00"})" + "]"},
      {"keys out of order", "[{" + t + "," + r + "}]"},
      {"unknown key", "[{" + r + "," + t + R"(,"extra":[1,{"x":2}]})" + "]"},
      {"escapes the serialiser does not write", R"([{"id":"\u00e9\/","role":"user","content":"\u001F",)" + t + "}]"},
      {"attachment keys in any order",
       "[{" + r + "," + t + R"(,"attachments":[{"isDir":true,"name":"n","path":"p"},{"path":"q","name":"m"}]})" + "]"},
      {"key twice", "[{" + r + R"(,"id":"b",)" + t + "}]", false, true},
      {"null error flag", "[{" + r + "," + t + R"(,"isError":null})" + "]", false, true},
      {"missing id", R"([{"role":"user","content":"hi",)" + t + "}]", false, true},
      {"number for a text", R"([{"id":1,"role":"user","content":"hi",)" + t + "}]", false, true},
      {"bad time", "[{" + r + R"(,"createdAt":"yesterday"})" + "]", false, true},
      {"attachment without a name", "[{" + r + "," + t + R"(,"attachments":[{"path":"p"}]})" + "]", false, true},
      {"byte-order mark", "\xef\xbb\xbf[]", true},
      {"text after the list", "[] []", true},
      {"not UTF-8", "[{" + r + "," + t + ",\"marker\":\"\xff\"}]", true},
      {"not a list", "{}", true},
  };
}

class JournalReplyTest : public HomeTest {};

// Both stream readers (the answer text and the rows) give what the strict reader's document gives, and
// leave a file they do not take to it, which quarantines a corrupt one.
TEST_F(JournalReplyTest, StreamReadersAgreeWithTheStrictReader) {
  const auto cases = reply_cases();
  for (size_t i = 0; i < cases.size(); ++i) {
    const ReplyCase& c = cases[i];
    // A folder for each case, so a file set aside by one is not counted in the next.
    const std::string sid = "s-" + std::to_string(i);
    const fs::path path = *messages_path(sid);
    // Made for the missing journal as well: the directory scan below would throw without it.
    fs::create_directories(path.parent_path());
    // Drops a pending quarantine notice and puts the file back, since a read may have moved it
    // away. It has to run before each read, or that read would see what the last one left.
    auto place = [&] {
      (void)store_take_quarantine();
      if (c.file) write_file(path, *c.file);
    };
    place();
    const std::string reply = messages_reply_json(sid);
    EXPECT_EQ(!store_take_quarantine().is_null(), c.quarantined) << c.name;
    place();
    const std::vector<ChatMessageStored> rows = load_messages(sid);
    EXPECT_EQ(!store_take_quarantine().is_null(), c.quarantined) << c.name;
    bool aside = false;
    // Scanned before the comparison reads run, so a file found here comes from the two calls under
    // test.
    for (const auto& e : fs::directory_iterator(path.parent_path()))
      aside = aside || e.path().filename().string().rfind("messages.set-aside-", 0) == 0;
    EXPECT_EQ(aside, c.row_set_aside) << c.name;
    place();
    EXPECT_EQ(reply, old_reply(sid)) << c.name;
    place();
    EXPECT_EQ(rows, document_rows(sid)) << c.name;
  }
}

TEST_F(JournalReplyTest, LongStreamedAnswerKeptRowByRow) {
  const std::string sid = "streamed";
  ASSERT_TRUE(upsert_message(sid, jr_row("u", "user", "go")));
  ChatMessageStored answer = jr_row("a", "assistant", "");
  answer.thought = "thinking \"hard\"";
  std::optional<GrowingRowMark> mark;
  for (int i = 0; i < 40; ++i) {
    // Each round adds 5007 bytes, 5000 letters and 7 bytes of escapes and UTF-8, so the escapes
    // fall at 5000, 10007 and so on, and the answer ends at 200280 bytes.
    answer.content += std::string(5000, static_cast<char>('a' + i % 26)) + "\n\"\\\x02 \xc3\xa9";
    auto m = upsert_growing_message(sid, answer, mark);
    ASSERT_TRUE(m) << m.error();
    // The next save builds on this one through its mark; the first had none to give.
    mark = *m;
  }
  // No file is put back between these reads: the journal is valid, so none of them moves it.
  EXPECT_EQ(messages_reply_json(sid), old_reply(sid));
  EXPECT_EQ(load_messages(sid), document_rows(sid));
}

}  // namespace
}  // namespace morvet
