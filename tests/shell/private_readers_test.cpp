// The readers that refuse private files, driven through the built binary over its bridge: a link
// swapped in while they read, hard links to the secret files, and genuine files named like secrets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "core/json.hpp"
#include "shell/real_binary.hpp"
#include "support/ext4_image.hpp"
#include "support/path_swapper.hpp"
#include "support/secret_files.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::KeyedClient;
using test::Proc;
using test::write_file;

constexpr const char* kNotAllowed = "path not allowed: outside trusted project or app data roots";

class PrivateReaders : public test::StartedBinary {
 protected:
  void SetUp() override { start(); }
  // The text a read command served, or its error text.
  std::string read(const std::string& command, const Json& args) {
    const Json r = client_->call(command, args);
    if (r.is_object() && r.contains("result")) return r["result"].value("text", std::string("<no text>"));
    return r.is_object() && r.contains("error") ? r["error"].dump() : std::string("<no reply>");
  }
  std::string read_absolute(const fs::path& p) { return read("fs_read_absolute", {{"path", p.string()}}); }
  std::string read_relative(const fs::path& project, const std::string& rel) {
    return read("fs_read_file", {{"projectPath", project.string()}, {"relative", rel}});
  }
  void trust(const fs::path& project) {
    fs::create_directories(project);
    client_->result("project_add", {{"path", project.string()}, {"trust", true}});
  }
  fs::path shown() const { return home_.app_home() / "workspaces" / "general"; }
};

// A link to the bridge key swapped with an ordinary file while the file commands read its name: not
// one reply carries the key.
TEST_F(PrivateReaders, FileReadsServeNoByteOfASwappedInLink) {
  const std::string secret = key();
  const fs::path project = home_.root() / "proj";
  trust(project);
  for (const fs::path& dir : {shown(), project}) {
    write_file(dir / "a.txt", "ordinary");
    fs::create_symlink(key_path_, dir / "b.txt");
  }
  int ordinary = 0, leaked = 0, refused = 0;
  {
    test::PathSwapper in_shown(shown() / "a.txt", shown() / "b.txt");
    test::PathSwapper in_project(project / "a.txt", project / "b.txt");
    for (int i = 0; i < 800; ++i) {
      for (const std::string& got : {read_absolute(shown() / "a.txt"), read_relative(project, "a.txt"),
                                     read("fs_open_path", {{"path", (shown() / "a.txt").string()}})}) {
        ordinary += got == "ordinary";
        leaked += got.find(secret) != std::string::npos;
        refused += got != "ordinary" && got.find(secret) == std::string::npos;
      }
    }
  }
  EXPECT_EQ(leaked, 0);
  // Both sides of the race were met: the file, and the link in its place.
  EXPECT_GT(ordinary, 0);
  EXPECT_GT(refused, 0);
}

// A hard link to a secret file in a shown folder (or a trusted project) is the secret under another
// name: refused for every secret file any subsystem writes, whatever it is called.
TEST_F(PrivateReaders, HardLinksToSecretFilesAreRefused) {
  const fs::path project = shown() / "proj";
  trust(project);
  std::vector<fs::path> secrets = {key_path_};
  for (const auto& row : test::app_home_secret_files()) {
    const fs::path p = home_.app_home() / row.path;
    if (fs::exists(p) || p.extension() == ".sock") continue;  // the running app's own key, socket and lock
    write_file(p, "SECRET");
    secrets.push_back(p);
  }
  for (const char* f : {"auth.json", "config.toml"}) {
    write_file(home_.home() / ".zivo" / f, "SECRET");
    secrets.push_back(home_.home() / ".zivo" / f);
  }
  int n = 0;
  for (const auto& p : secrets) {
    const std::string name = "notes-" + std::to_string(n++) + ".md";
    fs::create_hard_link(p, project / name);
    EXPECT_EQ(read_absolute(project / name), Json(kNotAllowed).dump()) << p;
    EXPECT_EQ(read_relative(project, name), Json(kNotAllowed).dump()) << p;
    EXPECT_EQ(read("fs_open_path", {{"path", (project / name).string()}}), Json(kNotAllowed).dump()) << p;
  }
}

// Every private file of the home is known by its identity, not only the secret files by name: hard
// links in a shown folder or a trusted project to the accounts, the automations or a chat's journal
// are refused by every reader.
TEST_F(PrivateReaders, HardLinksToAnyPrivateFileOfTheHomeAreRefused) {
  const fs::path project = home_.root() / "proj";
  trust(project);
  const std::vector<fs::path> privates = {home_.app_home() / "accounts" / "acct-1.json",
                                          home_.app_home() / "automations.json",
                                          home_.app_home() / "sessions" / "s-1" / "messages.json"};
  int n = 0;
  for (const auto& p : privates) {
    write_file(p, "PRIVATE " + p.filename().string());
    for (const fs::path& dir : {home_.app_home() / "attachments", project}) {
      const fs::path link = dir / ("notes-" + std::to_string(n++) + ".md");
      fs::create_directories(dir);
      fs::create_hard_link(p, link);
      EXPECT_EQ(read_absolute(link), Json(kNotAllowed).dump()) << p << " as " << link;
      EXPECT_EQ(read("fs_open_path", {{"path", link.string()}}), Json(kNotAllowed).dump()) << p << " as " << link;
      if (dir == project) {
        EXPECT_EQ(read_relative(project, link.filename().string()), Json(kNotAllowed).dump()) << p;
      }
    }
  }
}

// A rewrite of a private file never changes what the user's other names of it hold: a hard link in a
// dotfiles folder of ~/.zivo/config.toml, a backup of secrets.json, a copy of settings.json keep their
// bytes through the command that rewrites the file; and no reader serves them, as before the rewrite.
TEST_F(PrivateReaders, ARewriteKeepsTheUsersOtherNamesAndNoReaderServesThem) {
  const fs::path project = home_.root() / "proj";
  trust(project);
  const std::string section = "[mcp_servers.srv]\ncommand = \"run\"\nenabled = true\n";
  auto set_theme = [&](const char* theme) {
    Json s = client_->result("settings_get");
    s["theme"] = theme;
    (void)client_->result("settings_set", {{"settings", s}});
  };
  struct Row {
    const char* what;
    fs::path file;
    std::string before;
    std::function<void()> rewrite;
  };
  const std::vector<Row> rows = {
      {"mcp_remove of the user's config.toml", home_.home() / ".zivo" / "config.toml",
       "model = \"m\"\napi_key = \"sk-zivo-old-1234\"\n\n" + section,
       [&] {
         EXPECT_EQ(client_->result("mcp_remove", {{"name", "srv"}})["ok"], true);
       }},
      {"secrets_set of secrets.json", home_.app_home() / "secrets.json",
       R"({"officialApiKey":"sk-old-secret-body-1234"})",
       [&] {
         (void)client_->result("secrets_set", {{"officialApiKey", "sk-new-secret-body-5678"}});
       }},
      {"settings_set of settings.json", home_.app_home() / "settings.json", "", [&] { set_theme("dark"); }},
  };
  set_theme("light");
  int n = 0;
  for (const auto& row : rows) {
    if (!row.before.empty()) write_file(row.file, row.before);
    const std::string before = fs::exists(row.file) ? test::read_file(row.file) : std::string();
    ASSERT_FALSE(before.empty()) << row.what;
    const fs::path dotfiles = home_.root() / "dotfiles" / std::to_string(n);
    const fs::path in_project = project / ("early-" + std::to_string(n++) + ".md");
    fs::create_directories(dotfiles);
    fs::create_hard_link(row.file, dotfiles / row.file.filename());
    fs::create_hard_link(row.file, in_project);
    row.rewrite();
    EXPECT_NE(test::read_file(row.file), before) << row.what;
    EXPECT_EQ(test::read_file(dotfiles / row.file.filename()), before) << row.what;
    EXPECT_EQ(test::read_file(in_project), before) << row.what;
    for (const std::string& got :
         {read_absolute(in_project), read_relative(project, in_project.filename().string()),
          read("fs_open_path", {{"path", in_project.string()}}), read_absolute(dotfiles / row.file.filename())})
      EXPECT_EQ(got, Json(kNotAllowed).dump()) << row.what;
  }
  // Known across a restart.
  ::kill(app_->pid, SIGTERM);
  ASSERT_EQ(app_->wait_exit(10s), 0);
  SetUp();
  for (int i = 0; i < n; ++i) {
    const fs::path in_project = project / ("early-" + std::to_string(i) + ".md");
    EXPECT_EQ(read_absolute(in_project), Json(kNotAllowed).dump()) << in_project;
  }
}

// An old link of secrets.json in a trusted project stays refused after a rewrite, a touch and an appended
// byte: the note tells the old copy from a new file on its number by its birth time, not its modification
// time.
TEST_F(PrivateReaders, ATouchedOrAppendedOldLinkOfARewrittenSecretStaysRefused) {
  const fs::path project = home_.root() / "proj";
  trust(project);
  const fs::path secrets = home_.app_home() / "secrets.json", link = project / "old-secrets.json";
  write_file(secrets, R"({"officialApiKey":"sk-old-secret-body-1234"})");
  fs::create_hard_link(secrets, link);
  (void)client_->result("secrets_set", {{"officialApiKey", "sk-new-secret-body-5678"}});
  ASSERT_NE(test::read_file(secrets), test::read_file(link));
  struct statx born {};
  if (::statx(AT_FDCWD, link.c_str(), 0, STATX_BTIME, &born) != 0 || (born.stx_mask & STATX_BTIME) == 0)
    GTEST_SKIP() << "the file system keeps no birth times";
  fs::last_write_time(link, fs::last_write_time(link) + 10s);
  EXPECT_EQ(read_absolute(link), Json(kNotAllowed).dump()) << "touched";
  std::ofstream(link, std::ios::app) << "\n";
  EXPECT_EQ(read_absolute(link), Json(kNotAllowed).dump()) << "a byte appended";
  EXPECT_EQ(read("fs_open_path", {{"path", link.string()}}), Json(kNotAllowed).dump()) << "a byte appended";
}

// An old link of secrets.json that nothing on its inode tells from a new file on its number: under the
// note the build before wrote ([dev, ino, mtime_ns], no birth time) and on a file system that keeps no birth
// times (an ext4 of 128-byte inodes, mounted over the home). A touch and an appended byte leave it refused.
TEST_F(PrivateReaders, AnOldLinkWithoutABirthTimeStaysRefusedTouchedOrAppended) {
  struct Row {
    const char* what;
    bool note_of_the_build_before;
    bool without_birth_times;
  };
  const Row rows[] = {{"under the build before's note", true, false}, {"without birth times", false, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::optional<test::Ext4Image> disk;
    if (row.without_birth_times) {
      if (::geteuid() != 0) GTEST_SKIP() << "mounting an ext4 image on a loop device needs root";
      TearDown();
      client_.reset();
      disk.emplace(home_.root() / "no-birth-times.img", home_.app_home());
      if (const std::string why = disk->make("-I 128"); !why.empty())
        GTEST_SKIP() << "this machine cannot mount an ext4 image: " << why;
      start();
    }
    const fs::path secrets = home_.app_home() / "secrets.json", link = shown() / "old-secrets.json";
    trust(shown());
    write_file(shown() / "ordinary.txt", "ordinary");
    ASSERT_EQ(read_absolute(shown() / "ordinary.txt"), "ordinary");
    write_file(secrets, R"({"officialApiKey":"sk-old-secret-body-1234"})");
    fs::create_hard_link(secrets, link);
    // Last written an hour ago: an appended byte gives it another modification time, whole seconds as a
    // file system of small inodes keeps them.
    fs::last_write_time(link, fs::last_write_time(link) - 1h);
    (void)client_->result("secrets_set", {{"officialApiKey", "sk-new-secret-body-5678"}});
    ASSERT_NE(test::read_file(secrets), test::read_file(link));
    struct statx old {};
    ASSERT_EQ(::statx(AT_FDCWD, link.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &old), 0);
    if (row.without_birth_times) {
      ASSERT_EQ(old.stx_mask & STATX_BTIME, 0u) << "the image keeps birth times";
    }
    if (row.note_of_the_build_before) {
      const fs::path note = home_.app_home() / "replaced-private-files.json";
      fs::remove(note);
      write_file(
          note,
          Json::array({Json::array({static_cast<uint64_t>(makedev(old.stx_dev_major, old.stx_dev_minor)),
                                    static_cast<uint64_t>(old.stx_ino),
                                    static_cast<int64_t>(old.stx_mtime.tv_sec) * 1000000000 + old.stx_mtime.tv_nsec})})
              .dump());
    }
    EXPECT_EQ(read_absolute(link), Json(kNotAllowed).dump()) << "as it was left";
    fs::last_write_time(link, fs::last_write_time(link) + 10s);
    EXPECT_EQ(read_absolute(link), Json(kNotAllowed).dump()) << "touched";
    std::ofstream(link, std::ios::app) << "\n";
    EXPECT_EQ(read_absolute(link), Json(kNotAllowed).dump()) << "a byte appended";
    EXPECT_EQ(read("fs_open_path", {{"path", link.string()}}), Json(kNotAllowed).dump()) << "a byte appended";
    if (disk) {
      TearDown();
      client_.reset();
      EXPECT_TRUE(disk->unmount());
    }
  }
}

// Inside the shown folders a name makes no secret: the user's own files are served by both readers.
TEST_F(PrivateReaders, GenuineFilesNamedLikeSecretsAreServed) {
  trust(shown());
  const std::vector<std::pair<fs::path, std::string>> genuine = {
      {shown() / "Cargo.lock", "Cargo.lock"},
      {shown() / "docs" / "credentials-howto.md", "docs/credentials-howto.md"},
      {home_.app_home() / "attachments" / "team-secrets.json", ""},
  };
  for (const auto& [path, rel] : genuine) {
    write_file(path, "genuine " + path.filename().string());
    EXPECT_EQ(read_absolute(path), "genuine " + path.filename().string()) << path;
    if (!rel.empty()) {
      EXPECT_EQ(read_relative(shown(), rel), "genuine " + path.filename().string()) << rel;
    }
  }
}

// The migration scan reads a client's rule file while it is swapped with a link to the user's SSH key,
// and one that is a hard link to the app's secrets: neither reaches a candidate.
TEST_F(PrivateReaders, MigrationScanReadsNoSwappedLinkAndNoHardLink) {
  const fs::path claude = home_.home() / ".claude";
  write_file(home_.home() / ".ssh" / "id_ed25519", "PRIVATE KEY BODY");
  write_file(claude / "CLAUDE.md", "Ordinary rule.");
  fs::create_symlink(home_.home() / ".ssh" / "id_ed25519", claude / "other.md");
  write_file(home_.app_home() / "secrets.json", R"({"officialApiKey":"sk-stored-key-body"})");
  fs::create_directories(home_.home() / ".codex");
  fs::create_hard_link(home_.app_home() / "secrets.json", home_.home() / ".codex" / "AGENTS.md");
  int ordinary = 0, leaked = 0;
  {
    test::PathSwapper swap(claude / "CLAUDE.md", claude / "other.md");
    for (int i = 0; i < 300; ++i) {
      const Json r = client_->call("client_migration_scan");
      ASSERT_TRUE(r.contains("result")) << r.dump();
      const std::string text = r["result"].dump();
      ordinary += text.find("Ordinary rule.") != std::string::npos;
      leaked += text.find("PRIVATE KEY") != std::string::npos || text.find("sk-stored") != std::string::npos;
    }
  }
  EXPECT_EQ(leaked, 0);
  EXPECT_GT(ordinary, 0);
}

// A project folder swapped again and again with a link to the user's home while the file commands save
// into it, preview from it and patch it: not one byte lands outside, and afterwards nothing outside is
// readable through the scope.
TEST_F(PrivateReaders, AFolderSwappedForALinkLeadsNoSaveOutsideAndWidensNoScope) {
  // The test's own folders lie in the shared temporary folder, whose morvet- entries are in scope: the
  // app gets a temporary folder of its own, so that the user's home here is outside every root.
  TearDown();
  client_.reset();
  fs::create_directories(home_.root() / "tmp");
  test::ScopedEnv tmp("TMPDIR", (home_.root() / "tmp").string());
  SetUp();
  const fs::path project = home_.root() / "proj";
  const fs::path outside = home_.home();
  trust(project);
  write_file(project / "sub" / "victim.txt", "inside");
  write_file(project / "sub" / ".bashrc", "inside");
  write_file(outside / "victim.txt", "OUTSIDE");
  write_file(outside / ".bashrc", "OUTSIDE");
  fs::create_symlink(outside, project / "link");
  ASSERT_EQ(read_absolute(outside / "victim.txt"), Json(kNotAllowed).dump());
  const std::string p = project.string();
  int saved = 0, previewed = 0;
  long swaps = 0;
  {
    test::PathSwapper swapper(project / "sub", project / "link");
    const auto until = std::chrono::steady_clock::now() + 8s;
    while (std::chrono::steady_clock::now() < until) {
      for (const char* name : {"victim.txt", ".bashrc"}) {
        const std::string abs = (project / "sub" / name).string();
        const Json w = client_->call("fs_write_absolute", {{"path", abs}, {"content", "written"}});
        saved += w.contains("result");
        const Json patch = client_->call(
            "apply_file_patch", {{"projectPath", p}, {"path", std::string("sub/") + name}, {"content", "patched"}});
        saved += patch.contains("result") && patch["result"].value("ok", false);
        const std::string shown = read("fs_open_path", {{"path", abs}});
        previewed += shown == "written" || shown == "patched" || shown == "inside";
        (void)client_->call("fs_resolve_path", {{"path", abs}});
      }
    }
    swapper.stop();
    swaps = swapper.swaps();
  }
  EXPECT_GT(swaps, 0);
  EXPECT_GT(saved, 0);
  EXPECT_GT(previewed, 0);
  for (const char* name : {"victim.txt", ".bashrc"}) {
    EXPECT_EQ(test::read_file(outside / name), "OUTSIDE") << name;
    EXPECT_EQ(read_absolute(outside / name), Json(kNotAllowed).dump()) << name;
  }
  const Json w = client_->call("fs_write_absolute", {{"path", (outside / "victim.txt").string()}, {"content", "x"}});
  EXPECT_TRUE(w.contains("error")) << w.dump();
  EXPECT_EQ(test::read_file(outside / "victim.txt"), "OUTSIDE");
}

}  // namespace
}  // namespace morvet
