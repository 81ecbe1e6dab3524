// The X evidence store, its list and counters, quote packs, and the search through the headless agent
// run of the fake CLI.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <regex>

#include "core/text_util.hpp"
#include "creative/evidence_search.hpp"
#include "creative/evidence_store.hpp"
#include "creative/headless_runner.hpp"
#include "creative/quote_pack.hpp"
#include "stores/settings.hpp"
#include "support/fake_agent.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace morvet::test;

// Rows go straight into the table by SQL and not through the store's own write path, so a test can
// choose any mix of columns, including NULLs and numbers the store might not write itself.
class Evidence : public HomeTest {
 protected:
  // A row with the given columns; absent values are NULL.
  void put(const std::string& id, const Json& cols) {
    // Each call opens its own connection and drops it at the end. A failed ASSERT here leaves only
    // this helper, not the calling test, which then runs on without the row.
    auto db = open_evidence_db();
    ASSERT_TRUE(db) << db.error();
    SQLite::Statement q(**db,
                        "INSERT INTO evidence (evidence_id, url, author, text, likes, query, session_tag, source, "
                        "verified, fetched_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)");
    q.bind(1, id);
    // Parameter 1 is the id, so the keys start at 2. The counter moves on for absent keys too,
    // which means the key list must stay in the column order of the INSERT: "url" is ?2 and
    // "fetched_at" is ?10.
    int i = 2;
    for (const char* k : {"url", "author", "text", "likes", "query", "session_tag", "source", "verified", "fetched_at"}) {
      auto it = cols.find(k);
      // The one-argument bind writes NULL. A value that is not a string is read as an integer, so
      // a JSON null or array in cols would throw; leave the key out to get NULL.
      if (it == cols.end()) q.bind(i);
      else if (it->is_string()) q.bind(i, it->get<std::string>());
      else q.bind(i, it->get<int64_t>());
      ++i;
    }
    q.exec();
  }
  void row(const std::string& id, const std::string& author = "h", int64_t fetched = 1000) {
    put(id, {{"author", author}, {"source", "x_search"}, {"verified", 0}, {"fetched_at", fetched}});
  }
  // Keeps the order and the repeats of the result, since the tests compare both. A failed read is
  // reported here and yields an empty list, so a test that expects an empty list still fails on an
  // error.
  std::vector<std::string> ids(const Result<std::vector<EvidenceRecord>>& r) {
    std::vector<std::string> out;
    EXPECT_TRUE(r) << r.error();
    if (r) {
      for (const auto& e : *r) out.push_back(e.evidenceId);
    }
    return out;
  }
  // Milliseconds since the epoch, the unit of the fetched_at column.
  static int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

TEST_F(Evidence, AFreshHomeCountsNothingAndKeepsTheStore) {
  auto stats = evidence_stats();
  ASSERT_TRUE(stats) << stats.error();
  // Comparing the dumped text pins the key names and their order as well as the values. The order
  // is not alphabetical, so to_json has to keep the order of insertion.
  EXPECT_EQ(to_json(*stats).dump(), R"({"total":0,"todayNew":0,"weekPacks":0})");
  EXPECT_TRUE(fs::is_regular_file(home_.app_home() / "x-evidence/evidence.db"));
  // Reading the counters must not create the packs folder, so a missing folder has to count as
  // zero packs and not as an error.
  EXPECT_FALSE(fs::exists(evidence_packs_dir()));
  EXPECT_TRUE(get_evidence_by_ids({}).value().empty());
}

TEST_F(Evidence, LookupTrimsSkipsAndRepeats) {
  row("a");
  row("b");
  // " a" is trimmed to "a", while the blank and the unknown id drop out without an error. The
  // result follows the request and not the table, so asking for "a" twice gives it twice: a, b, a.
  EXPECT_EQ(ids(get_evidence_by_ids({" a", "", "b", "missing", "a"})), (std::vector<std::string>{"a", "b", "a"}));
  // A non-zero verified such as 5 reads as true, and columns that are NULL leave no key in the
  // JSON at all.
  put("c", {{"verified", 5}, {"source", "x_search"}, {"fetched_at", 7}});
  EXPECT_EQ(to_json(get_evidence_by_ids({"c"}).value().at(0)).dump(),
            R"({"evidenceId":"c","source":"x_search","verified":true,"fetchedAtMs":7})");
}

TEST_F(Evidence, AMistypedRowFailsTheWholeRead) {
  // A store made by another writer, without the NOT NULL constraints: the schema leaves it as it is.
  fs::create_directories(evidence_dir());
  {
    SQLite::Database db((evidence_dir() / "evidence.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE evidence (evidence_id TEXT PRIMARY KEY, status_id TEXT, url TEXT, author TEXT, text TEXT, "
            "created_at TEXT, likes INTEGER, query TEXT, session_tag TEXT, source TEXT, verified INTEGER, "
            "fetched_at INTEGER)");
  }
  row("a");
  // No source is given, so that column is NULL where the reader needs text. Row "a" is sound, yet
  // the read fails as a whole instead of returning "a" alone, and the error names the column at
  // fault.
  put("bad", {{"verified", 0}, {"fetched_at", 1}});
  auto got = get_evidence_by_ids({"a", "bad"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("x-evidence get: ")) << got.error();
  EXPECT_NE(got.error().find("source"), std::string::npos) << got.error();
  // The list meets the same bad row but reports it under its own prefix, so a message tells which
  // operation failed.
  auto listed = list_evidence({});
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().starts_with("x-evidence list: ")) << listed.error();
}

TEST_F(Evidence, ListFiltersAndLimits) {
  // The times decide the expected order, newest first: at (6), h2 (5), other (4), h1 (3), q (1).
  row("h1", "h", 3);
  row("h2", "h", 5);
  row("other", "H", 4);
  row("at", "@h", 6);
  put("q", {{"query", "Rust Async"}, {"session_tag", "t1"}, {"source", "x_search"}, {"verified", 0}, {"fetched_at", 1}});
  // The filter is trimmed and loses its leading @ signs, so all three spellings mean "h". The
  // stored author is compared as it stands: "H" differs by case and the stored "@h" keeps its
  // sign, so neither matches.
  for (const char* author : {"h", " h ", "@@h"}) {
    EXPECT_EQ(ids(list_evidence({std::nullopt, std::nullopt, std::string(author), std::nullopt})),
              (std::vector<std::string>{"h2", "h1"}))
        << author;
  }
  // "@" is empty once stripped, yet it still filters and matches no row here. Treating it as no
  // filter would return all five rows.
  EXPECT_TRUE(ids(list_evidence({std::nullopt, std::nullopt, std::string("@"), std::nullopt})).empty());
  // The query filter finds part of the stored query and ignores case: "rust a" lies within "Rust
  // Async".
  EXPECT_EQ(ids(list_evidence({std::nullopt, std::string("rust a"), std::nullopt, std::nullopt})),
            (std::vector<std::string>{"q"}));
  // A blank session tag means no filter, unlike the bare "@" for an author. With the limit of 2
  // this leaves the two newest rows.
  EXPECT_EQ(ids(list_evidence({std::string("  "), std::nullopt, std::nullopt, 2u})), (std::vector<std::string>{"at", "h2"}));
  EXPECT_EQ(ids(list_evidence({std::string("t1"), std::nullopt, std::nullopt, 0u})), (std::vector<std::string>{"q"}));
  // A limit of 0 is raised to 1: five rows match here and one comes back. It means neither "none"
  // nor "no limit".
  EXPECT_EQ(ids(list_evidence({std::nullopt, std::nullopt, std::nullopt, 0u})).size(), 1u);
}

TEST_F(Evidence, FilterDecodingIsStrict) {
  // Unknown keys are ignored and a null counts as absent, so only the limit is taken from this
  // object.
  EXPECT_EQ(decode_evidence_filter(Json{{"limit", 7}, {"other", true}, {"author", nullptr}}).value().limit, 7u);
  // A limit must be a JSON integer that fits 32 unsigned bits. 5.0 fails for being a float
  // although its value is whole, and 4294967296 is one more than the largest value that fits.
  for (const Json& bad : {Json{{"limit", 5.0}}, Json{{"limit", -1}}, Json{{"limit", 4294967296}}, Json{{"limit", "3"}},
                          Json{{"author", 3}}}) {
    EXPECT_FALSE(decode_evidence_filter(bad)) << bad.dump();
  }
}

TEST_F(Evidence, StatsCountTodaysRowsAndThisWeeksPacks) {
  row("today", "h", now_ms());
  // Three days back is before the start of today at any hour the test may run, so this row adds to
  // the total only.
  row("old", "h", now_ms() - 3 * 86400000LL);
  const fs::path packs = evidence_packs_dir();
  // Writes the file first and sets its times afterwards, because writing would bring the
  // modification time back to now. The age is in seconds, unlike the row times.
  auto touch = [&](const fs::path& p, int64_t age_s) {
    write_file(p, "x");
    const time_t t = std::time(nullptr) - age_s;
    struct utimbuf u{t, t};
    ::utime(p.c_str(), &u);
  };
  fs::create_directories(packs);
  touch(packs / "pack-new.md", 3600);
  touch(packs / "notes.md", 60);
  // Eight days is one day more than a week.
  touch(packs / "pack-old.md", 8 * 86400);
  touch(packs / "upper.MD", 60);
  touch(packs / ".md", 60);
  // A folder with a pack-like name and a fresh time. Six entries now stand here and three are
  // counted, so being in the folder is not enough.
  fs::create_directories(packs / "folder.md");
  auto stats = evidence_stats();
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->total, 2);
  EXPECT_EQ(stats->todayNew, 1);
  EXPECT_EQ(stats->weekPacks, 3);
}

TEST_F(Evidence, DayStartAtADaylightSavingMidnight) {
  {
    ScopedEnv tz("TZ", "America/Sao_Paulo");
    // The C library takes up a changed TZ when tzset runs; without the call the conversions could
    // still use the previous zone.
    tzset();
    // 2018-11-04: the clocks went from 00:00 to 01:00, so that day had no local midnight.
    const int64_t noon_gap_day = 1541343600000;  // 2018-11-04T15:00:00Z
    // With no midnight to find, the day start falls back to exactly 24 hours before the time that
    // was asked about.
    EXPECT_EQ(local_day_start_ms(noon_gap_day), noon_gap_day - 86400000);
    const int64_t noon_next_day = noon_gap_day + 86400000;
    // On the next day midnight exists again, and the result is that midnight: 13 hours before the
    // time passed in, not 24.
    EXPECT_EQ(local_day_start_ms(noon_next_day), 1541383200000);  // 2018-11-05T00:00-02:00
  }
  // The scoped TZ value ended with the block above. This call makes the C library notice, so later
  // tests in the process do not go on in the São Paulo zone.
  tzset();
}

TEST_F(Evidence, QuotePackLinesAndFiles) {
  put("ev-bare", {{"source", "x_search"}, {"verified", 0}, {"fetched_at", 1}});
  // A verified row gets the plain link label. Its 500 characters of text are cut to 160 in the
  // line expected below.
  put("ev-v", {{"url", "https://x.com/a/status/123456789"}, {"author", "a"}, {"text", std::string(500, 'z')},
               {"source", "x_search"}, {"verified", 1}, {"fetched_at", 1}});
  // A link that is not a web address is left out and the line reads as if there were none.
  // Markdown signs in the author and the text are escaped, and the line break becomes a space so
  // that the entry stays on one line.
  put("ev-odd", {{"url", "javascript:alert(1)"}, {"author", "*me*"}, {"text", "see [x](http://e) <b>\nline"},
                 {"source", "x_search"}, {"verified", 0}, {"fetched_at", 1}});
  // The space and the parentheses must be percent-encoded, because a bare ")" could end the
  // Markdown link early. This row is unverified, so its label says so.
  put("ev-paren", {{"url", "https://e.com/a (b)"}, {"source", "x_search"}, {"verified", 0}, {"fetched_at", 1}});
  // A blank title counts as no title and gives the default heading checked below. The entries are
  // numbered in the order of the ids.
  auto pack = build_quote_pack({"ev-bare", "ev-v", "ev-odd", "ev-paren"}, std::string("  "));
  ASSERT_TRUE(pack) << pack.error();
  const auto lines = std::vector<std::string>{
      "1. @unknown (无链接·unverified) — 「」 `ev-bare`",
      "2. @a ([链接](https://x.com/a/status/123456789)) — 「" + std::string(160, 'z') + "」 `ev-v`",
      "3. @\\*me\\* (无链接·unverified) — 「see \\[x\\](http://e) \\<b\\> line」 `ev-odd`",
      "4. @unknown ([链接·未验证](https://e.com/a%20%28b%29)) — 「」 `ev-paren`",
  };
  std::string body;
  for (const auto& l : lines) body += l + "\n";
  EXPECT_TRUE(pack->markdown.starts_with("## X 证据包 · ")) << pack->markdown;
  // The match runs to the very end of the text, so nothing may follow the last entry, and a blank
  // line must separate it from the heading.
  EXPECT_TRUE(pack->markdown.ends_with("\n\n" + body)) << pack->markdown;
  EXPECT_EQ(pack->count, 4u);
  EXPECT_EQ(read_file(pack->path), pack->markdown);
  // The digits are a date and a time to the second. The optional number at the end leaves room for
  // a further pack within that second.
  EXPECT_TRUE(std::regex_match(fs::path(pack->path).filename().string(), std::regex(R"(pack-\d{8}-\d{6}(-\d+)?\.md)")));

  // A second pack in the same second gets its own file.
  auto again = build_quote_pack({"ev-v"}, std::string(" Mine "));
  ASSERT_TRUE(again);
  EXPECT_NE(again->path, pack->path);
  // The first file is read again to show that the second pack did not overwrite it.
  EXPECT_EQ(read_file(pack->path), pack->markdown);
  EXPECT_TRUE(again->markdown.starts_with("## Mine · "));
  // Unknown and blank ids are skipped as in a lookup. When no row is left the pack is refused with
  // an error.
  auto none = build_quote_pack({"nope", " "}, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no evidence found for given ids");
}

TEST(EvidenceAnswer, FirstBalancedObjectOnly) {
  // Braces within a string do not count, and an escaped quote does not end the string. The object
  // closes at its own last brace, so the unfinished "{x" after it does no harm.
  EXPECT_EQ(extract_json_object("Here: {\"a\": \"}{\\\"\", \"b\": {\"c\": 1}} trailing {x").value().dump(),
            R"({"a":"}{\"","b":{"c":1}})");
  // The outer brace is never closed. The balanced {"a":1} within it must not be taken instead, or
  // a cut-off answer would pass for a complete one.
  EXPECT_FALSE(extract_json_object("{\"items\": [ {\"a\":1} {\"items\": []}"));
  EXPECT_FALSE(extract_json_object("no braces"));
  EXPECT_FALSE(extract_json_object("{not json}"));
}

TEST(EvidenceAnswer, ItemsBecomeRecords) {
  // Six items give three records. The fourth repeats the status id of the first, the fifth is not
  // an object, and the last has only blank text. In the third, the numeric url is dropped and
  // postUrl is not tried in its place, which leaves the text alone.
  const Json items = Json::parse(R"([
    {"url": " https://X.com/u/status/12345678?s=1 ", "username": "@@name ", "likes": 12.0, "createdAt": ""},
    {"postUrl": "https://x.com/u/status/1234567", "author": "", "likes": -3},
    {"url": 5, "postUrl": "https://x.com/ignored", "text": "only text"},
    {"url": "https://x.com/u/status/12345678", "text": "same post"},
    "not an object",
    {"text": "   "}
  ])");
  auto r = evidence_records_from_items(items, "q", std::string("tag"), 42, 25);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].statusId, "12345678");
  // A link with an 8-digit status id is verified, whatever the case of the host. The 7-digit id in
  // the second item is too short, so that record keeps its link but stays unverified.
  EXPECT_TRUE(r[0].verified);
  EXPECT_EQ(r[0].url, "https://X.com/u/status/12345678?s=1");
  EXPECT_EQ(r[0].author, "name");
  // 12.0 is a float and is dropped, while the integer -3 in the next record is kept without a
  // range check.
  EXPECT_FALSE(r[0].likes);
  EXPECT_EQ(r[0].createdAt, "");
  // The id is derived from the status id if there is one, else from the link, else from the text.
  // Two links to one post therefore share an id, which is how the fourth item was found to be a
  // repeat.
  EXPECT_EQ(r[0].evidenceId, evidence_id_for(std::string("12345678"), std::nullopt, std::nullopt));
  EXPECT_TRUE(std::regex_match(r[0].evidenceId, std::regex("ev-[0-9a-f]{12}")));
  EXPECT_FALSE(r[1].verified);
  EXPECT_EQ(r[1].evidenceId, evidence_id_for(std::nullopt, std::string("https://x.com/u/status/1234567"), std::nullopt));
  EXPECT_EQ(r[1].likes, -3);
  EXPECT_FALSE(r[1].author);
  EXPECT_EQ(r[2].evidenceId, evidence_id_for(std::nullopt, std::nullopt, std::string("only text")));
  EXPECT_EQ(r[2].sessionTag, "tag");
  EXPECT_EQ(r[2].fetchedAtMs, 42);
  EXPECT_EQ(evidence_records_from_items(items, "q", std::nullopt, 1, 1).size(), 1u);
}

// The search and the runner through the fake agent CLI, a real child process.
class EvidenceSearch : public HomeTest {
 protected:
  // The sign-in file that the readiness check looks for; without it a search would stop before
  // starting the CLI.
  EvidenceSearch() { write_file(home_.home() / ".morvet/auth.json", R"({"key":"k"})"); }
  // The pattern covers both forms of the prompt argument, "-p" with the prompt after it and
  // "-p=..." in one piece.
  std::unique_ptr<FakeAgent> cli(const Json& answer) {
    return install_fake_cli({{"version", "zivo 0.3.0"}, {"cli", {{"-p*", answer}}}});
  }
  // The run's own start record (the CLI lookup starts it too, for its probes).
  static Json run_record(const FakeAgent& f) {
    const std::string text = read_file(f.record_path());
    for (const auto line : text_lines(text)) {
      Json r = Json::parse(line, nullptr, false);
      // Parsing without exceptions gives a discarded value for a line that is not JSON, and such
      // lines are skipped.
      if (r.is_discarded()) continue;
      if (r.contains("argv") && !r["argv"].empty() && std::string(r["argv"][0]).starts_with("-p")) return r;
    }
    // Null means that no prompt run was started, which the blank query test relies on.
    return nullptr;
  }
  static std::vector<std::string> argv(const FakeAgent& f) {
    std::vector<std::string> out;
    // Call this only after a run: a null record has no "argv" to look up.
    const Json record = run_record(f);
    for (const auto& a : record["argv"]) out.push_back(a.get<std::string>());
    return out;
  }
};

TEST_F(EvidenceSearch, StoresNewPostsAndRefreshesKnownOnes) {
  const Json answer = {{"items", Json::array({Json{{"url", "https://x.com/a/status/99999999"}, {"likes", 3}},
                                              Json{{"text", "no link"}}})}};
  // The JSON sits inside ordinary prose, so the search must cut it out before parsing.
  auto fake = cli({{"stdout", "Sure! " + answer.dump() + " done"}});
  // The limit of 0 becomes 1, both in the prompt sent to the agent and in the cut made afterwards.
  // The answer holds two posts and only the first is stored.
  auto r = search_x_evidence("  rust  ", 0, std::string("tag"));
  ASSERT_TRUE(r.ok) << to_json(r).dump();
  EXPECT_EQ(r.query, "rust");
  EXPECT_EQ(r.evidence.size(), 1u) << "limit 0 keeps one post";
  EXPECT_EQ(r.newCount, 1u);
  EXPECT_EQ(r.unverifiedCount, 0u);

  const auto args = argv(*fake);
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[0], "-p");
  EXPECT_NE(args[1].find("User query (raw): rust\n"), std::string::npos);
  EXPECT_NE(args[1].find("Collect up to 1 distinct"), std::string::npos);
  // The full list is compared, so any added, dropped or reordered flag fails here. That includes
  // the read-only sandbox and the short list of tools the agent may use.
  EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.end()),
            (std::vector<std::string>{"--always-approve", "--max-turns", "14", "--effort", "low", "--sandbox", "read-only",
                                      "--tools", "x_keyword_search,x_semantic_search,x_user_search,x_thread_fetch",
                                      "--json-schema", kEvidenceSearchSchema, "--output-format", "json"}));
  const std::string cwd = run_record(*fake)["cwd"];
  EXPECT_NE(cwd, fs::current_path().string());
  EXPECT_FALSE(fs::exists(cwd)) << "the scratch folder is removed after the run";
  // The child must not inherit the variable that points to the app's home.
  EXPECT_FALSE(run_record(*fake)["env"].contains("MORVET_HOME"));

  // The same answer with room for both posts: the link is already stored and only refreshed, so
  // the text post is the one new row. It has no link and counts as unverified.
  auto again = search_x_evidence("rust", 5, std::nullopt);
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.newCount, 1u) << "only the text post is new";
  EXPECT_EQ(again.unverifiedCount, 1u);
  auto third = search_x_evidence("rust", 5, std::nullopt);
  EXPECT_EQ(third.newCount, 0u);
  EXPECT_EQ(evidence_stats()->total, 2);
  // The later searches had no tag, and refreshing the row must not wipe the one it got from the
  // first search.
  EXPECT_EQ(get_evidence_by_ids({r.evidence[0].evidenceId}).value().at(0).sessionTag, "tag");
}

TEST_F(EvidenceSearch, FailuresOfTheRunAndTheAnswer) {
  struct Case {
    Json answer;
    // A null code marks a case that should succeed. An absent message means that the result must
    // carry none.
    const char* code;
    std::optional<std::string> message;
  };
  // Output is judged before the exit code: "{}" with exit 1 is reported as an unreadable answer,
  // while exit 2 without output is a plain failure. The last two cases succeed because the items
  // may also sit in "structuredOutput" or as JSON inside the "text" string.
  const Case cases[] = {
      {{{"stdout", "\n\n\n"}}, "empty", std::nullopt},
      {{{"exit", 2}}, "search_failed", std::nullopt},
      {{{"stdout", R"({"items": [ {"url": "a"} {"items": []})"}}, "search_failed", "could not parse evidence JSON"},
      {{{"stdout", "{}"}, {"exit", 1}}, "search_failed", "could not parse evidence JSON"},
      {{{"stdout", R"({"items": [{"text": "  "}]})"}}, "empty", "no posts found"},
      {{{"stdout", R"({"result": 1, "structuredOutput": {"items": [{"url": "https://e.com"}]}})"}}, nullptr, std::nullopt},
      {{{"stdout", R"({"text": "x {\"items\": [{\"url\": \"https://e.com/2\"}]}"})"}}, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    auto fake = cli(c.answer);
    auto r = search_x_evidence("q", std::nullopt, std::nullopt);
    if (c.code == nullptr) {
      EXPECT_TRUE(r.ok) << c.answer.dump() << to_json(r).dump();
      continue;
    }
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errorCode, c.code) << c.answer.dump();
    EXPECT_EQ(r.message, c.message) << c.answer.dump();
    EXPECT_EQ(r.query, "q");
    EXPECT_TRUE(r.evidence.empty());
  }
}

TEST_F(EvidenceSearch, ABlankQueryStartsNothing) {
  auto fake = cli({{"stdout", "{}"}});
  auto r = search_x_evidence("   ", 3, std::nullopt);
  EXPECT_EQ(to_json(r).dump(),
            R"({"ok":false,"errorCode":"empty","message":"empty query","query":"","evidence":[],"newCount":0,"unverifiedCount":0})");
  // The blank query is turned down before any child process gets the prompt.
  EXPECT_TRUE(run_record(*fake).is_null());
}

TEST_F(EvidenceSearch, ReadinessNeedsTheCliAndASignIn) {
  // The sign-in file already exists here, so the missing CLI is the only reason left.
  EXPECT_EQ(resolve_headless_cli().error(), "cli_missing");
  auto fake = cli({{"stdout", "{}"}});
  fs::remove(home_.home() / ".morvet/auth.json");
  EXPECT_EQ(resolve_headless_cli().error(), "auth_required");
  // An API key in the secrets file can replace the sign-in. Its value is not trimmed for this
  // check: a single space is enough.
  write_file(home_.app_home() / "secrets.json", R"({"officialApiKey": " "})");
  EXPECT_TRUE(resolve_headless_cli());
}

TEST_F(EvidenceSearch, RunnerWaitFlagsAndDeadline) {
  ASSERT_TRUE(update_settings([](AppSettings& s) {
    s.backgroundWaitPolicy = "no-wait";
    return Status{};
  }));
  // The fake never finishes by itself, so only kill_after can end the run.
  auto fake = install_fake_cli({{"version", "zivo 0.3.0"}, {"cli", {{"-p*", {{"hang", true}}}}}});
  HeadlessRun run;
  run.cli_path = fake_agent_path().string();
  run.prompt = "-starts with a dash";
  run.json_schema = "{}";
  run.max_turns = 12;
  run.kill_after = std::chrono::milliseconds(1500);  // room for the fake to record its arguments
  auto out = run_headless_agent(run);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "search_failed");
  const auto args = argv(*fake);
  // A prompt that starts with a dash is joined to its flag, since as a separate argument it could
  // be read as another option.
  EXPECT_EQ(args[0], "-p=-starts with a dash");
  EXPECT_EQ(args.back(), "--no-wait-for-background");
  // The setting adds its flag after the usual arguments, so "--output-format" and its value move
  // up to third and second from the end.
  EXPECT_EQ(args[args.size() - 3], "--output-format");

  // A program that cannot be started has an error of its own, distinct from the code for a run
  // that was killed.
  run.cli_path = (home_.root() / "no-such-cli").string();
  EXPECT_TRUE(run_headless_agent(run).error().starts_with("cli spawn: "));
}

}  // namespace
}  // namespace morvet
