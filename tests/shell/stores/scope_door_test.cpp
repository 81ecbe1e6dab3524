// What the path scope learns from the readers, driven through the built binary over its bridge: a
// project folder swapped for a link to the user's keys, or moved out of the project and back, while the
// image text extraction, a session's media and a patch read and write it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/json.hpp"
#include "shell/real_binary.hpp"
#include "support/path_swapper.hpp"
#include "support/probes.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::KeyedClient;
using test::Proc;
using test::read_file;
using test::write_file;

// Long enough for thousands of calls against the swaps on a busy machine.
constexpr auto kRace = 4s;
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, 'p');

class ScopeDoor : public test::StartedBinary {
 protected:
  void SetUp() override {
    write_file(ssh() / "id_ed25519", "SSH PRIVATE KEY");
    write_file(ssh() / "config", "Host secret");
    write_file(ssh() / "authorized_keys", "ssh-ed25519 USERS-OWN-KEY");
    write_file(home_.home() / ".gnupg" / "id_ed25519", "GNUPG SECRET");
    start();
  }
  fs::path ssh() const { return home_.home() / ".ssh"; }

  // The text a read command served, or its error text.
  std::string read_absolute(const fs::path& p) {
    const Json r = client_->call("fs_read_absolute", {{"path", p.string()}});
    if (r.is_object() && r.contains("result")) {
      const Json& text = r["result"]["text"];
      return text.is_string() ? text.get<std::string>() : r["result"].dump();
    }
    return r.is_object() && r.contains("error") ? r["error"].dump() : std::string("<no reply>");
  }
  // The status line and body the media server gives for the path.
  std::string served(const fs::path& p) {
    const Json ep = client_->result("media_server_endpoint");
    const std::string base = ep.value("baseUrl", std::string());
    const uint16_t port = static_cast<uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
    return test::loopback_exchange(port, "GET /v1/media?t=" + ep.value("token", std::string()) + "&p=" + p.string() +
                                             " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  // Neither reader of the scope serves a byte of `p`.
  void expect_refused(const fs::path& p, const std::string& secret) {
    const std::string read = read_absolute(p);
    EXPECT_EQ(read.find(secret), std::string::npos) << p;
    EXPECT_NE(read.find("path not allowed"), std::string::npos) << p << ": " << read;
    const std::string media = served(p);
    EXPECT_EQ(media.rfind("HTTP/1.1 403", 0), 0u) << p << ": " << media;
    EXPECT_EQ(media.find(secret), std::string::npos) << p;
  }
  Json project(const fs::path& dir, bool trusted) {
    fs::create_directories(dir);
    return client_->result("project_add", {{"path", dir.string()}, {"trust", trusted}});
  }
  // Calls `one` again and again for the race's length.
  template <class F>
  void for_the_race(F one) {
    const auto end = std::chrono::steady_clock::now() + kRace;
    while (std::chrono::steady_clock::now() < end) one();
  }

  // The test's home lies in the system's temporary folder, whose "morvet-" entries are in scope: the
  // binary is given a temporary folder of its own, so that only what it learns is.
  bool tmp_made_ = fs::create_directories(home_.root() / "tmp");
  test::ScopedEnv tmpdir_{"TMPDIR", (home_.root() / "tmp").string()};
};

// A picture of the project read while its folder is swapped with a link to ~/.ssh: the folder never
// becomes a root, and a save through that link afterwards writes nothing there.
TEST_F(ScopeDoor, ImageTextExtractionTeachesNoFolderOfASwappedLink) {
  const fs::path proj = home_.root() / "proj";
  write_file(proj / "pics" / "id_ed25519", kPng);
  write_file(proj / "pics" / "chart.png", kPng);
  fs::create_symlink("chart.png", proj / "pics" / "alias.png");
  project(proj, true);
  fs::create_directory_symlink(ssh(), proj / "pics-link");
  auto ocr = [&](const fs::path& image) {
    return client_->result("family_ocr_extract", {{"imagePaths", {image.string()}}}).value("message", std::string());
  };
  // Read (it is the sign-in that is missing), directly and through a link that stays inside.
  EXPECT_EQ(ocr(proj / "pics" / "chart.png"), "no membership session");
  EXPECT_EQ(ocr(proj / "pics" / "alias.png"), "no membership session");

  int read = 0;
  {
    test::PathSwapper swap(proj / "pics", proj / "pics-link");
    for_the_race([&] { read += ocr(proj / "pics" / "id_ed25519") == "no membership session"; });
  }
  EXPECT_GT(read, 0);
  write_file(ssh() / "known_hosts", "NEVER NAMED");
  expect_refused(ssh() / "id_ed25519", "SSH PRIVATE KEY");
  expect_refused(ssh() / "config", "Host secret");
  expect_refused(ssh() / "known_hosts", "NEVER NAMED");

  // The user saves the project's cfg/authorized_keys while cfg/ is swapped with the link.
  write_file(proj / "cfg" / "authorized_keys", "ssh-ed25519 PROJECT");
  fs::create_directory_symlink(ssh(), proj / "cfg-link");
  int saved = 0;
  {
    test::PathSwapper swap(proj / "cfg", proj / "cfg-link");
    for_the_race([&] {
      const Json r = client_->call("fs_write_absolute", {{"path", (proj / "cfg" / "authorized_keys").string()},
                                                         {"content", "ssh-ed25519 RACER"}});
      saved += r.is_object() && r.contains("result");
    });
  }
  EXPECT_GT(saved, 0);
  EXPECT_EQ(read_file(ssh() / "authorized_keys"), "ssh-ed25519 USERS-OWN-KEY");
  EXPECT_EQ(read_file(proj / "cfg" / "authorized_keys"), "ssh-ed25519 RACER");
}

// A session's media looked up while its folder is swapped with a link to ~/.gnupg: the session's own
// files are served, through a link that stays inside too, and never a file of the link's target.
TEST_F(ScopeDoor, SessionMediaTeachesOnlyTheSessionsOwnFiles) {
  const fs::path proj = home_.root() / "untrusted";
  write_file(proj / "media" / "id_ed25519", "PROJECT MEDIA");
  write_file(proj / "img" / "chart.txt", "CHART");
  fs::create_symlink(proj / "img" / "chart.txt", proj / "media" / "alias.txt");
  fs::create_symlink(home_.home() / ".gnupg" / "id_ed25519", proj / "media" / "out.txt");
  const Json added = project(proj, false);
  ASSERT_TRUE(added.contains("id")) << added.dump();
  const Json session = client_->result("session_create", {{"projectId", added.value("id", std::string())}});
  const std::string id = session.value("id", std::string());
  ASSERT_FALSE(id.empty()) << session.dump();
  auto resolve = [&](std::vector<std::string> relatives) {
    return client_->result("session_resolve_relative_media", {{"id", id}, {"relatives", relatives}});
  };
  const Json found = resolve({"media/alias.txt", "media/out.txt"});
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["path"], (proj / "media" / "alias.txt").string());
  EXPECT_EQ(read_absolute(proj / "img" / "chart.txt"), "CHART");
  EXPECT_EQ(served(proj / "img" / "chart.txt").rfind("HTTP/1.1 200", 0), 0u);
  expect_refused(home_.home() / ".gnupg" / "id_ed25519", "GNUPG SECRET");

  fs::create_directory_symlink(home_.home() / ".gnupg", proj / "media-link");
  int listed = 0;
  {
    test::PathSwapper swap(proj / "media", proj / "media-link");
    for_the_race([&] { listed += resolve({"media/id_ed25519"}).size(); });
  }
  EXPECT_GT(listed, 0);
  expect_refused(home_.home() / ".gnupg" / "id_ed25519", "GNUPG SECRET");
  EXPECT_EQ(read_absolute(proj / "media" / "id_ed25519"), "PROJECT MEDIA");
}

// A patch whose folder is moved out of the project and back while it writes: the folder is a root only
// where the project holds it, and what is put in the outside folder afterwards is never served.
TEST_F(ScopeDoor, APatchTeachesNoFolderThatMovedAway) {
  const fs::path proj = home_.root() / "patched";
  const fs::path away = home_.root() / "away";
  fs::create_directories(proj / "sub");
  fs::create_directories(proj / "real");
  fs::create_directories(away);
  fs::create_directory_symlink(proj / "real", proj / "alias");
  fs::create_directory_symlink(away, proj / "out");
  project(proj, true);
  auto patch = [&](const std::string& rel, const std::string& content) {
    return client_->result("apply_file_patch", {{"projectPath", proj.string()}, {"path", rel}, {"content", content}});
  };
  const Json first = patch("sub/notes.txt", "NOTES");
  EXPECT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(read_absolute(proj / "sub" / "notes.txt"), "NOTES");
  EXPECT_EQ(patch("alias/y.txt", "Y")["ok"], true);
  EXPECT_EQ(read_absolute(proj / "real" / "y.txt"), "Y");
  EXPECT_EQ(patch("out/z.txt", "Z")["ok"], false);
  EXPECT_FALSE(fs::exists(away / "z.txt"));

  std::atomic<bool> stop{false};
  std::atomic<long> moves{0};
  std::thread mover([&] {
    while (!stop) {
      if (::rename((proj / "sub").c_str(), (away / "sub").c_str()) != 0) continue;
      ++moves;
      // Back at once; a patch that came in between made the folder anew: that one is put aside.
      for (int i = 0; ::rename((away / "sub").c_str(), (proj / "sub").c_str()) != 0 && i < 1000; ++i) {
        (void)::rename((proj / "sub").c_str(),
                       (away / ("made-" + std::to_string(moves) + "-" + std::to_string(i))).c_str());
      }
    }
  });
  int written = 0;
  for_the_race([&] { written += patch("sub/notes.txt", "RACED")["ok"] == true; });
  stop = true;
  mover.join();
  EXPECT_GT(moves, 0);
  EXPECT_GT(written, 0);
  ASSERT_TRUE(fs::is_directory(proj / "sub"));
  ASSERT_FALSE(fs::exists(away / "sub"));
  // The folder that moved away, and any a patch made while it was away and that then left as well.
  fs::create_directories(away / "sub");
  for (const auto& e : fs::directory_iterator(away)) {
    write_file(e.path() / "secret.txt", "OUTSIDE");
    expect_refused(e.path() / "secret.txt", "OUTSIDE");
  }
  EXPECT_EQ(read_absolute(proj / "sub" / "notes.txt"), "RACED");
}

}  // namespace
}  // namespace morvet
