// The project codebase search: snippets, the walker's rules, ripgrep and its fallback, merging and order.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "agent_config/memory_text.hpp"
#include "files/codebase_search.hpp"
#include "stores/path_scope.hpp"
#include "support/fifo_swap.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::write_file;

// Small project trees are searched through search_project_codebase, and the hits, the engine used
// and the soft failures are compared. The fixture registers the project with the path scope before
// any search runs. Which engine answers depends on a program called rg in the temporary home's bin
// folder: with a working one ripgrep is used, otherwise the built-in walker. Snippet building is
// checked on its own first, since the expected texts of the walker rest on it.
const std::string kEll = "\xE2\x80\xA6";

// A snippet keeps up to 48 characters before the match and 64 after it, with an ellipsis on a side
// only where text was cut. For a match at 200 it starts at 152, so 48 of the 200 letters remain.
// Runs of white space, line breaks included, become one blank.
TEST(MatchSnippet, ShapeAroundTheMatch) {
  const std::string a200(200, 'a'), b100(100, 'b');
  struct Case {
    std::string text;
    size_t at;
    size_t qchars;
    std::string want;
  } cases[] = {
      {"hello world", 6, 5, "hello world"},
      {a200 + "NEEDLE" + b100, 200, 6, kEll + std::string(48, 'a') + "NEEDLE" + std::string(64, 'b') + kEll},
      {a200 + "NEEDLE", 200, 6, kEll + std::string(48, 'a') + "NEEDLE"},
      {"first line\n  second\tNEEDLE  tail", 21, 6, "first line second NEEDLE tail"},
      // An index inside a character is moved back to its start; the end moves forward to a boundary.
      {"x \xC3\xA4\xC3\xA4 y", 3, 1, "x \xC3\xA4\xC3\xA4 y"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_match_snippet(c.text, c.at, c.qchars), c.want) << c.text;
  // Blank runs collapse even when they came from the 48 characters before.
  EXPECT_EQ(build_match_snippet(std::string(60, ' ') + "q", 60, 1), kEll + " q");
}

class CodebaseSearch : public test::HomeTest {
 protected:
  CodebaseSearch() {
    project_ = home_.root() / "work" / "proj";
    fs::create_directories(project_);
    refresh_path_scope_roots();
    learn_scope_of(project_, ScopeLesson{ScopeEntry::Folder, ScopeVouch::User, {}});
    // Hits from ripgrep are compared with the canonical root, which differs from project_ when the
    // temporary folder lies behind a symbolic link.
    root_ = fs::canonical(project_).string();
  }
  CodebaseSearchResult search(const std::string& query, std::optional<std::string> mode = std::nullopt,
                              std::optional<uint64_t> limit = std::nullopt) {
    return search_project_codebase(project_.string(), query, mode, limit);
  }
  static std::vector<std::string> paths(const CodebaseSearchResult& r) {
    std::vector<std::string> out;
    // The suffix tells a content match (:c) from a match on the name alone (:n).
    for (const auto& h : r.hits) out.push_back(h.relative_path + (h.content_match ? ":c" : ":n"));
    return out;
  }
  fs::path project_;
  std::string root_;
};

TEST_F(CodebaseSearch, WalkerRulesAndOrder) {
  write_file(project_ / "src/main.rs", "fn main() {}\n\r\nlet x = Needle;\n");
  // Exactly 2 MiB is still searched; over.txt is one byte larger and is skipped.
  write_file(project_ / "exact.txt", "needle" + std::string(2097152 - 6, 'x'));
  write_file(project_ / "over.txt", "needle" + std::string(2097153 - 6, 'x'));
  // The word starts right after the first 512 KiB and is not found, so only the beginning of a
  // file is searched.
  write_file(project_ / "late.txt", std::string(524288, 'x') + "needle");
  // The explicit length keeps the zero byte in the string. That byte marks the file as binary, so
  // it can match by name only.
  write_file(project_ / std::string("needle.bin.txt"), std::string("needle\0", 7));
  // Hidden files are not skipped as such: .env is searched while .git and node_modules are left
  // out. Lock files differ too: Cargo.lock is searched and yarn.lock is not.
  write_file(project_ / ".git/config", "needle");
  write_file(project_ / "node_modules/m/index.js", "needle");
  write_file(project_ / ".env", "NEEDLE=1");
  write_file(project_ / "Cargo.lock", "needle");
  write_file(project_ / "yarn.lock", "needle");
  // The link's name contains the query, yet it gives no hit; its target is found under its own
  // path.
  fs::create_symlink(project_ / "src/main.rs", project_ / "needle-link.rs");

  CodebaseSearchResult r = search("needle");
  EXPECT_EQ(r.engine, "walk");
  // Content matches come before name matches, and paths are sorted within each group. The indexes
  // 3 and 4 used below rely on this order.
  EXPECT_EQ(paths(r), (std::vector<std::string>{".env:c", "Cargo.lock:c", "exact.txt:c", "src/main.rs:c",
                                                "needle.bin.txt:n"}));
  const CodebaseHit& main = r.hits[3];
  EXPECT_EQ(main.line, 3u) << "only line feeds are counted";
  EXPECT_EQ(main.snippet, "fn main() {} let x = Needle;") << "the walker's snippet takes in the lines before";
  EXPECT_EQ(main.path, (fs::path(project_) / "src/main.rs").string());
  EXPECT_FALSE(r.hits[4].line);
  EXPECT_EQ(r.hits[4].snippet, "");
}

TEST_F(CodebaseSearch, EmptyQueryListsNewestFirstAndModes) {
  write_file(project_ / "old.txt", "a");
  write_file(project_ / "new.txt", "b");
  // Moving the time back five hours keeps the order from depending on how finely the file system
  // records times.
  fs::last_write_time(project_ / "old.txt", fs::file_time_type::clock::now() - std::chrono::hours(5));
  CodebaseSearchResult listed = search("   ", "name");
  EXPECT_EQ(listed.engine, "walk");
  EXPECT_FALSE(listed.soft_fail);
  EXPECT_EQ(paths(listed), (std::vector<std::string>{"new.txt:n", "old.txt:n"}));
  EXPECT_EQ(search("  ", "Name").soft_fail, "empty_query") << "a capitalised mode is not recognised";
  EXPECT_EQ(search("x", " content ").mode, "content");

  write_file(project_ / "file", "");
  EXPECT_EQ(search_project_codebase((project_ / "file").string(), "x", std::nullopt, std::nullopt).soft_fail,
            "not_a_dir");
  auto missing = search_project_codebase((project_ / "nope").string(), "x", std::nullopt, std::nullopt);
  // Bad project paths come back as a soft failure inside a normal result, and a missing folder is
  // told apart from a file.
  EXPECT_EQ(missing.soft_fail, "path_missing");
  EXPECT_FALSE(missing.project_path_exists);
}

TEST_F(CodebaseSearch, RipgrepWhenPresentAndWalkerAfterItsFailure) {
  write_file(project_ / "src/needle_name.rs", "nothing here");
  write_file(project_ / "src/body.rs", "  let v = NEEDLE + 1;  \n");
  // This needs ripgrep installed at /usr/bin/rg; otherwise the link dangles and the walker would
  // answer.
  fs::create_symlink("/usr/bin/rg", home_.bin() / "rg");

  CodebaseSearchResult all = search("needle");
  EXPECT_EQ(all.engine, "rg");
  EXPECT_EQ(paths(all), (std::vector<std::string>{"src/body.rs:c", "src/needle_name.rs:n"}));
  EXPECT_EQ(all.hits[0].line, 1u);
  // With ripgrep the snippet is the matching line alone, trimmed, without the lines before it that
  // the walker takes in.
  EXPECT_EQ(all.hits[0].snippet, "let v = NEEDLE + 1;");
  EXPECT_EQ(all.hits[0].path, root_ + "/src/body.rs");

  CodebaseSearchResult none = search("absent-text", "content");
  EXPECT_EQ(none.engine, "rg") << "exit 1 is a search that found nothing";
  EXPECT_TRUE(none.hits.empty());

  // Exit 2 throws rg's output away and the walker searches.
  fs::remove(home_.bin() / "rg");
  // The old link is removed first because writing to its path could go through to the real
  // program. The fake prints a believable hit before failing, so src/ghost.rs would appear in the
  // result if its output were kept.
  home_.add_program("rg", "echo 'src/ghost.rs:1:needle'\nexit 2");
  CodebaseSearchResult fallback = search("needle", "content");
  EXPECT_EQ(fallback.engine, "walk");
  EXPECT_EQ(paths(fallback), (std::vector<std::string>{"src/body.rs:c"}));
}

// A FIFO exchanged in and out at a searched file while the walker searches: every search answers (one
// that opened the FIFO waiting for a writer held the command for ever), and the searches that met the
// file still found its text.
TEST_F(CodebaseSearch, AFifoExchangedInAtASearchedFileHoldsNoSearch) {
  write_file(project_ / "a.txt", "the needle\n");
  constexpr int kCalls = 300;
  // Atomic because the searches may run on a different thread from the one that reads the total.
  std::atomic<int> found{0};
  const int answered = test::calls_answered_beside_fifo(project_ / "a.txt", project_ / "b.txt", kCalls, [&] {
    for (const auto& h : search("needle", "content").hits) found += h.content_match;
  });
  EXPECT_EQ(answered, kCalls);
  // How often a search meets the file rather than the FIFO is a matter of timing, so only a count
  // above zero can be required.
  EXPECT_GT(found.load(), 0);
}

TEST_F(CodebaseSearch, LimitCutsAndTruncates) {
  for (int i = 0; i < 5; ++i) write_file(project_ / ("f" + std::to_string(i) + ".txt"), "needle");
  CodebaseSearchResult r = search("needle", std::nullopt, 3);
  EXPECT_EQ(r.hits.size(), 3u);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.limit, 3u);
  // Five hits with a limit of five is a complete result: truncated means that something was left
  // out, not that the limit was reached.
  EXPECT_FALSE(search("needle", std::nullopt, 5).truncated);
}

}  // namespace
}  // namespace morvet
