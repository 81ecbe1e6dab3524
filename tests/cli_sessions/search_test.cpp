// Searching agent CLI sessions: the CLI run (a fake CLI script), its two answer layouts, the merge with
// the listing, and the local filter the search falls back to.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cerrno>

#include "agent_env/cli_run.hpp"
#include "cli_sessions/search.hpp"
#include "cli_sessions/cli_store_fixture.hpp"
#include "core/text_util.hpp"

namespace morvet {
namespace {

using namespace morvet::test;
using namespace std::chrono_literals;

// Logs its arguments (one a line, "---" after each run) and answers from the environment (a JSON run
// adds FAKE_FLOOD blanks to its answer).
constexpr const char* kFakeCli = R"(#!/bin/sh
{ for a in "$@"; do printf '%s\n' "$a"; done; printf 'home=%s\n---\n' "$MORVET_HOME"; } >> "$FAKE_SEARCH_LOG"
if [ -n "$FAKE_SLEEP" ]; then echo $$ > "$FAKE_SEARCH_LOG.pid"; exec sleep "$FAKE_SLEEP"; fi
json=0
for a in "$@"; do [ "$a" = "--json" ] && json=1; done
if [ $json = 1 ]; then
  printf '%s' "$FAKE_JSON_OUT"; [ -z "$FAKE_FLOOD" ] || /usr/bin/head -c "$FAKE_FLOOD" /dev/zero | /usr/bin/tr '\0' ' '
  printf '%s' "$FAKE_JSON_ERR" >&2; exit ${FAKE_JSON_EXIT:-0}
fi
printf '%s' "$FAKE_TEXT_OUT"; printf '%s' "$FAKE_TEXT_ERR" >&2; exit ${FAKE_TEXT_EXIT:-0}
)";

// Runs searches against a shell script that stands in for the CLI. A test sets FAKE_ variables to
// choose the script's output, exit code or delay, calls search, and reads from the log which runs
// took place. ScopedEnv objects therefore have to exist before the search and live until it ends.
class SearchTest : public CliStoreTest {
 protected:
  SearchTest()
      : cli_(home_.add_program("morvet", kFakeCli)),
        log_path_(home_.root() / "search.log"),
        log_env_("FAKE_SEARCH_LOG", log_path_.string()) {}

  // The argument lists of the runs so far (without the home line).
  std::vector<std::vector<std::string>> runs() {
    // Reads the script's log: argument lines gather in cur until "---" closes the run. A query in
    // these tests must therefore hold no newline, must not be "---" and must not start with
    // "home=".
    std::vector<std::vector<std::string>> out;
    // The script creates the log on its first run, so a missing file means that nothing was
    // started.
    if (!fs::exists(log_path_)) return out;
    std::vector<std::string> cur;
    const std::string text = read_file(log_path_);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      // Relies on the log ending in a newline, which the script's printf writes after each item.
      std::string line = text.substr(pos, nl - pos);
      pos = nl + 1;
      if (line == "---") {
        out.push_back(cur);
        cur.clear();
      } else if (line.rfind("home=", 0) == 0) {
        // Kept as a side result, so home_seen_ is filled in only after runs has been called.
        home_seen_ = line.substr(5);
      } else {
        cur.push_back(line);
      }
    }
    return out;
  }
  // The short run limit exists for the test of a hanging CLI; other tests leave it at the default.
  Result<std::vector<CliSessionSearchHit>> search(const std::string& q, std::optional<uint32_t> limit = std::nullopt,
                                                  std::chrono::milliseconds run_limit = kCliSearchRunLimit) {
    return search_cli_sessions(q, limit, kMode, cli_.string(), run_limit);
  }

  fs::path cli_;
  fs::path log_path_;
  // Must stay declared after log_path_: members are initialised in declaration order, and this one
  // is built from that path.
  ScopedEnv log_env_;
  std::string home_seen_;
};

// The query is trimmed first. What is left is empty, so the answer is an empty list without a
// process or the local filter.
TEST_F(SearchTest, BlankQueryRunsNothing) {
  auto hits = search("   ");
  ASSERT_TRUE(hits.has_value());
  EXPECT_TRUE(hits->empty());
  EXPECT_TRUE(runs().empty());
}

// The limit defaults to 40 and is held between 1 and 100, so 0 becomes 1 and 500 becomes 100. The
// query loses its outer blanks but keeps the two inside.
TEST_F(SearchTest, LimitAndArguments) {
  ScopedEnv out("FAKE_JSON_OUT", R"({"sessions":[]})");
  const std::pair<std::optional<uint32_t>, const char*> cases[] = {
      {std::nullopt, "40"}, {0u, "1"}, {500u, "100"}, {7u, "7"}};
  for (const auto& [limit, want] : cases) {
    // The script appends to its log; without the removal the next round would see two runs.
    fs::remove(log_path_);
    ASSERT_TRUE(search(" fix  build ", limit).has_value());
    auto r = runs();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], (std::vector<std::string>{"sessions", "search", "-n", want, "--json", "--", "fix  build"}));
  }
  EXPECT_EQ(home_seen_, path_text(agent_home()));
}

// The query carries shell syntax that would create the marker file if a shell ever read it. It has
// to arrive unchanged as the last argument.
TEST_F(SearchTest, QueryIsOneArgumentNeverAShellCommand) {
  ScopedEnv out("FAKE_JSON_OUT", "[]");
  const fs::path marker = home_.root() / "pwned";
  const std::string query = "x; touch " + marker.string() + " $(touch " + marker.string() + ") `id`";
  ASSERT_TRUE(search(query).has_value());
  auto r = runs();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[0].back(), query);
  fs::remove(log_path_);
  // A query that looks like an option comes after "--", which ends the options, so the CLI takes
  // it as text.
  ASSERT_TRUE(search("--help").has_value());
  r = runs();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[0], (std::vector<std::string>{"sessions", "search", "-n", "40", "--json", "--", "--help"}));
  EXPECT_FALSE(fs::exists(marker));
}

// The answer has "results" that is not a list, so "hits" is used. Of its six items the numeric id,
// the blank id and the bare string are dropped, which leaves three.
TEST_F(SearchTest, JsonMatchesAreCompletedFromTheListing) {
  add_cli_session("/work/app", "listed-1", summary("Listed title", "2025-05-05", std::string("/work/app")), {user("p")});
  add_linked_session(std::string("listed-1"));
  ScopedEnv out("FAKE_JSON_OUT",
                R"j({"results":5,"hits":[
                  {"session_id":"listed-1","summary":"CLI title","status":"(here)","first_prompt":"cli prompt"},
                  {"id":"unknown-123456789","updatedAt":"yesterday"},
                  {"id":"listed-1"},
                  {"id":7},{"id":"  "},"string"]})j");
  auto hits = search("title");
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 3u);
  const auto& a = (*hits)[0];
  EXPECT_EQ(a.source, "cli");
  // What the CLI says wins over the listing: its title and prompt are kept, while the date, folder
  // and link state it left out come from the listing.
  EXPECT_EQ(a.entry.title, "CLI title");
  EXPECT_EQ(a.entry.updatedAt, "2025-05-05");
  EXPECT_EQ(a.entry.cwd, std::optional<std::string>("/work/app"));
  EXPECT_TRUE(a.entry.alreadyLinked);
  EXPECT_EQ(a.entry.firstPrompt, std::optional<std::string>("cli prompt"));
  EXPECT_EQ(a.status, std::optional<std::string>("(here)"));

  const auto& b = (*hits)[1];
  // An id that is not in the listing still gives a hit, titled with its first eight characters. An
  // unknown cwd is written as null, but a missing first prompt or status is left out.
  EXPECT_EQ(Json(b).dump(),
            R"({"agentSessionId":"unknown-123456789","title":"CLI unknown-","cwd":null,"updatedAt":"yesterday","dir":"","numMessages":0,"alreadyLinked":false,"sourceHome":")" +
                path_text(agent_home()) + R"(","source":"cli"})");
  // The same id again gives a second row.
  EXPECT_EQ((*hits)[2].entry.agentSessionId, "listed-1");
  // The title made from the id stands, even though the listing has "Listed title" for this
  // session.
  EXPECT_EQ((*hits)[2].entry.title, "CLI listed-1");
}

// An empty list is a proper answer, so the CLI is not run again without --json. The local filter
// still gets a try, and no warning is due because nothing failed.
TEST_F(SearchTest, EmptyCliAnswerFallsBackWithoutWarning) {
  add_cli_session("/a", "s1", summary("Build fixes", "u"), {user("p")});
  ScopedEnv out("FAKE_JSON_OUT", R"({"sessions":[]})");
  LogCapture logs;
  auto hits = search("BUILD");
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].source, "local");
  EXPECT_EQ((*hits)[0].status, std::optional<std::string>("local"));
  EXPECT_FALSE(logs.contains("falling back"));
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(SearchTest, RejectedJsonOptionRunsAgainAndReadsText) {
  // The capitals show that the error text is recognised whatever its letter case.
  ScopedEnv err("FAKE_JSON_ERR", "error: Unexpected Argument '--json' found");
  ScopedEnv code("FAKE_JSON_EXIT", "2");
  ScopedEnv text("FAKE_TEXT_OUT",
                 "0123abcd-0000-4000-8000-00000000abcd (in this folder) 2 hours ago\n"
                 "  The title\n"
                 "  the prompt\n"
                 "total: 1\n"
                 "99999999-0000-4000-8000-000000000000\n");
  auto hits = search("q");
  ASSERT_TRUE(hits.has_value());
  auto r = runs();
  ASSERT_EQ(r.size(), 2u);
  // The second run is the same command without --json.
  EXPECT_EQ(r[1], (std::vector<std::string>{"sessions", "search", "-n", "40", "--", "q"}));
  // The "total:" line ends the reading, so the id after it is not a second hit.
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].entry.title, "The title");
  EXPECT_EQ((*hits)[0].entry.firstPrompt, std::optional<std::string>("the prompt"));
  EXPECT_EQ((*hits)[0].status, std::optional<std::string>("in this folder"));
  EXPECT_EQ((*hits)[0].entry.updatedAt, "2 hours ago");
}

// An answer 100 MB past the cap is read as it was kept: its text gives the hits it holds, with no
// failure and no second run; the cut is logged.
TEST_F(SearchTest, AnswerPastTheCapGivesTheHitsItHolds) {
  // The answer is in the text layout although --json was accepted. It is not JSON, so the same
  // output is read as text instead of running the CLI again.
  ScopedEnv out("FAKE_JSON_OUT", "0123abcd-0000-4000-8000-00000000abcd (here) now\n  The title\n  the prompt\n");
  // The blanks come after the answer, so what is cut off is padding and the hit lies within the
  // kept part.
  ScopedEnv flood("FAKE_FLOOD", "100000000");
  LogCapture logs;
  auto hits = search("q");
  ASSERT_TRUE(hits.has_value()) << hits.error();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].source, "cli");
  EXPECT_EQ((*hits)[0].entry.title, "The title");
  EXPECT_EQ((*hits)[0].entry.firstPrompt, std::optional<std::string>("the prompt"));
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_FALSE(logs.contains("falling back"));
  EXPECT_TRUE(logs.contains("morvet sessions search wrote more than 4194304 bytes on its standard output"));
}

TEST_F(SearchTest, FailedRunWarnsWithExcerptAndFallsBack) {
  add_cli_session("/a", "s1", summary("needle here", "u"), {user("p")});
  ScopedEnv err("FAKE_JSON_ERR", std::string(300, 'e'));
  ScopedEnv code("FAKE_JSON_EXIT", "1");
  LogCapture logs;
  auto hits = search("needle");
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].source, "local");
  EXPECT_TRUE(logs.contains("morvet sessions search failed; falling back to local filter"));
  // 300 characters of error output are cut to 240 and an ellipsis, the three bytes E2 80 A6 in
  // UTF-8.
  EXPECT_TRUE(logs.contains("morvet sessions search failed: " + std::string(240, 'e') + "\xE2\x80\xA6"));
  // The error text does not reject an option, so a run without --json is not tried.
  EXPECT_EQ(runs().size(), 1u);
}

// Success with no output is not a JSON answer, unlike an empty list, so the search tries again
// without --json. That run is silent too, and the local filter takes over without a warning.
TEST_F(SearchTest, SilentSuccessTriesWithoutJsonThenLocal) {
  add_cli_session("/a", "s1", summary("needle", "u"), {user("p")});
  LogCapture logs;
  auto hits = search("needle");
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(runs().size(), 2u);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].source, "local");
  EXPECT_FALSE(logs.contains("falling back"));
}

TEST_F(SearchTest, HungCliIsKilledAtTheLimit) {
  add_cli_session("/a", "s1", summary("needle", "u"), {user("p")});
  ScopedEnv sleep_env("FAKE_SLEEP", "30");
  LogCapture logs;
  const auto start = std::chrono::steady_clock::now();
  auto hits = search("needle", std::nullopt, 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(hits.has_value());
  // The margin lies far above the 300 ms limit to allow for a slow machine, and well below the 30
  // seconds the script would sleep.
  EXPECT_LT(took, 10s);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].source, "local");
  EXPECT_TRUE(logs.contains("morvet sessions search timed out after"));
  // The script writes its own process id and then replaces itself with sleep through exec, so the
  // id names the sleeping process.
  const int pid = std::stoi(read_file(log_path_.string() + ".pid"));
  // Signal 0 delivers nothing and just asks whether the process exists. An ended child that nobody
  // has waited for would still be found, so ESRCH shows that it was reaped as well.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(SearchTest, NoUsableCliMeansLocalOnly) {
  add_cli_session("/a", "s1", summary("needle", "u"), {user("p")});
  // No path, a path that does not exist, and a directory: each leaves nothing to run, and the
  // search answers from the local filter without an error.
  for (const std::optional<std::string>& path :
       {std::optional<std::string>(), std::optional<std::string>((home_.root() / "missing").string()),
        std::optional<std::string>(home_.root().string())}) {
    auto hits = search_cli_sessions("needle", std::nullopt, kMode, path);
    ASSERT_TRUE(hits.has_value());
    EXPECT_EQ(hits->size(), 1u);
  }
  EXPECT_TRUE(runs().empty());
}

class LocalFilterTest : public CliStoreTest {};

// The dates run downwards so that the order of hits is known. In "id-prompt" the first line has
// role "user" but type "assistant" and is not a prompt, the blank one is passed over, and the
// third supplies the text between its tags.
TEST_F(LocalFilterTest, MatchesTitleIdCwdAndPrompt) {
  const std::string long_prompt(600, 'p');
  add_cli_session("/srv/Proj", "id-title", summary("Fix Build", "2025-01-05"), {user("x")});
  add_cli_session("/srv/x", "id-cwd", summary("t", "2025-01-04", std::string("/home/MATCHDIR")), {user("x")});
  add_cli_session("/srv/x", "id-prompt", summary("t", "2025-01-03"),
                  {R"({"type":"assistant","role":"user","content":"matchword in assistant"})",
                   user("  "), user("pre <user_query>the MatchWord prompt</user_query> post")});
  add_cli_session("/srv/x", "id-long", summary("t", "2025-01-02"), {user(long_prompt)});
  add_cli_session("/srv/x", "ÉTÉ-id", summary("Été", "2025-01-01"), {user("x")});

  struct Case {
    const char* query;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"fix build", {"id-title"}},
      {"ID-CWD", {"id-cwd"}},
      {"matchdir", {"id-cwd"}},
      {"matchword", {"id-prompt"}},
      {"in assistant", {}},
      {"été", {}},  // non-ASCII letters only in the same case
      {"Été", {"ÉTÉ-id"}},
  };
  for (const auto& c : cases) {
    auto hits = filter_cli_sessions_locally(c.query, 40, kMode);
    ASSERT_TRUE(hits.has_value());
    std::vector<std::string> ids;
    for (const auto& h : *hits) ids.push_back(h.entry.agentSessionId);
    EXPECT_EQ(ids, c.ids) << c.query;
  }
  auto prompt = filter_cli_sessions_locally("matchword", 40, kMode);
  EXPECT_EQ(prompt->at(0).entry.firstPrompt, std::optional<std::string>("the MatchWord prompt"));
  auto long_hit = filter_cli_sessions_locally("id-long", 40, kMode);
  // The prompt of 600 characters is cut to 500 in the hit.
  EXPECT_EQ(long_hit->at(0).entry.firstPrompt, std::optional<std::string>(std::string(500, 'p')));

  // "id-" occurs in four ids; with a limit of 1 the newest of them is kept.
  auto one = filter_cli_sessions_locally("id-", 1, kMode);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->at(0).entry.agentSessionId, "id-title");
}

TEST(SearchParse, Json) {
  struct Case {
    const char* text;
    // An empty list and no value differ: the first is an answer without hits, the second sends the
    // search on to the text layout.
    std::optional<std::vector<std::string>> ids;  // nothing: not JSON
  };
  // "42" and an object without a list or an id are valid JSON but not a search answer. A single
  // object with an id counts as one hit. agentSessionId goes before id, and ids are trimmed.
  const Case cases[] = {
      {"", std::nullopt},
      {"plain", std::nullopt},
      {"[1] trailing", std::nullopt},
      {"42", std::nullopt},
      {R"({"sessions":[]})", std::vector<std::string>{}},
      {R"({"results":{},"hits":[{"id":"a"}]})", std::vector<std::string>{"a"}},
      {R"({"id":"solo-123456"})", std::vector<std::string>{"solo-123456"}},
      {R"({"name":"x"})", std::nullopt},
      {R"([{"agentSessionId":"  p  ","id":"q"},{"sessionId":"r"}])", std::vector<std::string>{"p", "r"}},
  };
  for (const auto& c : cases) {
    auto got = parse_search_hits_json(c.text);
    ASSERT_EQ(got.has_value(), c.ids.has_value()) << c.text;
    // Both sides are empty here, as the check above has just shown they agree; there is no list to
    // compare.
    if (!got) continue;
    std::vector<std::string> ids;
    for (const auto& m : *got) ids.push_back(m.id);
    EXPECT_EQ(ids, *c.ids) << c.text;
  }
  // The number in updatedAt is passed over and the text in "updated" is used, trimmed. With no
  // text under either key the time stays empty, as the next call shows.
  auto solo = parse_search_hits_json(R"({"id":"solo-123456","updatedAt":3,"updated":" later "})");
  EXPECT_EQ(solo->at(0).title, "CLI solo-123");
  EXPECT_EQ(solo->at(0).updated, std::optional<std::string>("later"));
  auto numeric = parse_search_hits_json(R"({"id":"n","updatedAt":3})");
  EXPECT_FALSE(numeric->at(0).updated.has_value());
}

TEST(SearchParse, Text) {
  const std::string id1 = "0123abcd-0000-4000-8000-00000000abcd";
  const std::string id2 = "ffffffff-ffff-ffff-ffff-ffffffffffff";
  {
    // Before the title an unindented line is ignored; after it, such a line still becomes the
    // prompt. The second header has no closing bracket, so the rest of that line is taken as the
    // time and there is no status. The warning line is not used as its title.
    auto m = parse_search_hits_text(id1 + "\r\nunindented ignored\r\n\tTitle\r\nafter first joins\r\n" + id2 +
                                    " (open no close\nwarning: skip me\n");
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].title, "Title");
    EXPECT_EQ(m[0].firstPrompt, std::optional<std::string>("after first joins"));
    EXPECT_FALSE(m[0].status.has_value());
    EXPECT_EQ(m[1].title, "CLI ffffffff");
    EXPECT_FALSE(m[1].firstPrompt.has_value());
    EXPECT_EQ(m[1].updated, std::optional<std::string>("(open no close"));
    EXPECT_FALSE(m[1].status.has_value());
  }
  {
    // An indented header-shaped line is content; a non-ASCII byte inside the first 36 never makes a header.
    auto m = parse_search_hits_text(id1 + " ()\n  " + id2 + "\n0123abcd-0000-4000-8000-00000000abc\xC3\xA9\n");
    // The first header's empty brackets give neither a status nor a time.
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].title, id2);
    EXPECT_FALSE(m[0].status.has_value());
    EXPECT_FALSE(m[0].updated.has_value());
  }
  EXPECT_TRUE(parse_search_hits_text("  \n").empty());
  // "Total:" ends the reading in any letter case, so the valid id after it gives no hit.
  EXPECT_TRUE(parse_search_hits_text("Total: 0\n" + id1).empty());
}

TEST(SearchParse, OptionErrorsAndExcerpt) {
  EXPECT_TRUE(is_cli_flag_unsupported("error: UNRECOGNIZED OPTION --json", ""));
  EXPECT_TRUE(is_cli_flag_unsupported("Unknown flag: --json", ""));
  EXPECT_TRUE(is_cli_option_rejected("error: invalid option -- 'n'", ""));
  EXPECT_FALSE(is_cli_flag_unsupported("network down", ""));
  EXPECT_EQ(error_output_excerpt("  short  "), "short");
  // Exactly 240 characters pass whole; a longer text is cut and gets the ellipsis.
  EXPECT_EQ(error_output_excerpt(std::string(240, 'x')), std::string(240, 'x'));
}

// The order of the keys is compared too, so Json has to keep insertion order. firstPrompt was not
// set and is left out, while cwd is written even when empty.
TEST(SearchParse, HitJsonAddsStatusAndSource) {
  CliSessionSearchHit h;
  h.entry.agentSessionId = "a";
  h.source = "local";
  h.status = "local";
  const Json j = h;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"agentSessionId", "title", "cwd", "updatedAt", "dir", "numMessages",
                                            "alreadyLinked", "sourceHome", "status", "source"}));
}

}  // namespace
}  // namespace morvet
