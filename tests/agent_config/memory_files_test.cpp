// The agent's memory files: kinds, remote slugs, which workspace folders match, previews, search and deletion.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "agent_config/memory_files.hpp"
#include "core/paths.hpp"
#include "support/fifo_swap.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::read_file;
using test::write_file;

// The first folder of a relative path is its slug, so a file directly in the root has none. A
// journal or WAL file counts as an index only beside the name index.sqlite, and a doubled slash
// reads as one.
TEST(MemoryPaths, KindsSlugsAndKeys) {
  struct Case {
    std::string rel;
    std::string kind;
    std::optional<std::string> slug;
  } cases[] = {
      {"MEMORY.md", "global", std::nullopt},       {"notes.md", "other", std::nullopt},
      {"w/MEMORY.md", "workspace", "w"},           {"w/index.sqlite-wal", "index", "w"},
      {"w/index.sqlite-journal", "index", "w"},    {"w/notes.sqlite-journal", "other", "w"},
      {"w/sessions/a.md", "session", "w"},          {"w/notes/x.md", "other", "w"},
      {"w//MEMORY.md", "workspace", "w"},          {"", "other", std::nullopt},
  };
  for (const auto& c : cases) {
    MemoryPathKind k = classify_memory_path(c.rel);
    EXPECT_EQ(k.kind, c.kind) << c.rel;
    EXPECT_EQ(k.workspace_slug, c.slug) << c.rel;
  }
  // A slug is the last two segments, after a trailing slash and .git are dropped and with the case
  // kept. In the git@host: form the host is no segment, so a lone "tool" gives nothing; in a URL
  // it is one, which gives "host/seg".
  const std::pair<std::string, std::optional<std::string>> remotes[] = {
      {"https://github.com/Acme/Widget.git", "Acme/Widget"},
      {"git@host:team/sub/tool.git/", "sub/tool"},
      {"/srv/repos/tool", "repos/tool"},
      {"git@host:tool", std::nullopt},
      {"https://host/seg", "host/seg"},
  };
  for (const auto& [url, want] : remotes) EXPECT_EQ(remote_workspace_slug(url), want) << url;
  // Keys are trimmed, lowercased, given forward slashes and stripped of trailing ones, but a root
  // stays "/" and does not become empty.
  EXPECT_EQ(path_compare_key(" C:\\Work\\App\\ "), "c:/work/app");
  EXPECT_EQ(path_compare_key("///"), "/");
  EXPECT_EQ(relative_slash_path("/a/memory", "/a/memory/w/x.md"), "w/x.md");
  // The root has to match whole path components. "/a/memory-old" merely starts with the same
  // letters, so the path comes back unchanged.
  EXPECT_EQ(relative_slash_path("/a/memory", "/a/memory-old/x.md"), "/a/memory-old/x.md");
}

class MemoryFiles : public test::HomeTest {
 protected:
  // The tests pass "independent" to the calls they check, so files written here are the ones those
  // calls see.
  fs::path root() const { return agent_home_dir("independent") / "memory"; }
  // A git whose origin is `url` and that notes each run.
  void fake_git(const std::string& url) {
    // The script prints the URL whatever its arguments are and adds a line to git-runs, so a
    // missing git-runs file shows that git was not started. The URL sits in single quotes and must
    // not contain one.
    home_.add_program("git", "echo run >> \"$HOME/git-runs\"\necho '" + url + "'\n");
  }
  // Keeps the listing's order, so that comparing the result checks the order as well as the names.
  static std::vector<std::string> rels(const MemoryListing& l) {
    std::vector<std::string> out;
    for (const auto& e : l.entries) out.push_back(e.relative_path);
    return out;
  }
};

// The working folder does not exist either; it and the expected memory root are still reported, so
// the caller can say where it looked.
TEST_F(MemoryFiles, NoMemoryFolderRunsNoGit) {
  fake_git("https://github.com/acme/Widget.git");
  MemoryListing l = search_agent_memory(std::string("/nowhere/proj"), "independent");
  EXPECT_FALSE(l.memory_root_exists);
  EXPECT_TRUE(l.entries.empty());
  EXPECT_EQ(l.cwd, "/nowhere/proj");
  EXPECT_EQ(l.memory_root, root().string());
  EXPECT_FALSE(fs::exists(home_.home() / "git-runs"));
}

// The working folder is proj/src. The "claimed" folder matches because its heading names a parent
// of that folder, and "widget-3f9a" because its name is the origin's repository in lowercase plus
// a suffix. "widgetry" shares the letters but not the dash, so it stays out.
TEST_F(MemoryFiles, WorkspaceFoldersMatchByHeadingOrOrigin) {
  const fs::path proj = home_.root() / "Users/me/Proj";
  fs::create_directories(proj / "src");
  fake_git("https://github.com/acme/Widget.git");
  write_file(root() / "MEMORY.md", "deploy token\nis: tok-123");
  write_file(root() / "stray.md", "never listed");
  write_file(root() / "claimed/MEMORY.md", "intro\n\n# Project Memory \xE2\x80\x94 " + proj.string() + "\n");
  write_file(root() / "widget-3f9a/notes.md", std::string(401, 'n'));
  write_file(root() / "widget-3f9a/sessions/s1.md", std::string(400, 's'));
  write_file(root() / "widget-3f9a/sessions/.hidden.md", "x");
  write_file(root() / "widget-3f9a/index.sqlite-wal", "db");
  // The explicit length keeps the NUL and the byte after it; a plain literal would end at "a".
  write_file(root() / "widget-3f9a/bin.md", std::string("a\0b", 3));
  write_file(root() / "widgetry/MEMORY.md", "other project");

  MemoryListing l = search_agent_memory(proj.string() + "/src", "independent");
  EXPECT_EQ(l.entries[0].preview, "deploy token\nis: [REDACTED]") << "a key's value on the next line was shown";
  // Kinds come in the order global, workspace, session, index, other. The stray file in the root
  // and the dot file are left out.
  EXPECT_EQ(rels(l), (std::vector<std::string>{"MEMORY.md", "claimed/MEMORY.md", "widget-3f9a/sessions/s1.md",
                                               "widget-3f9a/index.sqlite-wal", "widget-3f9a/bin.md",
                                               "widget-3f9a/notes.md"}));
  EXPECT_EQ(l.entries[2].preview, std::string(400, 's'));
  // The note of 401 bytes is cut to 400 and gets an ellipsis, while the session of exactly 400 is
  // shown whole without one.
  EXPECT_EQ(l.entries[5].preview, std::string(400, 'n') + "\xE2\x80\xA6");
  EXPECT_EQ(l.entries[4].preview, "") << "a NUL byte gives no preview";
  EXPECT_EQ(l.entries[4].size, 3u);
  EXPECT_EQ(l.entries[3].preview, "");
  std::vector<std::string> slugs = l.workspace_slugs;
  // Sorted first because the order of the slugs is not part of what is checked.
  std::sort(slugs.begin(), slugs.end());
  EXPECT_EQ(slugs, (std::vector<std::string>{"claimed", "widget-3f9a"}));

  // The heading's path, compared by key, may also lie inside the working folder.
  const auto up = search_agent_memory(proj.parent_path().string(), "independent").workspace_slugs;
  EXPECT_NE(std::find(up.begin(), up.end(), "claimed"), up.end());
  // Without a working folder there is nothing to match against, so all three workspace folders are
  // listed.
  EXPECT_EQ(search_agent_memory(std::nullopt, "independent").workspace_slugs.size(), 3u);
}

TEST_F(MemoryFiles, SearchLimitsTruncationAndKind) {
  // One note more than the cap of 50, so that the result has to be cut and flagged as truncated.
  for (int i = 0; i < 51; ++i) write_file(root() / "w" / ("n" + std::to_string(100 + i) + ".md"), "the Alpha note");
  write_file(root() / "w/index.sqlite", "alpha");
  auto all = memory_search_task(std::nullopt, " alpha ", "independent", std::nullopt);
  EXPECT_EQ(all.limit, 50u);
  EXPECT_EQ(all.hits.size(), 50u);
  EXPECT_TRUE(all.truncated);
  EXPECT_EQ(all.query, "alpha");
  EXPECT_EQ(all.hits[0].snippet, "the Alpha note");
  EXPECT_EQ(all.search_kind, "keyword");
  // The limit is clamped to 1 through 50 and not refused: 0 becomes 1 and 1000 becomes 50.
  EXPECT_EQ(memory_search_task(0, "alpha", "independent", std::nullopt).limit, 1u);
  EXPECT_EQ(memory_search_task(1000, "alpha", "independent", std::nullopt).limit, 50u);
  // The word is in the file's name and not in its text, so there is a hit but no content match.
  auto index = memory_search_task(std::nullopt, "index", "independent", std::nullopt);
  ASSERT_EQ(index.hits.size(), 1u);
  EXPECT_FALSE(index.hits[0].content_match);
  EXPECT_TRUE(memory_search_task(std::nullopt, "  ", "independent", std::nullopt).hits.empty());

  // The config is written between two searches, so the new kind shows that it is looked up again.
  write_file(agent_home_dir("independent") / "config.toml", "[memory.embedding]\nmodel = \"nomic\"\n");
  EXPECT_EQ(memory_search_task(std::nullopt, "alpha", "independent", std::nullopt).search_kind, "hybrid_unavailable");
}

// A note's preview is taken from its first 8 KiB and a search looks through its first 256 KiB, however
// long the note.
TEST_F(MemoryFiles, HeadsAreReadToTheirBounds) {
  const std::string alpha_a = "alpha" + std::string(395, 'a') + "\xE2\x80\xA6";
  struct Case {
    std::string text;
    std::string preview;
    bool found;
  } cases[] = {
      {"alpha" + std::string(8186, 'a') + '\0', "", false},
      {"alpha" + std::string(8187, 'a') + '\0', alpha_a, false},
      {std::string(262139, 'x') + "alpha", std::string(400, 'x') + "\xE2\x80\xA6", true},
      {std::string(262140, 'x') + "alpha", std::string(400, 'x') + "\xE2\x80\xA6", false},
  };
  for (const auto& c : cases) {
    write_file(root() / "w/note.md", c.text);
    const MemoryListing l = search_agent_memory(std::nullopt, "independent");
    ASSERT_EQ(l.entries.size(), 1u);
    EXPECT_EQ(l.entries[0].preview, c.preview) << c.text.size();
    const auto hits = memory_search_task(std::nullopt, "alpha", "independent", std::nullopt).hits;
    // A hit can also come from a name alone, so the flag is what tells whether the text was read
    // far enough.
    EXPECT_EQ(!hits.empty() && hits[0].content_match, c.found) << c.text.size();
  }
}

// A FIFO exchanged in and out at a note while the notes are listed or searched: every call answers (one
// that opened the FIFO waiting for a writer held the command for ever), and the calls that met the note
// still read its head.
TEST_F(MemoryFiles, AFifoExchangedInAtANoteHoldsNoListingOrSearch) {
  const fs::path note = root() / "w/note.md";
  write_file(note, "the alpha note");
  // Each act returns true when it read the note's text. False is no failure, as the FIFO may have
  // been in the note's place at that moment.
  const std::pair<const char*, std::function<bool()>> acts[] = {
      {"listing",
       [] {
         const MemoryListing l = search_agent_memory(std::nullopt, "independent");
         return !l.entries.empty() && l.entries[0].preview == "the alpha note";
       }},
      {"search",
       [] {
         const auto hits = memory_search_task(std::nullopt, "alpha", "independent", std::nullopt).hits;
         return !hits.empty() && hits[0].content_match;
       }},
  };
  for (const auto& [what, act] : acts) {
    constexpr int kCalls = 300;
    std::atomic<int> read{0};
    // The FIFO lies in the note's own folder, so the two can be exchanged by a rename within one
    // file system.
    const fs::path fifo = root() / "w" / (std::string(".swap-") + what);
    EXPECT_EQ(test::calls_answered_beside_fifo(note, fifo, kCalls, [&] { read += act(); }), kCalls) << what;
    // At least one call must have read the note; otherwise the run would show only that calls
    // return, not that they still work.
    EXPECT_GT(read.load(), 0) << what;
  }
}

TEST_F(MemoryFiles, DeletionStaysInTheStore) {
  write_file(root() / "w/MEMORY.md", "m");
  write_file(root() / "w/notes.txt", "n");
  write_file(root() / "w/NOTES.MD", "n");
  write_file(root().parent_path() / "memory-old/x.md", "x");
  write_file(home_.root() / "outside.md", "o");
  // The link's own path is inside the store but its target is not, and the refusal below goes by
  // the target.
  fs::create_symlink(home_.root() / "outside.md", root() / "w/link.md");

  auto deleted = delete_memory_file_task((root() / "w/MEMORY.md").string(), "independent");
  ASSERT_TRUE(deleted) << deleted.error();
  // The file is gone by now, so the expected path needs `weakly_canonical`, which accepts a
  // missing last component.
  EXPECT_EQ(*deleted, fs::weakly_canonical(root() / "w/MEMORY.md").string());
  EXPECT_FALSE(fs::exists(root() / "w/MEMORY.md"));
  // Being in the store is not enough: notes.txt is refused for its extension. A folder, the root
  // itself and a missing file get the same answer as a path outside.
  const std::pair<fs::path, std::string> refusals[] = {
      {root() / "w/notes.txt", "refusing to delete non-memory file"},
      {root() / "w/link.md", "refusing to delete path outside memory store"},
      {root().parent_path() / "memory-old/x.md", "refusing to delete path outside memory store"},
      {root() / "w", "refusing to delete path outside memory store"},
      {root(), "refusing to delete path outside memory store"},
      {root() / "w/missing.md", "refusing to delete path outside memory store"},
  };
  for (const auto& [p, want] : refusals) EXPECT_EQ(delete_memory_file_task(p.string(), "independent").error(), want) << p;
  EXPECT_TRUE(fs::exists(home_.root() / "outside.md"));
  // The extension is compared without regard to case, so .MD is deleted like .md.
  EXPECT_TRUE(delete_memory_file_task((root() / "w/NOTES.MD").string(), "independent"));
}

}  // namespace
}  // namespace morvet
