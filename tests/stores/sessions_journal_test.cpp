// The sessions index (record form, order, create, upsert, fork) and the message journal (form, load, save, cut).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "core/json_strict.hpp"
#include "core/store.hpp"
#include "stores/message_journal.hpp"
#include "stores/sessions_index.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace std::chrono;
using test::HomeTest;
using test::read_file;
using test::write_file;

// Lists the keys in the order the object iterates them. The tests compare this with the order in
// which fields are written, which is not alphabetical, so they also rely on Json keeping insertion
// order.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

// The parse result is dereferenced unchecked, so the text must be a valid RFC 3339 time.
UtcTime at(const char* text) { return *parse_rfc3339(text); }

// Builds a record whose title equals its id and whose creation time is fixed, so that records in
// the ordering tests differ only by id, pin and update time.
SessionMeta meta(std::string id, bool pinned, const char* updated) {
  SessionMeta m;
  m.id = std::move(id);
  m.title = m.id;
  m.createdAt = at("2025-01-01T00:00:00Z");
  m.updatedAt = at(updated);
  m.pinned = pinned;
  return m;
}

// The creation time carries a fraction of a second, so the round trip tests also show that
// fractions survive the file.
ChatMessageStored row(std::string id, std::string role, std::optional<std::string> marker = std::nullopt) {
  ChatMessageStored m;
  m.id = std::move(id);
  m.role = std::move(role);
  m.content = "c";
  m.createdAt = at("2025-03-01T12:34:56.250Z");
  m.marker = std::move(marker);
  return m;
}

std::vector<std::string> ids(const std::vector<ChatMessageStored>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

std::vector<std::string> ids(const std::vector<SessionMeta>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// The project id "system:general" is accepted with blanks around it and stored as no project at
// all. The id length of 36 is that of a UUID written with hyphens.
TEST_F(HomeTest, CreateGeneralSessionHasNoProjectAndAnEmptyJournal) {
  ASSERT_TRUE(save_sessions_index({meta("older", false, "2025-01-01T10:00:00Z")}).has_value());
  auto created = create_session_record(std::string(" system:general "), std::nullopt, false);
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_FALSE(created->projectId.has_value());
  EXPECT_EQ(created->title, "New chat");
  EXPECT_EQ(created->createdAt, created->updatedAt);
  EXPECT_EQ(created->id.size(), 36u);

  // The file is parsed directly, since load_sessions_index would sort the records and hide that
  // the new one was written in front of the older one.
  const Json file = Json::parse(read_file(home_.app_home() / "sessions_index.json"));
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[0]["id"], created->id);
  // These eleven keys are written even for a plain session, with null where an optional one such
  // as projectId is unset. The other optional fields leave no key behind, as the SessionMetaJson
  // test shows.
  EXPECT_EQ(keys_of(file[0]), (std::vector<std::string>{"id", "projectId", "title", "agentSessionId", "createdAt",
                                                         "updatedAt", "modelId", "archived", "pinned", "scheduled",
                                                         "worktreeBranch"}));
  EXPECT_TRUE(file[0]["projectId"].is_null());
  EXPECT_EQ(read_file(home_.app_home() / "sessions" / created->id / "messages.json"), "[]");
  EXPECT_TRUE(fs::is_directory(home_.app_home() / "workspaces" / "general"));
}

// Only the project id is trimmed; a given title keeps its blanks. A project id of nothing but
// blanks counts as none.
TEST_F(HomeTest, CreateKeepsGivenProjectTrimmedAndTitleAsGiven) {
  auto created = create_session_record(std::string("  p1 "), std::string("  My title "), true);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->projectId, "p1");
  EXPECT_EQ(created->title, "  My title ");
  EXPECT_TRUE(created->scheduled);
  auto blank = create_session_record(std::string("   "), std::nullopt, false);
  ASSERT_TRUE(blank.has_value());
  EXPECT_FALSE(blank->projectId.has_value());
}

// An optional field that is set is written even when its value is zero, false or empty, because
// unset has a different meaning. The plain flags are left out while false and the plugin list
// while empty, and reading the object back restores those defaults.
TEST(SessionMetaJson, OptionalKeysFollowTheirRules) {
  SessionMeta m = meta("a", false, "2025-01-01T00:00:00Z");
  m.maxAgentTurns = 0;
  m.noAskUser = false;
  m.effort = "";
  const Json j = m;
  EXPECT_EQ(j["maxAgentTurns"], 0);
  EXPECT_EQ(j["noAskUser"], false);
  EXPECT_EQ(j["effort"], "");
  EXPECT_FALSE(j.contains("isWorktreeSession"));
  EXPECT_FALSE(j.contains("pluginDirs"));
  EXPECT_FALSE(j.contains("forkAgentSession"));
  EXPECT_FALSE(j.contains("mode"));
  EXPECT_EQ(j.get<SessionMeta>(), m);

  m.isWorktreeSession = true;
  m.forkAgentSession = true;
  m.pluginDirs = {"/p"};
  m.worktreeBranch = "b";
  // No value in this record contains a space, so a space in the dump could only come from the
  // layout.
  const Json k = m;
  EXPECT_EQ(k["isWorktreeSession"], true);
  EXPECT_EQ(k["pluginDirs"], Json::array({"/p"}));
  EXPECT_EQ(k.get<SessionMeta>(), m);
  // The reply form is the compact dump of the same object.
  EXPECT_EQ(k.dump().find(' '), std::string::npos);
}

// B comes first because it is pinned, although it has the oldest update. C follows at 11:00, then
// E, which is half a second later than A and D. A and D are tied and keep the order they had in
// the file, which an unstable sort would not promise.
TEST_F(HomeTest, LoadSortsPinnedFirstThenLaterUpdateStably) {
  ASSERT_TRUE(save_sessions_index({meta("A", false, "2025-03-14T10:00:00Z"), meta("B", true, "2025-03-14T08:00:00Z"),
                                   meta("C", false, "2025-03-14T11:00:00Z"), meta("D", false, "2025-03-14T10:00:00Z"),
                                   meta("E", false, "2025-03-14T10:00:00.5Z")})
                  .has_value());
  EXPECT_EQ(ids(load_sessions_index()), (std::vector<std::string>{"B", "C", "E", "A", "D"}));
}

TEST_F(HomeTest, OffsetTimeLoadsAsUtcAndSavesWithZ) {
  // The record leaves out most keys and has one that is not known. The missing ones take their
  // defaults, the unknown one does not stop the load, and the next save drops it.
  write_file(home_.app_home() / "sessions_index.json",
             R"([{"id":"x","title":"t","createdAt":"2025-03-14T10:30:15+01:00","updatedAt":"2025-03-14T10:30:15+01:00","future":[1,{}]}])");
  auto idx = load_sessions_index();
  ASSERT_EQ(idx.size(), 1u);
  // 10:30:15 at an offset of +01:00 is 09:30:15 in UTC. The offset itself is not kept.
  EXPECT_EQ(format_rfc3339_utc(idx[0].updatedAt), "2025-03-14T09:30:15Z");
  ASSERT_TRUE(save_sessions_index(idx).has_value());
  const Json file = Json::parse(read_file(home_.app_home() / "sessions_index.json"));
  EXPECT_EQ(file[0]["updatedAt"], "2025-03-14T09:30:15Z");
  EXPECT_FALSE(file[0].contains("future"));
}

TEST_F(HomeTest, CorruptIndexIsQuarantinedAndLoadsEmpty) {
  // Each text is valid JSON apart from the repeated key, and each is refused for a different
  // reason: a required field missing, a key given twice, a time that does not parse, a negative
  // count, and an object where an array belongs. One bad record condemns the whole index, unlike a
  // journal, where a bad row is set aside alone.
  const char* bad[] = {
      R"([{"id":"x","createdAt":"2025-03-14T10:00:00Z","updatedAt":"2025-03-14T10:00:00Z"}])",  // no title
      R"([{"id":"x","id":"y","title":"t","createdAt":"2025-03-14T10:00:00Z","updatedAt":"2025-03-14T10:00:00Z"}])",
      R"([{"id":"x","title":"t","createdAt":"yesterday","updatedAt":"2025-03-14T10:00:00Z"}])",
      R"([{"id":"x","title":"t","createdAt":"2025-03-14T10:00:00Z","updatedAt":"2025-03-14T10:00:00Z","maxAgentTurns":-1}])",
      R"({"id":"x"})",
  };
  const fs::path p = home_.app_home() / "sessions_index.json";
  // Taking the notice clears it, so it is taken once before each load; otherwise a notice left
  // from an earlier text could pass for this one's.
  for (const char* text : bad) {
    (void)store_take_quarantine();
    write_file(p, text);
    EXPECT_TRUE(load_sessions_index().empty()) << text;
    EXPECT_FALSE(fs::exists(p)) << text;
    const Json notice = store_take_quarantine();
    ASSERT_TRUE(notice.is_string()) << text;
    // The notice is the path of the quarantined file, which must still hold the refused text
    // unchanged so that nothing is lost.
    EXPECT_EQ(read_file(notice.get<std::string>()), text);
    fs::remove(notice.get<std::string>());
  }
}

// A known id is replaced where it stands, and a new one goes to the front whatever its time. N has
// the oldest update, so a sorted load would show it last; the test reads the file itself to see
// the written order.
TEST_F(HomeTest, UpsertReplacesInPlaceOrPutsFirst) {
  ASSERT_TRUE(save_sessions_index({meta("A", false, "2025-03-14T12:00:00Z"), meta("B", false, "2025-03-14T11:00:00Z"),
                                   meta("C", false, "2025-03-14T10:00:00Z")})
                  .has_value());
  SessionMeta b = meta("B", false, "2025-03-14T11:00:00Z");
  b.title = "renamed";
  ASSERT_TRUE(upsert_session_meta(b).has_value());
  ASSERT_TRUE(upsert_session_meta(meta("N", false, "2025-03-14T09:00:00Z")).has_value());
  const Json file = Json::parse(read_file(home_.app_home() / "sessions_index.json"));
  std::vector<std::string> order;
  for (const auto& r : file) order.push_back(r["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"N", "A", "B", "C"}));
  EXPECT_EQ(file[2]["title"], "renamed");
}

// Each upsert reads the index, changes it and writes it back. If two of them overlapped, the later
// write would be based on a list without the other's record, and fewer than eight would remain.
TEST_F(HomeTest, ConcurrentUpsertsLoseNoRecord) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] { ASSERT_TRUE(upsert_session_meta(meta("s" + std::to_string(i), false,
                                                                    "2025-03-14T10:00:00Z")).has_value()); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(load_sessions_index().size(), 8u);
}

// Forks one source under different titles, then checks which settings a fork takes over. The
// source is pinned, archived and has a JSON schema so that the checks below can show that these
// three stay behind.
TEST_F(HomeTest, ForkTitlesSettingsAndAgentSession) {
  SessionMeta src = meta("src", true, "2025-03-14T10:00:00Z");
  src.projectId = "p";
  src.modelId = "m";
  src.effort = "low";
  src.jsonSchema = "{}";
  src.archived = true;
  src.maxAgentTurns = 5;
  src.noAskUser = true;
  src.pluginDirs = {"/plug"};
  src.agentSessionId = "  agent-1  ";
  ASSERT_TRUE(save_sessions_index({src}).has_value());

  // Without a usable title, the source's title gets the prefix "Fork of ", unless it already
  // starts with it in any letter case. A blank source title becomes "chat". A given title is
  // trimmed and wins, but a blank one counts as not given.
  struct Case {
    const char* source_title;
    std::optional<std::string> given;
    const char* want;
  } cases[] = {
      {"FORK of notes", std::nullopt, "FORK of notes"},
      {"Notes", std::nullopt, "Fork of Notes"},
      {"   ", std::nullopt, "Fork of chat"},
      {"Notes", std::string("  Plan B  "), "Plan B"},
      {"Notes", std::string("   "), "Fork of Notes"},
  };
  for (const auto& c : cases) {
    src.title = c.source_title;
    // The id stays "src", so this renames the one source record and adds no other.
    ASSERT_TRUE(upsert_session_meta(src).has_value());
    auto forked = fork_session_record("src", std::nullopt, c.given, false);
    ASSERT_TRUE(forked.has_value()) << forked.error();
    EXPECT_EQ(forked->title, c.want);
  }

  // The last argument asks for the agent session to be carried over. The id is then copied without
  // its surrounding blanks and forkAgentSession is set; with false, as in the call further down,
  // both stay unset.
  auto f = fork_session_record("src", std::nullopt, std::nullopt, true);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->projectId, "p");
  EXPECT_EQ(f->modelId, "m");
  EXPECT_EQ(f->effort, "low");
  EXPECT_EQ(f->maxAgentTurns, 5u);
  EXPECT_EQ(f->noAskUser, true);
  EXPECT_EQ(f->pluginDirs, std::vector<std::string>{"/plug"});
  EXPECT_FALSE(f->jsonSchema.has_value());
  EXPECT_FALSE(f->archived);
  EXPECT_FALSE(f->pinned);
  EXPECT_EQ(f->agentSessionId, "agent-1");
  EXPECT_TRUE(f->forkAgentSession);
  auto stored = load_sessions_index();
  // The forks made in the loop above are in the index as well, so the record is found by its id
  // and not by its position.
  auto it = std::find_if(stored.begin(), stored.end(), [&](const SessionMeta& m) { return m.id == f->id; });
  ASSERT_NE(it, stored.end());
  EXPECT_EQ(*it, *f);

  auto g = fork_session_record("src", std::nullopt, std::nullopt, false);
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(g->agentSessionId.has_value());
  EXPECT_FALSE(g->forkAgentSession);

  auto missing = fork_session_record("nope", std::nullopt, std::nullopt, false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "session not found: nope");
}

// Index 1 names the second user prompt, u1. The cut keeps that prompt and its answer and stops
// before u2, which leaves four rows.
TEST_F(HomeTest, ForkCutsJournalAndRenumbersRows) {
  ASSERT_TRUE(save_sessions_index({meta("src", false, "2025-03-14T10:00:00Z")}).has_value());
  ASSERT_TRUE(save_messages("src", {row("u0", "user"), row("a0", "assistant"), row("u1", "user"),
                                    row("a1", "assistant"), row("u2", "user")})
                  .has_value());
  auto f = fork_session_record("src", 1u, std::nullopt, false);
  ASSERT_TRUE(f.has_value()) << f.error();
  auto rows = load_messages(f->id);
  // Copied rows get new ids made of the first eight characters of the fork's id and the row's
  // position, counted from 0. Role and order are kept.
  const std::string p = "fork-" + f->id.substr(0, 8) + "-";
  EXPECT_EQ(ids(rows), (std::vector<std::string>{p + "0", p + "1", p + "2", p + "3"}));
  EXPECT_EQ(rows[2].role, "user");

  // The source has three user prompts, so 2 is the last valid index. The refused fork must leave
  // no record in the index, or a session without its messages would be listed.
  const auto before = load_sessions_index().size();
  auto bad = fork_session_record("src", 3u, std::nullopt, false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "user prompt index out of range: 3");
  EXPECT_EQ(load_sessions_index().size(), before);
}

// A session id becomes a directory name, so it must be exactly one path component. A bad id makes
// a load return no rows, while a save reports the error, since rows silently not written would be
// lost.
TEST_F(HomeTest, SessionDirAcceptsOnlyOnePlainComponent) {
  for (const char* bad : {"", ".", "..", "a/b", "../x", "/etc", "a\\b", "..\\x"}) {
    EXPECT_FALSE(session_dir(bad).has_value()) << bad;
    EXPECT_TRUE(load_messages(bad).empty()) << bad;
    auto saved = save_messages(bad, {row("r", "user")});
    ASSERT_FALSE(saved.has_value()) << bad;
    EXPECT_NE(saved.error().find("invalid session id"), std::string::npos);
  }
  // The length is passed because a plain literal would end at the NUL byte and give the valid id
  // "a".
  EXPECT_FALSE(session_dir(std::string("a\0b", 3)).has_value());
  // Taken as a path below the sessions directory, "../x" would have ended up here.
  EXPECT_FALSE(fs::exists(home_.app_home() / "x"));
  auto ok = session_dir("0b7f4c9e-1d2a-4c3b-9e8f-7a6b5c4d3e2f");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, home_.app_home() / "sessions" / "0b7f4c9e-1d2a-4c3b-9e8f-7a6b5c4d3e2f");
}

TEST_F(HomeTest, JournalFileFormRoundTrips) {
  ChatMessageStored a = row("1", "user");
  // Ten o'clock at +02:00 is written as 08:00Z. The rows still compare equal after loading,
  // because the field holds the instant and not the offset.
  a.createdAt = at("2024-05-01T10:00:00+02:00");
  ChatMessageStored b = row("2", "assistant");
  b.thought = "hm";
  b.isError = true;
  b.attachments = std::vector<MessageAttachmentStored>{{"/p/f.txt", "f.txt", false}, {"/p/d", "d", true}};
  b.marker = "tool_step";
  b.content = "quote \" back \\ ünïcode\n";
  ChatMessageStored c = row("3", "user");
  // An empty list is not the same as no list: this row writes "attachments": [], while row a,
  // where the field is unset, writes no such key.
  c.attachments = std::vector<MessageAttachmentStored>{};
  ASSERT_TRUE(save_messages("s", {a, b, c}).has_value());
  const std::string text = read_file(home_.app_home() / "sessions" / "s" / "messages.json");
  EXPECT_EQ(text.substr(0, 4), "[\n  ");
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\"createdAt\": \"2024-05-01T08:00:00Z\""), std::string::npos);
  EXPECT_NE(text.find("ünïcode"), std::string::npos);
  EXPECT_NE(text.find("\"attachments\": []"), std::string::npos);
  const Json j = Json::parse(text);
  EXPECT_EQ(keys_of(j[0]), (std::vector<std::string>{"id", "role", "content", "thought", "createdAt", "isError"}));
  // An unset thought is written as null, whereas an unset marker or attachment list is left out.
  EXPECT_TRUE(j[0]["thought"].is_null());
  EXPECT_EQ(keys_of(j[1]), (std::vector<std::string>{"id", "role", "content", "thought", "createdAt", "isError",
                                                     "attachments", "marker"}));
  EXPECT_EQ(load_messages("s"), (std::vector<ChatMessageStored>{a, b, c}));
  for (const auto& m : {a, b, c}) {
    // The conversion from an rvalue may empty the row it is given, so it gets a copy and m stays
    // whole for the comparison.
    ChatMessageStored given = m;
    EXPECT_EQ(Json(std::move(given)), Json(m));  // a row given up to its JSON gives the same JSON
  }
  ASSERT_TRUE(save_messages("s", {}).has_value());
  EXPECT_EQ(read_file(home_.app_home() / "sessions" / "s" / "messages.json"), "[]");
}

// For attachments and marker, null reads the same as a missing key. A missing thought is unset,
// and a missing isError or isDir is false. Saving then writes the normal form: isError appears,
// while the null attachments and the unknown key are gone.
TEST_F(HomeTest, JournalReadDefaultsAndDrops) {
  write_file(home_.app_home() / "sessions" / "s" / "messages.json",
             R"([{"id":"1","role":"user","content":"x","createdAt":"2025-01-01T00:00:00Z","attachments":null,"extra":1,
                  "marker":null},
                 {"id":"2","role":"user","content":"y","createdAt":"2025-01-01T00:00:00Z","attachments":[{"path":"/a","name":"a"}]}])");
  auto rows = load_messages("s");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].thought.has_value());
  EXPECT_FALSE(rows[0].isError);
  EXPECT_FALSE(rows[0].attachments.has_value());
  EXPECT_FALSE(rows[0].marker.has_value());
  EXPECT_FALSE((*rows[1].attachments)[0].isDir);
  ASSERT_TRUE(save_messages("s", rows).has_value());
  const Json j = Json::parse(read_file(home_.app_home() / "sessions" / "s" / "messages.json"));
  EXPECT_FALSE(j[0].contains("attachments"));
  EXPECT_FALSE(j[0].contains("extra"));
  EXPECT_EQ(j[0]["isError"], false);
}

TEST_F(HomeTest, JournalMissingBlankAndCorrupt) {
  const fs::path dir = home_.app_home() / "sessions" / "s";
  // Loading a journal that does not exist gives no rows and must not create the file.
  EXPECT_TRUE(load_messages("s").empty());
  EXPECT_FALSE(fs::exists(dir / "messages.json"));
  // A file of nothing but white space reads as an empty journal and stays in place. A file of zero
  // bytes does not: it is the first of the corrupt texts below.
  for (const char* ok : {"[]", "\n  \n\t"}) {
    write_file(dir / "messages.json", ok);
    EXPECT_TRUE(load_messages("s").empty());
    EXPECT_TRUE(fs::exists(dir / "messages.json")) << ok;
  }
  // Here the file as a whole cannot be trusted: it is empty, cut off, not an array, followed by a
  // second value, or not UTF-8. The sixth text also has a row without createdAt, but the extra
  // value after the array decides, so the file is quarantined and the row is not set aside.
  const std::string corrupt[] = {
      "",
      R"([{"id":"1","role":"user","content":"x","createdAt":"2025-01-01T00:00:00Z"},{"id":"2","ro)",
      "null",
      "{}",
      R"([] [])",
      R"([{"id":"1","role":"user","content":"x"}] [])",
      "[\"\xff\xfe\"]",
  };
  for (const auto& text : corrupt) {
    (void)store_take_quarantine();
    write_file(dir / "messages.json", text);
    EXPECT_TRUE(load_messages("s").empty()) << text;
    EXPECT_FALSE(fs::exists(dir / "messages.json")) << text;
    const Json notice = store_take_quarantine();
    ASSERT_TRUE(notice.is_string()) << text;
    const fs::path q = notice.get<std::string>();
    // The damaged file stays beside the journal under a new name, which leaves messages.json free
    // for the next save.
    EXPECT_EQ(q.parent_path(), dir);
    EXPECT_EQ(q.filename().string().rfind("messages.corrupt-", 0), 0u);
    EXPECT_EQ(read_file(q), text);
    fs::remove(q);
  }
  // With the last flushed version kept aside by an unflushed save, each of them (a row that does not read as
  // well as a file that does not parse) gives that version back in its place, the damaged one quarantined.
  const std::string flushed = R"([{"id":"1","role":"user","content":"kept","createdAt":"2025-01-01T00:00:00Z"}])";
  for (const auto& text : corrupt) {
    (void)store_take_quarantine();
    write_file(dir / "messages.json", text);
    write_file(dir / "messages.json.prev", flushed);
    const auto rows = load_messages("s");
    ASSERT_EQ(rows.size(), 1u) << text;
    EXPECT_EQ(rows[0].content, "kept") << text;
    EXPECT_EQ(read_file(dir / "messages.json"), flushed) << text;
    EXPECT_FALSE(fs::exists(dir / "messages.json.prev")) << text;
    const Json notice = store_take_quarantine();
    ASSERT_TRUE(notice.is_string()) << text;
    EXPECT_EQ(read_file(notice.get<std::string>()), text);
    fs::remove(notice.get<std::string>());
  }
}

// The files beside the journal whose names start with `prefix`.
std::vector<fs::path> files_from(const fs::path& dir, const std::string& prefix) {
  // Directory entries come in no fixed order, so callers check the count before they use the first
  // one. The directory must exist, as the iterator throws otherwise.
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
  return out;
}

// A journal that parses but holds a row the app cannot take, of each kind, last or between others: that row
// alone is set aside (kept as it stood in a file beside the journal) and every other row reads, now and at
// the next look, from a journal the strict reader (the build before's) takes; no quarantine. Also where an
// unflushed save kept a version aside.
TEST_F(HomeTest, ABadRowIsSetAsideAloneAndTheOtherRowsRead) {
  const fs::path dir = home_.app_home() / "sessions" / "s";
  const std::string good_a = R"({"id":"a","role":"user","content":"first","createdAt":"2025-01-01T00:00:00Z"})";
  const std::string good_c =
      R"({"id":"c","role":"assistant","content":"third","thought":"why","createdAt":"2025-01-01T00:00:02Z"})";
  // The bad row is kept as raw text, because one of the cases repeats a key and could not be built
  // from a Json object.
  struct Case {
    const char* name;
    std::string bad;
    bool last;
  };
  const Case cases[] = {
      {"no createdAt, last", R"({"id":"b","role":"assistant","content":"second"})", true},
      {"no createdAt, in the middle", R"({"id":"b","role":"assistant","content":"second"})", false},
      {"a key twice",
       R"({"id":"b","role":"assistant","content":"second","content":"again","createdAt":"2025-01-01T00:00:01Z"})",
       false},
      {"isError null",
       R"({"id":"b","role":"assistant","content":"second","createdAt":"2025-01-01T00:00:01Z","isError":null})", true},
  };
  for (const bool kept_aside : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (kept_aside ? ", a version kept aside" : ""));
      fs::remove_all(dir);
      fs::create_directories(dir);
      (void)store_take_quarantine();
      // Both layouts matter, since taking out a last row must also remove the comma before it, and
      // taking out a middle row must leave exactly one comma between its neighbours.
      const std::string text = c.last ? "[\n" + good_a + ",\n" + good_c + ",\n" + c.bad + "\n]"
                                      : "[" + good_a + "," + c.bad + "," + good_c + "]";
      write_file(dir / "messages.json", text);
      // The version kept aside is an empty array, so restoring it by mistake would show up as no
      // rows instead of a and c.
      if (kept_aside) write_file(dir / "messages.json.prev", "[]");
      // The first look meets the bad row; the second reads what the first left on disk. The single
      // set-aside file expected below shows that the second look found nothing more to remove.
      for (int look = 0; look < 2; ++look) {
        const auto rows = load_messages("s");
        EXPECT_EQ(ids(rows), (std::vector<std::string>{"a", "c"})) << "look " << look;
        // The expectation above does not end the test when it fails, so the size is checked before
        // the second row is used.
        if (rows.size() == 2) {
          EXPECT_EQ(rows[1].thought, std::optional<std::string>("why"));
        }
      }
      EXPECT_TRUE(store_take_quarantine().is_null());
      EXPECT_TRUE(files_from(dir, "messages.corrupt-").empty());
      const auto aside = files_from(dir, "messages.set-aside-");
      ASSERT_EQ(aside.size(), 1u);
      // The row is kept byte for byte inside an array of its own. For the repeated key this
      // matters: parsing and writing it again would keep only one of the two contents.
      EXPECT_EQ(read_file(aside[0]), "[\n" + c.bad + "\n]");
      std::vector<ChatMessageStored> strict;
      auto parsed = parse_json_strict(read_file(dir / "messages.json"));
      ASSERT_TRUE(parsed.has_value());
      // The function returns a value only when a record is refused, so none here means that all
      // rows were accepted.
      EXPECT_FALSE(records_of_array(*parsed, strict).has_value());
      EXPECT_EQ(ids(strict), (std::vector<std::string>{"a", "c"}));
    }
  }
  // An edit of such a journal keeps the other rows too.
  fs::remove_all(dir);
  fs::create_directories(dir);
  write_file(dir / "messages.json", "[" + good_a + "," + cases[0].bad + "]");
  // The edit is given only the row that reads, copies it under the id d and returns true to have
  // the result written. The bad row is not in the new journal but in its own file beside it.
  ASSERT_TRUE(update_messages("s", [](std::vector<ChatMessageStored>& rows) -> Result<bool> {
    rows.push_back(rows.front());
    rows.back().id = "d";
    return true;
  }));
  EXPECT_EQ(ids(load_messages("s")), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(files_from(dir, "messages.set-aside-").size(), 1u);
}

// A cut at index n keeps prompt n with its whole turn and ends before the next prompt. An
// interjection has the role user but does not count as a prompt, so the prompts here are U0 and
// U1: index 0 keeps the four rows before U1, and index 1 keeps all six.
TEST(JournalCut, InterjectionsBelongToTheTurnBeforeThem) {
  const std::vector<ChatMessageStored> rows = {row("U0", "user"), row("R1", "assistant"),
                                               row("I", "user", "interjection"), row("R2", "assistant"),
                                               row("U1", "user"), row("R3", "assistant")};
  struct Case {
    uint32_t index;
    std::vector<std::string> want;
  } cases[] = {
      {0, {"U0", "R1", "I", "R2"}},
      {1, {"U0", "R1", "I", "R2", "U1", "R3"}},
  };
  for (const auto& c : cases) {
    auto cut = messages_before_user_prompt(rows, c.index);
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(ids(*cut), c.want);
  }
  // There are three user rows but only two prompts, so 2 is already out of range. With no rows at
  // all, even 0 is.
  EXPECT_EQ(messages_before_user_prompt(rows, 2).error(), "user prompt index out of range: 2");
  EXPECT_EQ(messages_before_user_prompt({}, 0).error(), "user prompt index out of range: 0");
  // Only the marker "interjection" exempts a user row. B has another marker and counts as a
  // prompt, so the turn of A ends right before it.
  auto adjacent = messages_before_user_prompt({row("A", "user"), row("B", "user", "other")}, 0);
  EXPECT_EQ(ids(*adjacent), std::vector<std::string>{"A"});
}

}  // namespace
}  // namespace morvet
