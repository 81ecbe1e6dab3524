// Upserting one journal row: the file text equals the whole journal serialised again, whatever wrote it before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <thread>

#include "core/atomic_replace.hpp"
#include "core/process_resets.hpp"
#include "core/store_lock.hpp"
#include "stores/message_journal.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::HomeTest;
using test::read_file;
using test::write_file;

ChatMessageStored msg(std::string id, std::string content) {
  ChatMessageStored m;
  m.id = std::move(id);
  m.role = "assistant";
  m.content = std::move(content);
  m.createdAt = *parse_rfc3339("2025-03-01T12:34:56.250Z");
  return m;
}

// The journal text the row-by-row replacement must give: the rows as loaded, the first row of the id
// replaced or the row appended, all serialised again.
std::string expected_after(std::string_view sid, const ChatMessageStored& row) {
  auto rows = load_messages(sid);
  auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.id == row.id; });
  if (it != rows.end()) *it = row;
  else rows.push_back(row);
  return *serialize_messages(rows);
}

// The file's text against the one wanted, told by the first byte where they part: the difference of two
// texts of a megabyte would take the test framework minutes to print.
::testing::AssertionResult same_text(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  const size_t from = at < 40 ? 0 : at - 40;
  return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size() << ", first apart at " << at
                                       << ": got \"" << got.substr(from, 80) << "\", want \"" << want.substr(from, 80)
                                       << "\"";
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

void upsert_and_compare(std::string_view sid, const ChatMessageStored& row) {
  const std::string want = expected_after(sid, row);
  ASSERT_TRUE(upsert_message(sid, row));
  EXPECT_TRUE(same_text(read_file(*messages_path(sid)), want));
}

TEST_F(HomeTest, UpsertWritesTheWholeJournalsForm) {
  ChatMessageStored rich = msg("m2", "line one\nline \"two\" caf\xC3\xA9 \xF0\x9F\x98\x80 \\ \t");
  rich.thought = "thinking\n\nmore";
  rich.isError = true;
  rich.attachments = std::vector<MessageAttachmentStored>{{"/a/b.txt", "b.txt", false}, {"/a/dir", "dir", true}};
  rich.marker = "interjection";
  ChatMessageStored no_attachments = msg("m3", "");
  no_attachments.attachments = std::vector<MessageAttachmentStored>{};
  const std::vector<ChatMessageStored> steps = {
      msg("m1", "first"), rich, msg("m1", "first, longer now"), no_attachments, msg("m2", "replaced"),
      msg("m4", std::string(5000, 'x')), msg("m4", "short again"),
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    upsert_and_compare("s1", steps[i]);
  }
  EXPECT_EQ(load_messages("s1").size(), 4u);
}

// Rows without attachments are written without the serialiser: every character class its escaping
// treats apart, at every offset within a word, and the optional members, give the same text.
TEST_F(HomeTest, UpsertWritesEveryCharacterAsTheSerialiser) {
  std::string controls;
  for (int c = 1; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  const std::vector<std::string> texts = {
      controls + "\x7F",
      "plain ascii text that is longer than a few words of eight bytes each",
      "\"quoted\" and back\\slash / solidus",
      "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 \xE2\x80\xA8 \xEF\xBB\xBF end",
      std::string("nul \0 inside", 12),
  };
  int n = 0;
  for (const auto& t : texts) {
    for (size_t shift = 0; shift < 9; ++shift) {
      SCOPED_TRACE(n);
      ChatMessageStored row = msg("r\"" + std::to_string(n++), std::string(shift, 'a') + t + std::string(shift, 'z'));
      if (shift % 2) row.thought = t;
      if (shift % 3 == 1) row.marker = "m\t" + t;
      row.isError = shift % 4 == 3;
      row.role = shift % 5 == 4 ? t : "assistant";
      upsert_and_compare("s1", row);
    }
  }
}

// The file as another writer left it is what the next upsert builds on: other saves, hand edits (rows
// with unknown or missing members, two rows of one id), a file of the same length, a removed or corrupt file.
TEST_F(HomeTest, UpsertBuildsOnTheFileAsOthersLeftIt) {
  const fs::path file = *messages_path("s1");
  const std::vector<std::function<void()>> outside = {
      [] { (void)save_messages("s1", {msg("a", "1"), msg("b", "2")}); },
      [&] {
        write_file(file, R"([{"id":"b","role":"user","content":"hand","createdAt":"2025-01-01T00:00:00+02:00","extra":1},
                              {"id":"s","role":"assistant","content":"x","createdAt":"2025-01-01T00:00:00Z"},
                              {"id":"s","role":"assistant","content":"y","createdAt":"2025-01-01T00:00:00Z"}])");
      },
      [&] {
        // A hand edit in place, keeping the length, later than a tick of the file clock.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::string t = read_file(file);
        t[t.find("\"hand\"") + 1] = 'H';
        write_file(file, t);
      },
      [&] { fs::remove(file); },
      [&] { write_file(file, "[not json"); },
      [] { (void)update_messages("s1", [](std::vector<ChatMessageStored>& rows) -> Result<bool> {
             rows.insert(rows.begin(), msg("first", "inserted"));
             return true;
           }); },
  };
  for (size_t i = 0; i < outside.size(); ++i) {
    SCOPED_TRACE(i);
    upsert_and_compare("s1", msg("s", "streaming " + std::to_string(i)));
    outside[i]();
    upsert_and_compare("s1", msg("s", "streaming again " + std::to_string(i)));
  }
}

// A link planted where the journal was expected: the save replaces the link with the journal's own file
// and never writes through it, whichever reader the first save of a turn takes.
TEST_F(HomeTest, UpsertOverAPlantedLinkLeavesItsTargetAlone) {
  const fs::path outside = home_.root() / "outside.json";
  const std::vector<std::string> targets = {*serialize_messages({msg("o", "theirs")}), "not a journal at all"};
  for (size_t i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string sid = "linked" + std::to_string(i);
    const fs::path file = *messages_path(sid);
    fs::create_directories(file.parent_path());
    write_file(outside, targets[i]);
    fs::create_symlink(outside, file);
    ASSERT_TRUE(upsert_message(sid, msg("s", "streaming")));
    EXPECT_EQ(read_file(outside), targets[i]);
    EXPECT_FALSE(fs::is_symlink(file));
    const auto rows = load_messages(sid);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back(), msg("s", "streaming"));
  }
}

TEST_F(HomeTest, UpsertAcrossManyJournalsKeepsEachOnesRows) {
  for (int round = 0; round < 3; ++round) {
    for (int s = 0; s < 7; ++s) {
      SCOPED_TRACE(s);
      const std::string sid = "s" + std::to_string(s);
      upsert_and_compare(sid, msg("stream", "round " + std::to_string(round)));
      upsert_and_compare(sid, msg("r" + std::to_string(round), "row"));
    }
  }
}

// A row new to the journal is added at the file's end in place (the file keeps its inode, no record stays):
// the text is the whole journal serialised again, whether the journal was written whole or row by row.
TEST_F(HomeTest, UpsertOfANewRowAppendsInPlaceTheWholeJournalsText) {
  ChatMessageStored unicode = msg("u\xC3\xA9", "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 \xE2\x80\xA8 \"q\"\n\\");
  unicode.thought = "\xF0\x9F\x98\x80";
  unicode.marker = "interjection";
  ChatMessageStored attached = msg("att", "see");
  attached.attachments = std::vector<MessageAttachmentStored>{{"/a/b.txt", "b.txt", false}};
  std::vector<ChatMessageStored> many;
  for (int i = 0; i < 40; ++i) many.push_back(msg("m" + std::to_string(i), std::string(size_t(i) * 50, 'x')));
  struct Case {
    const char* name;
    std::vector<ChatMessageStored> before;
    bool row_by_row;  // the rows before saved one upsert at a time (the journal then kept as pieces)
    ChatMessageStored row;
  };
  const std::vector<Case> cases = {
      {"empty", {}, false, msg("n", "new")},
      {"one row", {msg("a", "1")}, false, msg("n", "new")},
      {"many rows", many, false, msg("n", "new")},
      {"many rows, row by row", many, true, msg("n", "new")},
      {"a row with unicode", {msg("a", "1")}, false, unicode},
      {"after a unicode row, row by row", {unicode}, true, msg("n", "new")},
      {"a row with attachments", {msg("a", "1")}, true, attached},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sid = std::string("append-") + std::to_string(&c - cases.data());
    if (c.row_by_row) {
      for (const auto& r : c.before) ASSERT_TRUE(upsert_message(sid, r));
    } else {
      ASSERT_TRUE(save_messages(sid, c.before));
    }
    const fs::path path = *messages_path(sid);
    std::vector<ChatMessageStored> after = c.before;
    after.push_back(c.row);
    const std::string want = *serialize_messages(after);
    const ino_t before = inode_of(path);
    ASSERT_TRUE(upsert_message(sid, c.row));
    EXPECT_TRUE(same_text(read_file(path), want));
    EXPECT_EQ(inode_of(path), before);
    EXPECT_FALSE(fs::exists(in_place_record_name(path.string())));
  }
}

// A file not as the serialiser ends or begins it, or one that holds the row's id already, is written whole as
// before: the row replaced or appended, the text the rows as loaded serialised again.
TEST_F(HomeTest, UpsertOfARowTheFileMayHoldWritesTheJournalWhole) {
  const std::string pretty = *serialize_messages({msg("a", "1"), msg("b", "2")});
  Json compact = Json::array();
  compact.push_back(Json(msg("a", "1")));
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a line feed after the close", pretty + "\n"},
      {"compact", compact.dump()},
      {"empty with a space", "[ ]"},
      {"the id already there", pretty},
  };
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& [name, text] = files[i];
    SCOPED_TRACE(name);
    const std::string sid = "whole-" + std::to_string(i);
    const fs::path path = *messages_path(sid);
    ASSERT_TRUE(save_messages(sid, {}));
    write_file(path, text);
    const ChatMessageStored row = msg(name == "the id already there" ? "b" : "n", "new");
    const std::string want = expected_after(sid, row);
    const ino_t before = inode_of(path);
    ASSERT_TRUE(upsert_message(sid, row));
    EXPECT_TRUE(same_text(read_file(path), want));
    EXPECT_NE(inode_of(path), before);
  }
}

// Rows appended together (a remote turn's message and its reply) go at the file's end in one write in place where
// the file is as the serialiser writes it and holds none of their ids; otherwise the journal is written whole with
// them after its rows. Either way the text is the journal's rows and then theirs, serialised again.
TEST_F(HomeTest, AppendOfRowsWritesThemAfterTheJournalsRows) {
  std::vector<ChatMessageStored> many;
  for (int i = 0; i < 40; ++i) many.push_back(msg("m" + std::to_string(i), std::string(size_t(i) * 50, 'x')));
  ChatMessageStored question = msg("q", "[Remote IM \xC2\xB7 wecom]\n\"hi\"");
  question.role = "user";
  const ChatMessageStored reply = msg("r", "answered \\ caf\xC3\xA9");
  Json compact = Json::array();
  compact.push_back(Json(msg("a", "1")));
  struct Case {
    const char* name;
    std::optional<std::string> file;  // the journal's text, when it is not `before` as saved
    std::vector<ChatMessageStored> before, rows;
    bool in_place;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}, {question, reply}, true},
      {"many rows", {}, many, {question, reply}, true},
      {"compact", compact.dump(), {msg("a", "1")}, {question, reply}, false},
      {"an id already there", {}, many, {question, msg("m3", "again")}, false},
      {"two rows of one id", {}, many, {question, msg("q", "again")}, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string sid = "pair-" + std::to_string(i);
    ASSERT_TRUE(save_messages(sid, c.before));
    const fs::path path = *messages_path(sid);
    if (c.file) write_file(path, *c.file);
    std::vector<ChatMessageStored> after = c.before;
    after.insert(after.end(), c.rows.begin(), c.rows.end());
    const ino_t before = inode_of(path);
    ASSERT_TRUE(append_messages(sid, c.rows));
    EXPECT_TRUE(same_text(read_file(path), *serialize_messages(after)));
    EXPECT_EQ(inode_of(path) == before, c.in_place);
  }
}

// A row changed by its id (a tool step's row when the step ends): found and changed where it stands, whichever way
// the journal was last written, and a row the journal does not hold is told as not found with the file as it was;
// given a row to add, the journal then holds that row after its rows, as its upsert would give, and a row found is
// only changed.
TEST_F(HomeTest, EditOfARowByItsIdChangesThatRowOnly) {
  std::vector<ChatMessageStored> history;
  for (int i = 0; i < 30; ++i) history.push_back(msg("h" + std::to_string(i), std::string(size_t(i) * 40, 'x')));
  Json compact = Json::array();
  for (const auto& r : history) compact.push_back(Json(r));
  const auto to_done = [](ChatMessageStored& r) {
    r.content = "tool_step|completed|read \"a\"\n" + r.content;
    r.marker = "tool_step";
    return true;
  };
  enum class Before { Elsewhere, Appended, RowByRow, Compact, Missing };
  struct Case {
    const char* name;
    Before before;
    std::string id;
    bool keeps;  // the edit leaves the row as it is
    bool found;
    bool in_place;  // a row this process wrote last is changed where it stands, the file keeping its inode
  };
  const std::vector<Case> cases = {
      {"written elsewhere, a row of it", Before::Elsewhere, "h7", false, true, false},
      {"written elsewhere, no such row", Before::Elsewhere, "tool-new", false, false, true},
      {"a row appended in place", Before::Appended, "tool-1", false, true, true},
      {"a row before the one appended", Before::Appended, "h3", false, true, false},
      {"after an append, no such row", Before::Appended, "tool-new", false, false, true},
      {"saved row by row, the last", Before::RowByRow, "h29", false, true, true},
      {"saved row by row, no such row", Before::RowByRow, "tool-new", false, false, true},
      {"a compact file", Before::Compact, "h2", false, true, false},
      {"a compact file, no such row", Before::Compact, "tool-new", false, false, true},
      {"no journal", Before::Missing, "h1", false, false, true},
      {"the edit keeps the row", Before::Appended, "tool-1", true, true, true},
  };
  for (size_t k = 0; k < 2 * cases.size(); ++k) {
    const Case& c = cases[k % cases.size()];
    const bool adds = k >= cases.size();
    SCOPED_TRACE(std::string(c.name) + (adds ? ", a row to add given" : ""));
    const std::string sid = "edit-" + std::to_string(k);
    const fs::path path = *messages_path(sid);
    const ChatMessageStored added = msg(c.id, "tool_step|completed");
    std::vector<ChatMessageStored> rows = history;
    switch (c.before) {
      case Before::Elsewhere: ASSERT_TRUE(save_messages(sid, rows)); break;
      case Before::Appended:
        ASSERT_TRUE(save_messages(sid, rows));
        rows.push_back(msg("tool-1", "tool_step|running"));
        ASSERT_TRUE(upsert_message(sid, rows.back()));
        break;
      case Before::RowByRow:
        for (const auto& r : rows) ASSERT_TRUE(upsert_message(sid, r));
        break;
      case Before::Compact:
        ASSERT_TRUE(save_messages(sid, {}));
        write_file(path, compact.dump());
        break;
      case Before::Missing: rows.clear(); break;
    }
    const std::string text_before = c.before == Before::Missing ? "" : read_file(path);
    const ino_t inode_before = c.before == Before::Missing ? 0 : inode_of(path);
    auto found = edit_message(sid, c.id,
                              c.keeps ? std::function<bool(ChatMessageStored&)>([](auto&) { return false; })
                                      : std::function<bool(ChatMessageStored&)>(to_done),
                              adds ? &added : nullptr);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, c.found || adds);
    if (adds && !c.found) {
      rows.push_back(added);
      EXPECT_TRUE(same_text(read_file(path), *serialize_messages(rows)));
      continue;
    }
    if (c.before == Before::Missing) {
      EXPECT_FALSE(fs::exists(path));
      continue;
    }
    EXPECT_EQ(inode_of(path) == inode_before, c.in_place);
    if (!c.found || c.keeps) {
      EXPECT_EQ(read_file(path), text_before);
      continue;
    }
    for (auto& r : rows)
      if (r.id == c.id) (void)to_done(r);
    EXPECT_TRUE(same_text(read_file(path), *serialize_messages(rows)));
  }
}

TEST_F(HomeTest, UpsertOfTextThatIsNotUtf8FailsAndLeavesTheFile) {
  upsert_and_compare("s1", msg("m1", "ok"));
  const std::string before = read_file(*messages_path("s1"));
  EXPECT_FALSE(upsert_message("s1", msg("m2", "bad \xFF byte")));
  EXPECT_EQ(read_file(*messages_path("s1")), before);
  upsert_and_compare("s1", msg("m3", "fine"));
  EXPECT_FALSE(upsert_message("../x", msg("m1", "ok")));
}

// Puts `text` at `path` in place from `from` on (the file keeps its inode and its bytes before, as a write in
// place leaves them).
void write_in_place(const fs::path& path, const std::string& text, size_t from) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  const size_t n = text.size() - from;
  ASSERT_EQ(::pwrite(fd, text.data() + from, n, static_cast<off_t>(from)), static_cast<ssize_t>(n));
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(text.size())), 0);
  ::close(fd);
}

// The file as a save in place from `before` to `after` leaves it when it is cut at `at`: written front to
// back (the new bytes up to `at`, the old ones after), or the blocks after `at` on disk before those ahead
// of it (as a power cut may leave them; never written bytes read as zeros).
std::string cut_save(const std::string& before, const std::string& after, size_t at, bool new_over_old) {
  if (new_over_old) {
    std::string out = after.substr(0, at);
    if (at < before.size()) out += before.substr(at);
    return out;
  }
  std::string out = before.substr(0, std::min(at, before.size()));
  out.resize(at, '\0');
  return out + after.substr(at);
}

// Every cut of the save in place that turned `before` into `after` (each 512-byte block, both ways, and each
// byte a reader beside the save could stop at), with the save's record of its new end as it stood: the next
// read gives the journal as that save left it, and nothing else.
void expect_every_cut_reads_as_the_save(std::string_view sid, const std::string& before, const std::string& after) {
  const fs::path path = *messages_path(sid);
  const fs::path record = fs::path(in_place_record_name(path.string()));
  ASSERT_TRUE(fs::exists(record)) << "an unflushed save in place left no record of its new end";
  const std::string kept = read_file(record);
  struct stat saved {};
  ASSERT_EQ(::stat(path.c_str(), &saved), 0);
  size_t from = 0;
  while (from < before.size() && from < after.size() && before[from] == after[from]) ++from;
  const size_t end = std::max(before.size(), after.size());
  std::vector<std::pair<size_t, bool>> cuts;
  for (size_t at = from / 512 * 512; at <= end; at += 512) cuts.insert(cuts.end(), {{at, true}, {at, false}});
  for (size_t at = from; at <= end && at < from + 160; ++at) cuts.emplace_back(at, true);
  for (const auto& [at, new_over_old] : cuts) {
    SCOPED_TRACE(std::to_string(at) + (new_over_old ? " new over old" : " old over new"));
    write_in_place(path, cut_save(before, after, std::min(at, end), new_over_old), from / 512 * 512);
    // The record as the killed save committed it: a file of its own, as a new process finds it.
    write_file(fs::path(record.string() + ".t"), kept);
    fs::rename(record.string() + ".t", record);
    reset_process_state();
    (void)load_messages(sid);
    ASSERT_TRUE(same_text(read_file(path), after));
  }
  // The file's time as the save left it: the journal's next save knows it as the one it wrote.
  const timespec times[2] = {saved.st_atim, saved.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A row saved as it grows: each save names the mark of the one before, so only the new ends are
// escaped. The file must still be the whole journal serialised again, through thoughts that appear
// later, tricky characters at the joins, a marker, other rows around it, and marks that no longer fit
// (an outside write, a row written meanwhile without the mark, a mark of another write). A row of a
// megabyte or more is written from its own text, escaped anew at each write, and read back from the
// file when another row is written. `flushed(i)` says which saves are flushed: an unflushed save after an
// unflushed one writes only the row's new end into the same file, and the last flushed journal stays
// beside it whole until the next flushed save.
void grow_a_row(std::string_view sid, std::string start, const std::function<bool(size_t)>& flushed) {
  upsert_and_compare(sid, msg("before", "a row before"));
  ChatMessageStored row = msg("grow", std::move(start));
  std::optional<GrowingRowMark> mark;
  const fs::path path = *messages_path(sid);
  std::string last_flushed = read_file(path);
  size_t saves = 0;
  // `in_place`: the save follows an unflushed save of the row with nothing written in between.
  auto grow = [&](std::string more_content, std::optional<std::string> more_thought = std::nullopt,
                  bool in_place = false) {
    row.content += more_content;
    if (more_thought) row.thought = row.thought.value_or("") + *more_thought;
    const std::string want = expected_after(sid, row);
    const bool sync = flushed(saves++);
    const ino_t before = inode_of(path);
    const std::string text_before = read_file(path);
    auto saved = upsert_growing_message(sid, row, mark, sync);
    ASSERT_TRUE(saved);
    mark = *saved;
    const std::string text = read_file(path);
    EXPECT_TRUE(same_text(text, want));
    if (sync) {
      last_flushed = text;
      EXPECT_FALSE(fs::exists(store_previous_path(path)));
    } else {
      EXPECT_TRUE(same_text(read_file(store_previous_path(path)), last_flushed));
    }
    if (in_place && !sync) {
      EXPECT_EQ(inode_of(path), before) << "an unflushed save wrote the whole journal anew";
      expect_every_cut_reads_as_the_save(sid, text_before, text);
    }
  };
  auto flushed_elsewhere = [&] { last_flushed = read_file(path); };
  const std::vector<std::string> pieces = {"plain ", "\"q\" \\ ", "\n\t\x01", "caf\xC3\xA9 \xF0\x9F\x98\x80", "1234567"};
  for (size_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    grow(pieces[i % pieces.size()], i >= 4 ? std::optional<std::string>(pieces[(i + 2) % pieces.size()]) : std::nullopt,
         i > 0 && i != 9 && !flushed(i - 1));
    if (i == 6) row.marker = "m\"x";
    if (i == 8) {
      upsert_and_compare(sid, msg("after", "a row after"));
      flushed_elsewhere();
    }
  }
  // A stale mark: the row was written whole meanwhile with other text of the same length.
  const std::optional<GrowingRowMark> stale = mark;
  ChatMessageStored other = row;
  std::fill(other.content.begin(), other.content.end(), 'o');
  upsert_and_compare(sid, other);
  flushed_elsewhere();
  row.content = other.content;
  mark = stale;
  grow("tail");
  // An outside write drops what was kept; the mark is then ignored.
  (void)save_messages(sid, load_messages(sid));
  flushed_elsewhere();
  grow(" more");
  // Saved again with nothing new (a turn's closing save after its message's own): only the time moves.
  row.createdAt += std::chrono::milliseconds(7);
  grow("");
  // Another text under the same mark (as a second saver of the row would hold it), longer than the one
  // written: written whole, not joined to the end of the one written.
  row.content = std::string(row.content.size() + 5, 'z');
  grow("");
  // Shorter than the mark says: written whole.
  row.content = "short";
  row.thought.reset();
  grow("");
  EXPECT_EQ(load_messages(sid).size(), 3u);
}

TEST_F(HomeTest, GrowingRowSavesGiveTheWholeJournalsForm) {
  std::string long_text;
  while (long_text.size() < (size_t{1} << 20) + 1000) long_text += "line \"q\" \\ caf\xC3\xA9 \x01\t end\n";
  const std::vector<std::string> starts = {"", std::string((size_t{1} << 20) - 3, 'a'), long_text};
  const std::vector<std::pair<const char*, std::function<bool(size_t)>>> saves = {
      {"every save flushed", [](size_t) { return true; }},
      {"every third save flushed", [](size_t i) { return i % 3 == 2; }},
  };
  int n = 0;
  for (const auto& [name, flushed] : saves) {
    for (const auto& start : starts) {
      SCOPED_TRACE(std::string(name) + ", from " + std::to_string(start.size()));
      grow_a_row("s" + std::to_string(n++), start, flushed);
    }
  }
}

// `row` saved flushed, then grown by a byte unflushed: the last flushed journal is kept aside, so the next save
// of the row may go in place. The mark of the second save.
std::optional<GrowingRowMark> saved_for_a_change_in_place(std::string_view sid, ChatMessageStored& row) {
  auto mark = upsert_growing_message(sid, row, std::nullopt, true);
  if (!mark) return std::nullopt;
  row.content += "t";
  mark = upsert_growing_message(sid, row, *mark, false);
  if (!mark) return std::nullopt;
  return *mark;
}

// An unflushed save of a row that grew is written in place unless its new end is long and no shorter than what
// stays: that new end costs more written twice (its record, then the copy) than the whole file once.
TEST_F(HomeTest, GrowingRowSavesWriteInPlaceUnlessTheNewEndIsLong) {
  struct Case {
    size_t start, more;
    bool in_place;
  };
  constexpr size_t kMiB = size_t{1} << 20;
  for (const Case& c :
       {Case{16, 2 * kMiB, false}, Case{2 * kMiB, 3 * kMiB, false}, Case{2 * kMiB, kMiB, true}, Case{16, 4096, true}}) {
    SCOPED_TRACE(std::to_string(c.start) + " then " + std::to_string(c.more));
    const std::string sid = "grown-" + std::to_string(c.start) + "-" + std::to_string(c.more);
    ChatMessageStored row = msg("grow", std::string(c.start, 's'));
    auto mark = saved_for_a_change_in_place(sid, row);
    ASSERT_TRUE(mark);
    const fs::path path = *messages_path(sid);
    const ino_t before = inode_of(path);
    row.content += std::string(c.more, 'm');
    const std::string want = expected_after(sid, row);
    const auto saved = upsert_growing_message(sid, row, *mark, false);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(same_text(read_file(path), want));
    EXPECT_EQ(inode_of(path) == before, c.in_place);
    EXPECT_EQ(fs::exists(in_place_record_name(path.string())), c.in_place);
  }
}

// A save in place that appends a long new end (a streamed answer's megabyte) keeps in its record only what
// it writes over: every cut of it, a kill's or a power cut's, reads as the save once all it appends is on disk
// and as the journal before it otherwise, never torn. Beside it, a short append is finished from its record
// whatever the cut.
TEST_F(HomeTest, ACutSaveThatAppendsALongEndReadsAsTheSaveOrTheOneBefore) {
  constexpr size_t kMiB = size_t{1} << 20;
  for (const size_t more : {kMiB + 100, size_t{4096}}) {
    SCOPED_TRACE(more);
    const std::string sid = "cut-long-" + std::to_string(more);
    ChatMessageStored row = msg("grow", std::string(2 * kMiB, 's'));
    auto mark = saved_for_a_change_in_place(sid, row);
    ASSERT_TRUE(mark);
    const fs::path path = *messages_path(sid);
    const fs::path record = fs::path(in_place_record_name(path.string()));
    const std::string before = read_file(path);
    row.content += std::string(more, 'm');
    const auto saved = upsert_growing_message(sid, row, *mark, false);
    ASSERT_TRUE(saved) << saved.error();
    const std::string after = read_file(path);
    ASSERT_GT(after.size(), before.size());
    ASSERT_TRUE(fs::exists(record)) << "the save was not made in place";
    const std::string kept = read_file(record);
    size_t from = 0;
    while (from < before.size() && before[from] == after[from]) ++from;
    // In what it writes over, in what it appends, a byte short of its end, and whole; written front to back,
    // or what it appends on disk before what it writes over.
    const std::vector<std::pair<size_t, bool>> cuts = {
        {from + 3, true}, {before.size() + more / 2, true}, {after.size() - 1, true}, {after.size(), true},
        {from, false},    {before.size() + 1, false}};
    for (const auto& [at, new_over_old] : cuts) {
      SCOPED_TRACE(std::to_string(at) + (new_over_old ? " new over old" : " old over new"));
      const std::string cut = cut_save(before, after, at, new_over_old);
      write_in_place(path, cut, from / 512 * 512);
      write_file(fs::path(record.string() + ".t"), kept);
      fs::rename(record.string() + ".t", record);
      reset_process_state();
      (void)load_messages(sid);
      const bool appended = cut.size() == after.size() &&
                            cut.compare(before.size(), std::string::npos, after, before.size(), std::string::npos) == 0;
      EXPECT_TRUE(same_text(read_file(path), more < kMiB || appended ? after : before));
      EXPECT_FALSE(fs::exists(record));
    }
  }
}

// A journal that has another name (a hard link the user made) is never written in place: that name keeps
// what it held, as it does when a save renames a new file into place.
TEST_F(HomeTest, GrowingRowSavesLeaveAJournalsOtherNameAsItWas) {
  ChatMessageStored row = msg("grow", "start");
  auto mark = upsert_growing_message("s1", row, std::nullopt, false);
  ASSERT_TRUE(mark);
  row.content += " more";
  mark = upsert_growing_message("s1", row, *mark, false);
  ASSERT_TRUE(mark);
  const fs::path path = *messages_path("s1");
  const fs::path other = path.parent_path() / "mine.json";
  ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
  const std::string held = read_file(other);
  for (const bool sync : {false, true}) {
    row.content += " and more";
    const std::string want = expected_after("s1", row);
    mark = upsert_growing_message("s1", row, *mark, sync);
    ASSERT_TRUE(mark) << mark.error();
    EXPECT_TRUE(same_text(read_file(path), want));
    EXPECT_EQ(read_file(other), held);
  }
}

// A journal written elsewhere (a chat opened again, another build's save) is held from its end once a row is
// appended in place: the saves after it grow, replace and append the rows held where they stand, or write the file
// whole with the rows before them copied as they stand (an unflushed save over a flushed file, a long new end, a
// file with another name), and the file is still the whole journal serialised again at every step.
TEST_F(HomeTest, SavesAfterAnAppendToAJournalWrittenElsewhereGiveTheWholeJournalsForm) {
  constexpr size_t kMiB = size_t{1} << 20;
  std::vector<ChatMessageStored> history;
  for (int i = 0; i < 200; ++i) history.push_back(msg("h" + std::to_string(i), std::string(2000, 'a' + i % 26)));
  const std::string sid = "held-end";
  ASSERT_TRUE(save_messages(sid, history));
  const fs::path path = *messages_path(sid);
  ChatMessageStored answer = msg("answer", "");
  std::optional<GrowingRowMark> mark;
  enum class Way { InPlace, Whole };
  struct Step {
    const char* name;
    std::function<void()> change;  // what the save takes: the answer changed, or another row to save
    std::optional<ChatMessageStored> other;
    bool sync;
    Way way;
  };
  const std::vector<Step> steps = {
      {"the answer's first save, flushed", [&] { answer.content = "first \"q\"\n"; }, {}, true, Way::InPlace},
      {"grown, unflushed over the flushed append",
       [&] { answer.content += "caf\xC3\xA9 more"; },
       {},
       false,
       Way::Whole},
      {"grown, flushed", [&] { answer.thought = "a thought"; }, {}, true, Way::InPlace},
      {"grown, unflushed over a flushed save", [&] { answer.content += " x"; }, {}, false, Way::Whole},
      {"a marker after it", [] {}, msg("marker", "turn_end"), true, Way::InPlace},
      {"the answer grown before the marker, unflushed over a flushed file",
       [&] { answer.content += " and on"; },
       {},
       false,
       Way::Whole},
      {"grown again", [&] { answer.content += " and on"; }, {}, false, Way::InPlace},
      {"replaced, no mark fits",
       [&] {
         answer.content = std::string(answer.content.size(), 'r');
         mark.reset();
       },
       {},
       true,
       Way::InPlace},
      {"grown by more than the rows before it",
       [&] { answer.content += std::string(kMiB + kMiB / 2, 'm'); },
       {},
       false,
       Way::Whole},
      {"grown past a megabyte, in place", [&] { answer.content += "tail\t\x01"; }, {}, false, Way::InPlace},
      {"a row of the history", [] {}, msg("h3", "changed"), true, Way::Whole},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const ChatMessageStored& row = step.other ? *step.other : answer;
    const std::string want = expected_after(sid, row);
    const ino_t before = inode_of(path);
    const std::string text_before = read_file(path);
    if (step.other) {
      ASSERT_TRUE(upsert_message(sid, row));
      mark.reset();
    } else {
      auto saved = upsert_growing_message(sid, row, mark, step.sync);
      ASSERT_TRUE(saved) << saved.error();
      mark = *saved;
    }
    EXPECT_TRUE(same_text(read_file(path), want));
    EXPECT_EQ(inode_of(path) == before, step.way == Way::InPlace);
    // A save in place a kill or a power cut stops anywhere reads back as that save.
    if (step.way == Way::InPlace && !step.sync) expect_every_cut_reads_as_the_save(sid, text_before, want);
  }
  // Written elsewhere again, then a row appended and held: with another name, the journal is written whole from the
  // text before the rows held, never in place, and that name keeps what it held.
  ASSERT_TRUE(save_messages(sid, load_messages(sid)));
  ChatMessageStored late = msg("late", "appended");
  auto late_mark = upsert_growing_message(sid, late, std::nullopt, true);
  ASSERT_TRUE(late_mark);
  const fs::path other = path.parent_path() / "mine.json";
  ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
  const std::string held = read_file(other);
  late.content += " and grown";
  const std::string want = expected_after(sid, late);
  const ino_t before = inode_of(path);
  ASSERT_TRUE(upsert_growing_message(sid, late, *late_mark, false));
  EXPECT_TRUE(same_text(read_file(path), want));
  EXPECT_NE(inode_of(path), before);
  EXPECT_EQ(read_file(other), held);
  EXPECT_EQ(load_messages(sid).size(), history.size() + 3);
}

// Saves in any order, each checked against the rows a model of the journal holds: new rows, a streamed row grown
// with its mark, rows replaced wherever they stand, flushed or not, between outside writes and a second name
// made and dropped, so that a journal read whole, one held from its end and every move between them meet.
TEST_F(HomeTest, SavesInAnyOrderGiveTheRowsTheJournalHolds) {
  const std::vector<std::string> bits = {"plain ", "\"q\" \\ ", "\n\t\x01", "caf\xC3\xA9 \xF0\x9F\x98\x80", "1234567 "};
  for (unsigned seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    const std::string sid = "any-" + std::to_string(seed);
    const fs::path path = *messages_path(sid);
    std::vector<ChatMessageStored> model;
    for (size_t i = 0, n = pick(30); i < n; ++i) model.push_back(msg("h" + std::to_string(i), bits[pick(bits.size())]));
    ASSERT_TRUE(save_messages(sid, model));
    const auto put = [&](const ChatMessageStored& row) {
      auto at = std::find_if(model.begin(), model.end(), [&](const auto& r) { return r.id == row.id; });
      if (at != model.end()) *at = row;
      else model.push_back(row);
    };
    ChatMessageStored growing = msg("g0", "");
    std::optional<GrowingRowMark> mark;
    int rows_made = 0;
    const fs::path other = path.parent_path() / "other-name.json";
    for (int op = 0; op < 40; ++op) {
      SCOPED_TRACE("op " + std::to_string(op));
      switch (pick(9)) {
        case 0: ASSERT_TRUE(save_messages(sid, model)); break;
        case 1:
        case 2: {
          ChatMessageStored row = msg("n" + std::to_string(rows_made++), bits[pick(bits.size())]);
          if (pick(3) == 0) row.marker = "turn_end";
          if (pick(4) == 0) row.attachments = std::vector<MessageAttachmentStored>{{"/a/b.txt", "b.txt", false}};
          ASSERT_TRUE(upsert_message(sid, row));
          put(row);
          break;
        }
        case 3:
        case 4:
        case 5: {
          if (pick(6) == 0) {
            growing = msg("g" + std::to_string(rows_made++), "");
            mark.reset();
          }
          growing.content += bits[pick(bits.size())];
          if (pick(3) == 0) growing.thought = growing.thought.value_or("") + bits[pick(bits.size())];
          auto saved = upsert_growing_message(sid, growing, mark, pick(3) == 0);
          ASSERT_TRUE(saved) << saved.error();
          mark = *saved;
          put(growing);
          break;
        }
        case 6: {
          if (model.empty()) break;
          ChatMessageStored row = model[pick(model.size())];
          row.content = bits[pick(bits.size())] + row.content;
          ASSERT_TRUE(upsert_message(sid, row));
          put(row);
          if (row.id == growing.id) {
            growing = row;
            mark.reset();
          }
          break;
        }
        case 7:
          if (fs::exists(other)) fs::remove(other);
          else ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
          break;
        case 8: {
          // A row changed by its id, one the journal may not hold among them; half the time with a row to add
          // where it holds none.
          const std::string id =
              model.empty() || pick(4) == 0 ? "absent-" + std::to_string(pick(3)) : model[pick(model.size())].id;
          const std::string more = bits[pick(bits.size())];
          const bool adds = pick(2) == 0;
          const ChatMessageStored added = msg(id, more);
          auto found = edit_message(
              sid, id,
              [&](ChatMessageStored& r) {
                r.content += more;
                return true;
              },
              adds ? &added : nullptr);
          ASSERT_TRUE(found) << found.error();
          auto at = std::find_if(model.begin(), model.end(), [&](const auto& r) { return r.id == id; });
          EXPECT_EQ(*found, adds || at != model.end());
          if (at == model.end()) {
            if (adds) model.push_back(added);
          } else {
            at->content += more;
            if (id == growing.id) {
              growing = *at;
              mark.reset();
            }
          }
          break;
        }
      }
      ASSERT_TRUE(same_text(read_file(path), *serialize_messages(model)));
    }
  }
}

}  // namespace
}  // namespace morvet
