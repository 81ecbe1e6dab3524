// The agent CLI session store: listing, summaries, folder names, content readers and lookups.
#include <fmt/format.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cli_sessions/store.hpp"
#include "core/form_decode.hpp"
#include "cli_sessions/cli_store_fixture.hpp"
#include "core/text_util.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

// Builds session folders on disk through the fixture and checks what the store reads back from
// them. Listing, lookup by id and latest-for-cwd are run over the same tree, so a rule seen in one
// (time order, link marking) is checked again in another. Link state comes from the app's session
// index, which tests fill with add_linked_session before they list or look up. The text helpers
// are tested on plain strings and need no disk fixture.
class StoreTest : public CliStoreTest {};

// Returns a pointer into the caller's vector, so it is valid just as long as that vector is
// unchanged. An unknown id gives nullptr.
const CliSessionEntry* by_id(const std::vector<CliSessionEntry>& v, const std::string& id) {
  for (const auto& e : v)
    if (e.agentSessionId == id) return &e;
  return nullptr;
}

TEST_F(StoreTest, NoSessionsRootListsNothingAndFindsNothing) {
  // A missing root is an ordinary empty result, not an error. The latest lookup makes the same
  // distinction with an optional inside the result: the outer value means the call worked, the
  // inner one that a session was found.
  auto listed = list_cli_sessions(kMode);
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
  EXPECT_FALSE(find_cli_session_dir("abc", std::nullopt, kMode).has_value());
  auto latest = find_latest_cli_session_for_cwd("/work/app", kMode);
  ASSERT_TRUE(latest.has_value());
  EXPECT_FALSE(latest->has_value());
}

TEST_F(StoreTest, ListingAdmitsOnlySessionFoldersWithAFile) {
  const fs::path only = add_cli_session("/home/dev/app", "only-history-0001", "", {user("hi")});
  // 2024-06-01T12:00:00Z: older than the recorded 2025 time, so it no longer sorts first.
  const struct timespec times[2] = {{1717243200, 0}, {1717243200, 0}};
  // With no summary, the entry's time is taken from the history file, so the file's modification
  // time must be pinned for the exact updatedAt check below.
  ASSERT_EQ(::utimensat(AT_FDCWD, (only / "chat_history.jsonl").c_str(), times, 0), 0);
  add_cli_session("/home/dev/app", "with-summary", summary("Fix build", "2025-01-01T00:00:00Z"));
  // An empty folder: with neither a summary nor a history file it is not a session.
  add_cli_session("/home/dev/app", "no-files", "");
  // Its summary is valid, so the leading dot alone keeps this folder out of the list.
  add_cli_session("/home/dev/app", ".hidden", summary("x", "2025-01-01T00:00:00Z"));
  // Loose files are placed at both levels, beside the session folders and beside the cwd folders,
  // and neither may turn into an entry.
  write_file(sessions_root() / percent_encode_component("/home/dev/app") / "plain-file", "x");
  write_file(sessions_root() / "stray.json", "{}");

  auto listed = list_cli_sessions(kMode);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  const CliSessionEntry* h = by_id(*listed, "only-history-0001");
  ASSERT_NE(h, nullptr);
  // The fallback title is "CLI " plus the first eight characters of the id: "only-history-0001"
  // gives "only-his".
  EXPECT_EQ(h->title, "CLI only-his");
  // The history holds one message, yet the count stays 0: it comes from the summary and is not
  // worked out from the history.
  EXPECT_EQ(h->numMessages, 0u);
  // No summary records a cwd here, so it is recovered by decoding the percent-encoded parent
  // folder name.
  EXPECT_EQ(h->cwd, std::optional<std::string>("/home/dev/app"));
  EXPECT_EQ(h->updatedAt, "2024-06-01T12:00:00+00:00");
  EXPECT_EQ(listed->front().agentSessionId, "with-summary");
  EXPECT_EQ(h->sourceHome, path_text(agent_home()));
  EXPECT_EQ(h->dir, path_text(sessions_root() / percent_encode_component("/home/dev/app") / "only-history-0001"));
}

TEST_F(StoreTest, SummaryFieldsAndFallbacks) {
  struct Case {
    const char* summary;
    const char* title;
    const char* updated;  // nullptr: the listing time
    std::optional<std::string> cwd;
    uint32_t messages;
  };
  // A blank title falls through to session_summary, then to the id. Time prefers last_active_at,
  // then updated_at, then created_at, and an empty updated_at still counts as present.
  // num_chat_messages beats num_messages, so 12 and 7 give 7. A negative count, duplicate key,
  // wrong type or trailing text discards the whole summary, which is why title "x" is lost in
  // those rows, while null merely counts as absent. The array form is read by position.
  const Case cases[] = {
      {R"({"generated_title":"   ","session_summary":"words"})", "CLI abcdefgh", nullptr, "/srv", 0},
      {R"({"session_summary":"words","created_at":"c"})", "words", "c", "/srv", 0},
      {R"({"generated_title":" T ","last_active_at":"2024","updated_at":"2025"})", " T ", "2024", "/srv", 0},
      {R"({"updated_at":"","created_at":"c"})", "CLI abcdefgh", "", "/srv", 0},
      {R"({"num_messages":12,"num_chat_messages":7})", "CLI abcdefgh", nullptr, "/srv", 7},
      {R"({"num_messages":12})", "CLI abcdefgh", nullptr, "/srv", 12},
      {R"({"num_messages":-1,"generated_title":"x"})", "CLI abcdefgh", nullptr, "/srv", 0},
      {R"({"generated_title":"x","generated_title":"y"})", "CLI abcdefgh", nullptr, "/srv", 0},
      {R"({"generated_title":5})", "CLI abcdefgh", nullptr, "/srv", 0},
      {R"({"generated_title":"x"} trailing)", "CLI abcdefgh", nullptr, "/srv", 0},
      {R"({"info":{"cwd":""},"generated_title":null,"session_summary":"s"})", "s", nullptr, "/srv", 0},
      {R"({"info":{"id":"i","cwd":"/real"},"generated_title":"x"})", "x", nullptr, "/real", 0},
      {R"([{"cwd":"/arr"},null,"from array",null,"u"])", "from array", "u", "/arr", 0},
  };
  for (const auto& c : cases) {
    // Every case reuses the same folder and id, so the previous summary has to go before the next
    // is written.
    fs::remove_all(sessions_root());
    add_cli_session("/srv", "abcdefghij", c.summary);
    auto listed = list_cli_sessions(kMode);
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u) << c.summary;
    const CliSessionEntry& e = listed->front();
    EXPECT_EQ(e.title, c.title) << c.summary;
    // The fallback time differs from run to run, so those rows check just the UTC offset suffix.
    if (c.updated) EXPECT_EQ(e.updatedAt, c.updated) << c.summary;
    else EXPECT_TRUE(ends_with(e.updatedAt, "+00:00")) << c.summary;
    EXPECT_EQ(e.cwd, c.cwd) << c.summary;
    EXPECT_EQ(e.numMessages, c.messages) << c.summary;
  }
}

TEST_F(StoreTest, ListingMarksLinkedSessionsWithTheLaterIndexEntry) {
  add_cli_session("/a", "s1", summary("one", "2025-01-02"));
  add_cli_session("/a", "s2", summary("two", "2025-01-03"));
  const std::string first = add_linked_session(std::string("s1"));
  const std::string second = add_linked_session(std::string("s1"));
  // The expected link is worked out from the index itself, so the test does not assume that index
  // order equals creation order.
  const auto index = load_sessions_index();
  auto listed = list_cli_sessions(kMode);
  ASSERT_TRUE(listed.has_value());
  const CliSessionEntry* e1 = by_id(*listed, "s1");
  ASSERT_NE(e1, nullptr);
  EXPECT_TRUE(e1->alreadyLinked);
  // The later of the two in index order wins.
  std::string later;
  // There is no break on purpose: each match overwrites the one before, leaving the last in index
  // order.
  for (const auto& m : index)
    if (m.agentSessionId == std::optional<std::string>("s1")) later = m.id;
  EXPECT_EQ(e1->appSessionId, std::optional<std::string>(later));
  const CliSessionEntry* e2 = by_id(*listed, "s2");
  EXPECT_FALSE(e2->alreadyLinked);
  EXPECT_FALSE(e2->appSessionId.has_value());
  (void)first;
  (void)second;
}

TEST_F(StoreTest, ListingKeepsTheNewest200InDescendingOrder) {
  for (int i = 0; i < 250; ++i) {
    // Seconds roll over into minutes to keep each stamp valid: i = 249 gives 00:04:09, and each
    // session is one second newer than the one before.
    add_cli_session("/many", fmt::format("s{:03}", i), summary("t", fmt::format("2025-01-01T00:{:02}:{:02}Z", i / 60, i % 60)));
  }
  auto listed = list_cli_sessions(kMode);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 200u);
  EXPECT_EQ(listed->front().agentSessionId, "s249");
  // Of 250 sessions the 50 oldest, s000 to s049, are cut. The limit must therefore apply after
  // sorting, not while folders are being read.
  EXPECT_EQ(listed->back().agentSessionId, "s050");
  // Comparing as text works here because all stamps share one fixed-width UTC form.
  for (size_t i = 1; i < listed->size(); ++i) EXPECT_GE((*listed)[i - 1].updatedAt, (*listed)[i].updatedAt);
}

TEST_F(StoreTest, TimesCompareParsedNotAsText) {
  // As text "2025-01-01T10:00:00+02:00" > "2025-01-01T09:00:00Z", yet it is the earlier instant.
  add_cli_session("/t", "offset", summary("a", "2025-01-01T10:00:00+02:00"));
  // 10:00 at +02:00 is 08:00 UTC, one hour before this 09:00 session.
  add_cli_session("/t", "utc", summary("b", "2025-01-01T09:00:00Z"));
  // An unparsable time sorts last, although as text "zzz" would come first in descending order.
  add_cli_session("/t", "junk", summary("c", "zzz"));
  auto listed = list_cli_sessions(kMode);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].agentSessionId, "utc");
  EXPECT_EQ((*listed)[1].agentSessionId, "offset");
  EXPECT_EQ((*listed)[2].agentSessionId, "junk");
  auto latest = find_latest_cli_session_for_cwd("/t", kMode);
  ASSERT_TRUE(latest.has_value() && latest->has_value());
  EXPECT_EQ((*latest)->agentSessionId, "utc");
}

TEST_F(StoreTest, EntryJsonKeysAndOmissions) {
  CliSessionEntry e;
  e.agentSessionId = "a";
  e.title = "t";
  e.updatedAt = "u";
  e.dir = "/d";
  e.sourceHome = "/h";
  // The dump is compared as text, so key order is part of the contract. An unset cwd is written as
  // null, while unset appSessionId and firstPrompt leave their keys out.
  EXPECT_EQ(Json(e).dump(),
            R"({"agentSessionId":"a","title":"t","cwd":null,"updatedAt":"u","dir":"/d","numMessages":0,"alreadyLinked":false,"sourceHome":"/h"})");
  e.cwd = "/c";
  e.appSessionId = "x";
  e.alreadyLinked = true;
  e.firstPrompt = "p";
  EXPECT_EQ(Json(e).dump(),
            R"({"agentSessionId":"a","title":"t","cwd":"/c","updatedAt":"u","dir":"/d","numMessages":0,"alreadyLinked":true,"appSessionId":"x","sourceHome":"/h","firstPrompt":"p"})");
}

TEST(CliStoreText, DecodeCwdDirName) {
  // Malformed escapes such as "%zz" or a cut-off "%2" stay as they are. An escape that decodes to
  // invalid UTF-8 becomes U+FFFD, whereas a raw invalid byte in the name yields an empty string.
  const std::pair<const char*, const char*> cases[] = {
      {"%2Fhome%2Fdev%2Fapp", "/home/dev/app"}, {"50%25", "50%"}, {"50%zz", "50%zz"},
      {"%2f", "/"},                              {"a%2", "a%2"},   {"%C3%A9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},                   {"\xFF", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(decode_cwd_dir_name(in), want) << in;
}

TEST(CliStoreText, CwdMatches) {
  EXPECT_TRUE(cwd_matches("/Work/App/", "/work/app"));
  EXPECT_TRUE(cwd_matches("C:\\Work\\App", "c:/work/app/"));
  // Trailing slashes are ignored, but the root must still match itself, unlike two empty paths,
  // which do not match.
  EXPECT_TRUE(cwd_matches("/", "/"));
  EXPECT_FALSE(cwd_matches("", ""));
  EXPECT_FALSE(cwd_matches("/work/app", "/work/ap"));
}

TEST(CliStoreText, ContentToText) {
  // Parts without text are skipped before joining, so the image leaves no blank line between "a"
  // and "b".
  EXPECT_EQ(content_to_text(Json::parse(R"([{"type":"text","text":"a"},{"type":"image"},"b"])")), "a\nb");
  EXPECT_EQ(content_to_text(Json::parse(R"({"text":5})")), "");
  EXPECT_EQ(content_to_text(Json::parse(R"({"text":"t"})")), "t");
  EXPECT_EQ(content_to_text(Json::parse(R"("s")")), "s");
  EXPECT_EQ(content_to_text(Json::parse("[]")), "");
  EXPECT_EQ(content_to_text(Json::parse("3")), "");
}

TEST(CliStoreText, StripUserQuery) {
  EXPECT_EQ(strip_user_query("before <user_query>  hi  </user_query> after"), std::optional<std::string>("hi"));
  EXPECT_EQ(strip_user_query("<user_query> </user_query>"), std::nullopt);
  // Both tags are present but in the wrong order, so there is no enclosed text to return.
  EXPECT_EQ(strip_user_query("</user_query><user_query>text"), std::nullopt);
  EXPECT_EQ(strip_user_query("plain"), std::nullopt);
}

TEST_F(StoreTest, FindSessionDirRefusesIdsThatNameOtherFolders) {
  add_cli_session("/a", "real", summary("t", "u"));
  // Gives ids such as "../x" a real folder to land on, so a refusal cannot be mistaken for a
  // missing path.
  fs::create_directories(sessions_root() / "x" / "y");
  for (const char* id : {"", ".", "..", "../x", "a/b", "a\\b", "x/../real"}) {
    EXPECT_FALSE(find_cli_session_dir(id, std::string("/a"), kMode).has_value()) << id;
    EXPECT_FALSE(find_cli_session_dir(id, std::nullopt, kMode).has_value()) << id;
  }
  // The explicit length keeps the embedded NUL. Without it the string would end at "re" and test
  // just an unknown id.
  EXPECT_FALSE(find_cli_session_dir(std::string("re\0al", 5), std::nullopt, kMode).has_value());
}

TEST_F(StoreTest, DeleteLogsTheAgentAndTheRemovedFolder) {
  const fs::path dir = add_cli_session("/a", "gone", summary("t", "u"));
  LogCapture logs;
  // The padded id still finds "gone", so it is trimmed for the lookup, while the log line keeps it
  // as passed, hence the two spaces before "dir=".
  ASSERT_TRUE(delete_cli_session(" gone ", std::nullopt, kMode).has_value());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(logs.contains("deleted on-disk CLI session under MORVET_HOME agent= gone  dir=" +
                            path_text(fs::canonical(sessions_root()) / percent_encode_component("/a") / "gone")));
}

TEST_F(StoreTest, FindSessionDirPrefersTheCwdFolderThenScans) {
  const fs::path other = add_cli_session("/other", "s1", summary("t", "u"));
  // The given cwd has no folder, so the hint fails and the search goes on through the other cwd
  // folders.
  EXPECT_EQ(find_cli_session_dir("s1", std::string("/missing"), kMode), std::optional<fs::path>(other));
  const fs::path mine = add_cli_session("/mine", "s1", summary("t", "u"));
  // Two folders now hold "s1", and the cwd hint decides between them.
  EXPECT_EQ(find_cli_session_dir("s1", std::string("/mine"), kMode), std::optional<fs::path>(mine));
}

TEST_F(StoreTest, FindLatestForCwd) {
  // Blank folder gives nothing.
  add_cli_session("/work/app", "old", summary("old", "2025-01-01"));
  add_cli_session("/work/app", "new", summary("new", "2025-02-01"));
  // Newer than both sessions in /work/app, so it would win if the search were not limited by cwd.
  add_cli_session("/work/other", "newest-elsewhere", summary("x", "2026-01-01"));
  auto blank = find_latest_cli_session_for_cwd("   ", kMode);
  ASSERT_TRUE(blank.has_value());
  EXPECT_FALSE(blank->has_value());

  auto found = find_latest_cli_session_for_cwd(" /work/app ", kMode);
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->agentSessionId, "new");

  // Another letter case or backslashes reach the same folder through the scan.
  for (const char* cwd : {"/WORK/APP/", "\\work\\app"}) {
    auto scanned = find_latest_cli_session_for_cwd(cwd, kMode);
    ASSERT_TRUE(scanned.has_value() && scanned->has_value()) << cwd;
    EXPECT_EQ((*scanned)->agentSessionId, "new") << cwd;
  }

  // A session whose recorded cwd matches, kept in a folder of another name.
  add_cli_session("/elsewhere", "moved", summary("m", "2025-03-01", std::string("/work/app2")));
  auto by_cwd = find_latest_cli_session_for_cwd("/work/app2", kMode);
  ASSERT_TRUE(by_cwd.has_value() && by_cwd->has_value());
  EXPECT_EQ((*by_cwd)->agentSessionId, "moved");

  auto none = find_latest_cli_session_for_cwd("/nothing/here", kMode);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(StoreTest, FindLatestReportsLinkAndKeepsFirstOnTies) {
  add_cli_session("/tie", "a", summary("a", "2025-01-01"));
  add_cli_session("/tie", "b", summary("b", "2025-01-01"));
  auto listed = list_cli_sessions(kMode);
  ASSERT_TRUE(listed.has_value());
  // Equal times leave directory order in charge, which the file system decides, so the expected
  // winner is read from the listing instead of being fixed.
  const std::string first_listed = listed->front().agentSessionId;  // directory order, stable sort
  auto found = find_latest_cli_session_for_cwd("/tie", kMode);
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->agentSessionId, first_listed);
  // Linking after the first lookup shows that the next call picks up the index change.
  const std::string app = add_linked_session(first_listed);
  found = find_latest_cli_session_for_cwd("/tie", kMode);
  EXPECT_TRUE((*found)->alreadyLinked);
  EXPECT_EQ((*found)->appSessionId, std::optional<std::string>(app));
}

}  // namespace
}  // namespace morvet
