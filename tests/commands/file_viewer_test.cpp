// The file commands end to end on a temporary project: resolve, open, read, write, list, search.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "commands/file_viewer.hpp"
#include "files/project_files.hpp"
#include "stores/path_scope.hpp"
#include "support/path_swapper.hpp"
#include "support/probes.hpp"
#include "support/secret_files.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::read_file;
using test::write_file;

// A project folder outside every built-in root (the temporary folder is moved inside the test home),
// registered with the path scope the way the open commands register folders.
class FsCommands : public test::HomeTest {
 protected:
  // TMPDIR is replaced in the initializer list, ahead of the refresh below, so the roots are
  // computed from the new value. The project is registered last, once the roots are settled and
  // the folder exists.
  FsCommands() : tmp_env_("TMPDIR", (home_.root() / "tmp").string()) {
    fs::create_directories(home_.root() / "tmp");
    project_ = home_.root() / "work" / "proj";
    fs::create_directories(project_);
    refresh_path_scope_roots();
    learn_scope_of(project_, ScopeLesson{ScopeEntry::Folder, ScopeVouch::User, {}});
  }
  // Folds a failure into an object with an "error" key. Tests then read a field with the whole
  // dump as the default, so a mismatch prints the error instead of an empty value.
  Json call(Result<Json> (*fn)(const Json&), Json args) {
    auto r = fn(args);
    if (!r) return Json{{"error", r.error()}};
    return *r;
  }
  // Gives the error text, or "<ok>" on success, so that one comparison covers both outcomes and an
  // unexpected success is readable in the test output.
  std::string error_of(Result<Json> (*fn)(const Json&), Json args) {
    auto r = fn(args);
    return r ? std::string("<ok>") : r.error();
  }

  test::ScopedEnv tmp_env_;
  fs::path project_;
};

TEST_F(FsCommands, ResolvesElidedAndLoosePaths) {
  write_file(project_ / "src/app.rs", "fn main() {}");
  const std::string expected = fs::canonical(project_ / "src/app.rs").string();
  // Shortened paths with three dots or the one-character ellipsis, a dotted and a backslashed
  // relative path, and an absolute path from another machine. The last one resolves because it
  // contains the project's folder name: what follows "proj/" is looked up in the local project.
  for (const char* input : {".../src/app.rs", "\xE2\x80\xA6/src/app.rs", "/Users/me/code/.../src/app.rs",
                            "./src/app.rs", "src\\app.rs", "/other/machine/proj/src/app.rs"}) {
    Json r = call(fs_resolve_path, {{"path", input}, {"projectPath", project_.string()}});
    EXPECT_EQ(r.value("absolutePath", r.dump()), expected) << input;
  }
  EXPECT_EQ(error_of(fs_resolve_path, {{"path", "   "}}), "empty path");
  // The explicit length keeps the zero byte; built from the literal alone the string would end
  // after "a" and test nothing.
  EXPECT_EQ(error_of(fs_resolve_path, {{"path", std::string("a\0b", 3)}}), "invalid path");
  // The message names the part behind the elision, not the input as it was given.
  EXPECT_EQ(error_of(fs_resolve_path, {{"path", ".../nope.rs"}, {"projectPath", project_.string()}}),
            "not a file: nope.rs");
  // The file exists, but without a project there is nothing to resolve the relative path against.
  EXPECT_EQ(error_of(fs_resolve_path, {{"path", "src/app.rs"}}), "not a file: src/app.rs");
}

// Both files end in src/app.rs and neither lies directly at that path, so the lookup refuses to
// pick one and answers as if there were none.
TEST_F(FsCommands, AmbiguousTreeMatchIsNotAFile) {
  write_file(project_ / "a/src/app.rs", "");
  write_file(project_ / "b/src/app.rs", "");
  EXPECT_EQ(error_of(fs_resolve_path, {{"path", "src/app.rs"}, {"projectPath", project_.string()}}),
            "not a file: src/app.rs");
}

TEST_F(FsCommands, OpenPathRegistersFolderForLaterReads) {
  const fs::path outside = home_.root() / "elsewhere";
  write_file(outside / "pic.png", "png");
  // Refused first, which shows that it is the open below that makes the later read possible.
  EXPECT_EQ(error_of(fs_read_absolute, {{"path", (outside / "pic.png").string()}}),
            "path not allowed: outside trusted project or app data roots");
  Json opened = call(fs_open_path, {{"path", (outside / "pic.png").string()}});
  EXPECT_EQ(opened.value("kind", opened.dump()), "image");
  EXPECT_TRUE(opened.value("stream", false));
  // The surrounding blanks are trimmed before the path is checked.
  Json read = call(fs_read_absolute, {{"path", "  " + (outside / "pic.png").string() + " "}});
  EXPECT_EQ(read.value("relativePath", read.dump()), "pic.png");
}

TEST_F(FsCommands, ReadFileRelativeRules) {
  write_file(project_ / "src/app.rs", "x");
  fs::create_directories(project_ / "dir");
  const std::string p = project_.string();
  EXPECT_EQ(call(fs_read_file, {{"projectPath", p}, {"relative", "src\\app.rs"}}).value("relativePath", ""),
            "src/app.rs");
  // "./" is reduced to nothing, so it counts as empty and not as the project folder.
  EXPECT_EQ(error_of(fs_read_file, {{"projectPath", p}, {"relative", "./"}}), "empty relative path");
  EXPECT_EQ(error_of(fs_read_file, {{"projectPath", p}, {"relative", "../x"}}), "path escapes project root");
  EXPECT_EQ(error_of(fs_read_file, {{"projectPath", p}, {"relative", "dir"}}), "not a file: dir");
  // Trust reaches down from a registered folder, not up: the parent of the project is refused
  // before the missing file matters.
  EXPECT_EQ(error_of(fs_read_file, {{"projectPath", (home_.root() / "work").string()}, {"relative", "x"}}),
            "project root is not a trusted project");
}

// Two ways out are tried, through a linked folder and through a link that is itself the file. Both
// paths look harmless as text, so the refusal has to come from the resolved location.
TEST_F(FsCommands, SymlinkBelowProjectCannotReachOutside) {
  write_file(home_.root() / "secret/key.txt", "s3cret");
  fs::create_symlink(home_.root() / "secret", project_ / "link");
  fs::create_symlink(home_.root() / "secret/key.txt", project_ / "key.txt");
  const std::string p = project_.string();
  EXPECT_EQ(error_of(fs_read_file, {{"projectPath", p}, {"relative", "link/key.txt"}}), "path escapes project root");
  EXPECT_EQ(error_of(fs_read_file, {{"projectPath", p}, {"relative", "key.txt"}}), "path escapes project root");
  EXPECT_EQ(error_of(fs_write_file, {{"projectPath", p}, {"relative", "key.txt"}, {"content", "x"}}),
            "path escapes project root");
  EXPECT_EQ(error_of(fs_list_dir, {{"projectPath", p}, {"relative", "link"}}), "path escapes project root");
  // The write was refused above; this confirms that it did not reach the target of the link
  // either.
  EXPECT_EQ(read_file(home_.root() / "secret/key.txt"), "s3cret");
}

// A project that holds the application home (a home folder taken as a project) gives no reader any
// secret file of it, neither through the project's file commands, nor as an absolute path, nor as a
// path the agent printed; the folders the front-end shows stay readable.
TEST_F(FsCommands, AProjectAroundTheAppHomeHandsOutNoSecret) {
  const fs::path app = project_ / "apphome";
  test::ScopedEnv app_env("MORVET_GUI_HOME", app.string());
  for (const auto& row : test::app_home_secret_files()) write_file(app / row.path, "secret");
  write_file(app / "notes.txt", "n");
  write_file(app / "workspaces" / "general" / "notes.txt", "n");
  // The roots were computed before the application home moved into the project, so they have to be
  // refreshed after the variable is set.
  refresh_path_scope_roots();
  const std::string p = project_.string();
  const std::string refused = "path not allowed: outside trusted project or app data roots";
  // An ordinary file directly in the application home is refused like the listed secret files, so
  // the rule does not depend on a file being in that table.
  std::vector<std::string> rels = {"apphome/notes.txt"};
  for (const auto& row : test::app_home_secret_files()) rels.push_back(std::string("apphome/") + row.path);
  for (const auto& rel : rels) {
    EXPECT_EQ(error_of(fs_read_file, {{"projectPath", p}, {"relative", rel}}), refused) << rel;
    EXPECT_EQ(error_of(fs_read_absolute, {{"path", (project_ / rel).string()}}), refused) << rel;
    EXPECT_EQ(error_of(fs_open_path, {{"path", (project_ / rel).string()}}), refused) << rel;
  }
  EXPECT_EQ(error_of(fs_write_file, {{"projectPath", p}, {"relative", "apphome/bridge.key"}, {"content", "x"}}), refused);
  EXPECT_EQ(read_file(app / "bridge.key"), "secret");
  const fs::path shown = app / "workspaces" / "general" / "notes.txt";
  // The exception inside the same home: a file under workspaces/general is readable through each
  // of the three commands that refuse the others.
  EXPECT_EQ(error_of(fs_read_file, {{"projectPath", p}, {"relative", "apphome/workspaces/general/notes.txt"}}), "<ok>");
  EXPECT_EQ(error_of(fs_read_absolute, {{"path", shown.string()}}), "<ok>");
  EXPECT_EQ(call(fs_open_path, {{"path", shown.string()}})["text"], "n");
}

TEST_F(FsCommands, WriteChecksSizeAndModificationTime) {
  write_file(project_ / "src/main.rs", "old");
  const std::string p = project_.string();
  // Blanks, the leading "./", the backslash and the trailing slash are all cleaned away, so the
  // answer names src/main.rs.
  Json ok = call(fs_write_file, {{"projectPath", "  " + p}, {"relative", " ./src\\main.rs/ "}, {"content", "new"}});
  EXPECT_EQ(ok.value("relativePath", ok.dump()), "src/main.rs");
  EXPECT_EQ(read_file(project_ / "src/main.rs"), "new");
  // The time from the answer serves as the token for the next save: one millisecond more is a
  // conflict, while the exact value is accepted.
  const uint64_t mtime = ok.value("mtimeMs", uint64_t{0});
  EXPECT_EQ(error_of(fs_write_file, {{"projectPath", p}, {"relative", "src/main.rs"}, {"content", "z"},
                                     {"expectedMtimeMs", mtime + 1}}),
            fmt::format("CONFLICT: file changed on disk (mtime {}, expected {})", mtime, mtime + 1));
  EXPECT_EQ(call(fs_write_file, {{"projectPath", p}, {"relative", "src/main.rs"}, {"content", "ok"},
                                 {"expectedMtimeMs", mtime}})
                .value("size", 0),
            2);
  // One byte over the limit is refused, and exactly the limit is accepted just below, which pins
  // the comparison at its edge.
  EXPECT_EQ(error_of(fs_write_file, {{"projectPath", p}, {"relative", "src/main.rs"},
                                     {"content", std::string(kMaxSaveBytes + 1, 'x')}}),
            "file too large to save in-app (max 2097152 bytes)");
  EXPECT_TRUE(call(fs_write_file, {{"projectPath", p}, {"relative", "src/main.rs"},
                                   {"content", std::string(kMaxSaveBytes, 'x')}})
                  .contains("size"));
  // This path would end inside the project, as "b", yet it is refused because of its ".." part.
  EXPECT_EQ(error_of(fs_write_file, {{"projectPath", p}, {"relative", "a/../b"}, {"content", "x"}}),
            "path escapes project root");
  // Neither the successful saves nor the refused ones may leave a temporary file beside the
  // target.
  for (const auto& e : fs::directory_iterator(project_ / "src")) {
    EXPECT_EQ(e.path().filename().string().find(".zivo-save-"), std::string::npos);
  }
}

// A save that finds no descriptor free says so, never that the file is none, and leaves the file as it
// was; with descriptors free again the same save goes through.
TEST_F(FsCommands, ASaveWithNoDescriptorFreeSaysTooManyOpenFiles) {
  if (test::kSanitizersNeedDescriptors) GTEST_SKIP() << test::kSanitizersNeedDescriptorsWhy;
  write_file(project_ / "notes.txt", "old");
  // Built before the descriptors run out and used again afterwards, so the two saves differ in
  // nothing but the free descriptors.
  const Json args{{"projectPath", project_.string()}, {"relative", "notes.txt"}, {"content", "new"}};
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // Every descriptor below a tight limit taken.
  rlimit tight = old;
  // The cap keeps the number of files to open small. Just the soft limit is lowered, so it can be
  // raised again without privileges.
  tight.rlim_cur = std::min<rlim_t>(old.rlim_cur, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> filler;
  // Opens until the first failure, which leaves no free descriptor below the limit.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  // The result is stored and judged later, once the descriptors are closed and the limit is
  // restored, because reading the file back needs a descriptor itself.
  const std::string refused = error_of(fs_write_file, args);
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(refused, "too many open files");
  EXPECT_EQ(read_file(project_ / "notes.txt"), "old");
  EXPECT_EQ(error_of(fs_write_file, args), "<ok>");
  EXPECT_EQ(read_file(project_ / "notes.txt"), "new");
}

TEST_F(FsCommands, WriteKeepsTheFileMode) {
  // A fixed mask makes the case of 0666 meaningful: a file newly created under 022 would come out
  // as 0644, so the mode has to be carried over explicitly.
  const mode_t old_mask = ::umask(022);
  // 0444 has no write bit, and the save is still expected to succeed and to leave the file
  // read-only.
  for (const mode_t mode : {mode_t{0600}, mode_t{0755}, mode_t{0640}, mode_t{0444}, mode_t{0666}}) {
    const std::string name = fmt::format("f{:o}.sh", mode);
    write_file(project_ / name, "old");
    ::chmod((project_ / name).c_str(), mode);
    Json ok = call(fs_write_file, {{"projectPath", project_.string()}, {"relative", name}, {"content", "new"}});
    EXPECT_EQ(ok.value("size", 0), 3) << ok.dump();
    struct stat st {};
    ASSERT_EQ(::stat((project_ / name).c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission bits along with setuid, setgid
    // and sticky.
    EXPECT_EQ(st.st_mode & 07777, mode) << name;
  }
  ::umask(old_mask);
}

TEST_F(FsCommands, ConcurrentSavesNeverMixContent) {
  write_file(project_ / "f.txt", "start");
  const std::string p = project_.string();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value, because the loop changes it while the threads run; the path is
    // shared by reference and is not modified.
    threads.emplace_back([&, t] {
      const std::string content(100000, static_cast<char>('a' + t));
      // Single results are ignored. What counts is that the file holds one complete save at the
      // end, whichever thread wrote it.
      for (int i = 0; i < 10; ++i) (void)fs_write_file({{"projectPath", p}, {"relative", "f.txt"}, {"content", content}});
    });
  }
  for (auto& th : threads) th.join();
  const std::string final_text = read_file(project_ / "f.txt");
  // The size rules out a truncated or doubled file, and the next check finds any character that
  // differs from the first, which would mean two savers were mixed.
  ASSERT_EQ(final_text.size(), 100000u);
  EXPECT_EQ(final_text.find_first_not_of(final_text[0]), std::string::npos);
}

// A folder on the way swapped for a link between the checks and the write never takes the write outside:
// the file outside keeps its bytes and gets no temporary file beside it.
TEST_F(FsCommands, AFolderSwappedForALinkDuringSavesNeverTakesTheWriteOutside) {
  const fs::path outside = home_.root() / "outside";
  write_file(outside / "f.txt", "outside");
  write_file(project_ / "sub" / "f.txt", "inside");
  // The partner for the swap: whenever it stands in place of "sub", the path sub/f.txt leads to
  // the file outside.
  fs::create_symlink(outside, project_ / "swap");
  const std::string p = project_.string();
  int saved = 0;
  {
    test::PathSwapper swapper(project_ / "sub", project_ / "swap");
    // Many attempts raise the chance of a swap falling between check and write. Single saves may
    // be refused, so successes are counted and not required each time.
    for (int i = 0; i < 3000; ++i)
      saved += fs_write_file({{"projectPath", p}, {"relative", "sub/f.txt"}, {"content", "new"}}).has_value();
    // Stopped before the checks, so that they look at folders that no longer move.
    swapper.stop();
  }
  // Without one successful save the checks below would hold even if nothing was ever written.
  EXPECT_GT(saved, 0);
  EXPECT_EQ(read_file(outside / "f.txt"), "outside");
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(outside)) entries += !e.path().empty();
  // Just f.txt itself; a temporary file created in the wrong folder would make it two.
  EXPECT_EQ(entries, 1u);
}

// A hard link to a private file inside a project is refused by identity: the secret keeps its bytes.
TEST_F(FsCommands, AHardLinkToAPrivateFileIsNotWrittenThrough) {
  const fs::path app = home_.root() / "apphome";
  test::ScopedEnv app_env("MORVET_GUI_HOME", app.string());
  write_file(app / "bridge.key", "secret");
  refresh_path_scope_roots();
  // A hard link has no target to resolve: its path lies truly inside the project, and only the
  // file's identity ties it to the key.
  ASSERT_EQ(::link((app / "bridge.key").c_str(), (project_ / "key.txt").c_str()), 0);
  EXPECT_EQ(error_of(fs_write_file, {{"projectPath", project_.string()}, {"relative", "key.txt"}, {"content", "x"}}),
            "path not allowed: outside trusted project or app data roots");
  // The absolute command is tried as well, since it reaches the file without naming a project.
  EXPECT_EQ(error_of(fs_write_absolute, {{"path", (project_ / "key.txt").string()}, {"content", "x"}}),
            "path not allowed: outside trusted project or app data roots");
  EXPECT_EQ(read_file(app / "bridge.key"), "secret");
}

TEST_F(FsCommands, ListDirOrderAndHiddenNames) {
  write_file(project_ / "b.TXT", "1");
  fs::create_directories(project_ / "A");
  write_file(project_ / "a.md", "22");
  fs::create_directories(project_ / ".git");
  write_file(project_ / ".env", "");
  Json listing = call(fs_list_dir, {{"projectPath", project_.string()}});
  ASSERT_TRUE(listing.is_array()) << listing.dump();
  std::vector<std::string> names;
  for (const auto& e : listing) names.push_back(e["name"]);
  // Folders come first, then files ordered without regard to case, so b.TXT follows a.md. The .git
  // folder is left out, while the hidden file .env is shown.
  EXPECT_EQ(names, (std::vector<std::string>{"A", ".env", "a.md", "b.TXT"}));
  EXPECT_EQ(listing[3]["ext"], "txt");
  // A leading dot alone does not start an extension, so .env has none, while the one of b.TXT is
  // given in lower case.
  EXPECT_EQ(listing[1]["ext"], "");
  Json dot = call(fs_list_dir, {{"projectPath", project_.string()}, {"relative", "."}});
  // The relative path is built on the folder as it was passed in, so "." gives "./A".
  EXPECT_EQ(dot[0]["relativePath"], "./A");
  EXPECT_EQ(error_of(fs_list_dir, {{"projectPath", project_.string()}, {"relative", "a.md"}}),
            "not a directory: a.md");
}

TEST_F(FsCommands, CodebaseSearchSoftFailuresAndLimits) {
  write_file(project_ / "src/lib.rs", "fn alpha() {}\nfn beta() {}\n");
  // The limit is brought into range even for a search that does not run: 0 becomes 1 here, and 500
  // becomes 100 below.
  Json blank = call(project_codebase_search, {{"projectPath", project_.string()}, {"query", "  "}, {"limit", 0}});
  EXPECT_EQ(blank["softFail"], "empty_query");
  EXPECT_EQ(blank["engine"], "none");
  EXPECT_EQ(blank["limit"], 1);
  Json none = call(project_codebase_search, {{"projectPath", ""}, {"query", "x"}, {"limit", 500}});
  // Such cases are answers with a softFail reason and not errors, so the caller still gets the
  // usual fields.
  EXPECT_EQ(none["softFail"], "no_project");
  EXPECT_EQ(none["limit"], 100);
  Json hit = call(project_codebase_search, {{"projectPath", project_.string()}, {"query", "beta"}});
  EXPECT_FALSE(hit.contains("softFail"));
  ASSERT_EQ(hit["hits"].size(), 1u) << hit.dump();
  // Lines count from 1, and beta stands on the second.
  EXPECT_EQ(hit["hits"][0]["line"], 2);
  EXPECT_TRUE(hit["hits"][0]["contentMatch"]);
  Json named = call(project_codebase_search, {{"projectPath", project_.string()}, {"query", "lib"}, {"mode", "name"}});
  ASSERT_EQ(named["hits"].size(), 1u);
  // In name mode "lib" matches the file name lib.rs, so there is no line to report.
  EXPECT_FALSE(named["hits"][0].contains("line"));
  // The parent folder of the project was never registered, so the search declines it just as the
  // file commands do, but softly.
  Json untrusted = call(project_codebase_search, {{"projectPath", (home_.root() / "work").string()}, {"query", "x"}});
  EXPECT_EQ(untrusted["softFail"], "untrusted_project");
}

}  // namespace
}  // namespace morvet
