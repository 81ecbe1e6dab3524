// Writes killed before their rename, with the built binary: what they leave beside the stores and the
// secret files goes at the next start or the next write of the file, and a live writer's stays.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "core/dead_temporaries.hpp"
#include "core/json.hpp"
#include "shell/real_binary.hpp"
#include "support/fake_agent.hpp"
#include "support/killed_writer.hpp"
#include "support/probes.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::KeyedClient;
using test::Proc;
using test::wait_for;
using test::write_file;

// A pid that no process has: a child's, once it is reaped.
pid_t gone_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// The temporaries of writers beside `file` (".<name>.tmp-...").
std::vector<std::string> temporaries_of(const fs::path& file) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(file.parent_path(), ec)) {
    const std::string n = e.path().filename().string();
    if (n.starts_with("." + file.filename().string() + ".tmp-")) out.push_back(n);
  }
  return out;
}

class KilledWrites : public test::StartedBinary {
 protected:
  void set_theme(const char* theme) {
    Json s = client_->result("settings_get");
    s["theme"] = theme;
    (void)client_->result("settings_set", {{"settings", s}});
  }
};

// What killed writers left beside a chat's journal, the settings, the secrets and the user's CLI config
// is gone once the app has started; a temporary that a living writer is filling stays through the start
// and through the file's next write, and so does another writer's look-alike in the CLI's home.
TEST_F(KilledWrites, AStartRemovesWhatDeadWritersLeftAndAWriteLeavesNone) {
  const pid_t gone = gone_pid();
  const std::vector<fs::path> files = {home_.app_home() / "settings.json", home_.app_home() / "secrets.json",
                                       home_.app_home() / "sessions" / "s-1" / "messages.json",
                                       home_.home() / ".zivo" / "config.toml"};
  // Beside the user's CLI config, only a temporary of this home's mark is the app's; an older form
  // there is another writer's look-alike and stays.
  fs::create_directories(home_.app_home());
  const std::string mark = temporary_mark();
  for (const auto& f : files) {
    const bool cli_home = f.parent_path() == home_.home() / ".zivo";
    write_file(f.parent_path() / fmt::format(".{}.tmp-{}{}-3", f.filename().string(), cli_home ? mark + "-" : "", gone),
               std::string(1 << 20, 'x'));
  }
  const fs::path look_alike = home_.home() / ".zivo" / fmt::format(".config.toml.tmp-{}-3", gone);
  write_file(look_alike, "theirs");
  // This test program is a living writer of its own.
  const fs::path live = home_.app_home() / fmt::format(".settings.json.tmp-{}-9", ::getpid());
  write_file(live, "being written");
  start();
  for (const auto& f : files) {
    const size_t kept = f.filename() == "settings.json" || f.filename() == "config.toml" ? 1u : 0u;
    EXPECT_TRUE(wait_for([&] { return temporaries_of(f).size() == kept; })) << f;
  }
  EXPECT_TRUE(fs::exists(look_alike));
  set_theme("dark");
  EXPECT_EQ(temporaries_of(files[0]), std::vector<std::string>{live.filename().string()});
}

// The app killed again and again while it rewrites the settings: at no time is more than one temporary
// left beside them, and after the next start and write none is.
TEST_F(KilledWrites, AKillDuringWritesLeavesAtMostOneAndTheNextWriteNone) {
  const fs::path settings = home_.app_home() / "settings.json";
  for (int round = 0; round < 4; ++round) {
    start();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      KeyedClient c(sock_, key());
      Json s = c.result("settings_get");
      for (int i = 0; !stop && i < 2000; ++i) {
        s["theme"] = i % 2 ? "dark" : "light";
        if (!c.call("settings_set", {{"settings", s}}, 5s).is_object()) break;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 70 * round));
    ::kill(app_->pid, SIGKILL);
    app_->wait_exit(10s);
    app_.reset();
    stop = true;
    writer.join();
    EXPECT_LE(temporaries_of(settings).size(), 1u) << round;
  }
  start();
  set_theme("dark");
  EXPECT_EQ(temporaries_of(settings), std::vector<std::string>{});
}

// An export killed before its rename (the disk slow to rename it, kill -9 meanwhile): the temporary beside
// the file the user picked is gone once the app has started again, and another writer's look-alike beside
// it stays.
TEST_F(KilledWrites, AnExportKilledBeforeItsRenameLeavesNoTemporaryAfterTheNextStart) {
  const fs::path picked = home_.root() / "exports" / "report.csv";
  fs::create_directories(picked.parent_path());
  const std::string look_alike = ".report.csv.tmp-987654321-1";
  write_file(picked.parent_path() / look_alike, "theirs");
  {
    test::ScopedEnv preload("LD_PRELOAD", test::preload_value(MORVET_SLOW_RENAME_LIB));
    test::ScopedEnv name("SLOW_RENAME_NAME", "report.csv");
    test::ScopedEnv ms("SLOW_RENAME_MS", "60000");
    start();
  }
  test::BridgeClient c(sock_);
  c.send({{"id", 1},
          {"invoke", "export_bytes_save"},
          {"args", {{"bytesBase64", "YWJj"}, {"defaultName", "report.csv"}}},
          {"key", key()}});
  Json dialog;
  while (!dialog.is_object()) {
    const Json line = c.next();
    if (line.is_null()) break;
    if (line.value("event", "") == "shell://dialog") dialog = line["payload"];
  }
  ASSERT_TRUE(dialog.is_object()) << "no save dialog came";
  // Answered as the front-end answers it, over a connection of its own.
  test::BridgeClient answer(sock_);
  answer.send({{"id", 2}, {"dialog", dialog["dialogId"]}, {"paths", {picked.string()}}, {"key", key()}});
  EXPECT_EQ(answer.next(), (Json{{"id", 2}, {"result", nullptr}}));
  // Killed once its bytes are in the temporary, so in its held rename: a kill just after the create, before
  // the note names the file it made, leaves a temporary no start can prove its own, which stays.
  const auto written = [&] {
    for (const auto& t : temporaries_of(picked)) {
      std::error_code ec;
      if (t != look_alike && fs::file_size(picked.parent_path() / t, ec) == 3 && !ec) return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_for(written)) << "the export's temporary never came";
  ::kill(app_->pid, SIGKILL);
  app_->wait_exit(10s);
  app_.reset();
  start();
  EXPECT_TRUE(wait_for([&] { return temporaries_of(picked) == std::vector<std::string>{look_alike}; }));
  EXPECT_FALSE(fs::exists(picked));
}

// A killed writer's temporary beside a project's file, and another program exchanging a user's file with it
// again and again (RENAME_EXCHANGE) while the app saves that file the first time: the save's sweep of dead
// writers' temporaries removes none of the user's files, in any of ten rounds.
TEST_F(KilledWrites, TheFirstSavesSweepRemovesNoFileExchangedInAtADeadTemporarysName) {
  start();
  const fs::path project = home_.root() / "project";
  fs::create_directories(project);
  (void)client_->result("project_add", {{"path", project.string()}, {"trust", true}});
  int lost = 0;
  long exchanges = 0;
  for (int round = 0; round < 10; ++round) {
    const fs::path file = project / fmt::format("notes-{}.md", round);
    write_file(file, "v0");
    const pid_t killed = test::writer_inside_its_write(file);
    ::kill(killed, SIGKILL);
    ::waitpid(killed, nullptr, 0);
    const auto temps = temporaries_of(file);
    ASSERT_EQ(temps.size(), 1u) << round;
    const fs::path temp = project / temps[0], mine = project / fmt::format("mine-{}.md", round);
    const std::string bytes = fmt::format("the user's file {}", round);
    write_file(mine, bytes);
    std::atomic<bool> stop{false};
    std::thread racer([&] {
      while (!stop) exchanges += ::renameat2(AT_FDCWD, mine.c_str(), AT_FDCWD, temp.c_str(), RENAME_EXCHANGE) == 0;
    });
    const Json saved = client_->call("fs_write_absolute", {{"path", file.string()}, {"content", "saved"}});
    stop = true;
    racer.join();
    EXPECT_TRUE(saved.contains("result")) << saved.dump();
    bool kept = false;
    for (const fs::path& p : {mine, temp}) kept = kept || (fs::exists(p) && test::read_file(p) == bytes);
    lost += kept ? 0 : 1;
  }
  EXPECT_EQ(lost, 0) << "of 10 rounds";
  EXPECT_GT(exchanges, 0);
}

// An agent that streams paragraphs "k0", "k1", ... (each break saves the streaming answer) and then waits.
Json paragraphs_scenario(int paragraphs) {
  Json steps = Json::array({Json{{"expect", "session/prompt"}}});
  for (int i = 0; i < paragraphs; ++i) {
    steps.push_back({{"send", test::agent_text(fmt::format("k{}\n\n", i))}});
    steps.push_back({{"sleep_ms", 200}});
  }
  steps.push_back({{"expect", "session/cancel"}});
  return {{"version", "morvet 9.9.9"}, {"answer", test::handshake_answers()}, {"steps", std::move(steps)}};
}

// A kill -9 while a streaming save's write into the journal itself is half done (held there by a preloaded
// library; the prompt's row is the first write there, added at the journal's end, and the answer's first
// save wrote a new file and renamed it): the next start shows the prompt and the answer as far as a save got,
// at least up to the save before the held one, in whole chunks as the agent sent them; never a torn journal.
TEST_F(KilledWrites, AKillInsideAStreamingSavesWriteKeepsTheAnswerUpToTheSaveBefore) {
  struct Case {
    const char* name;
    const char* nth;       // the write into the journal itself that is held
    const char* at_least;  // what the answer holds after the next start, at the least
  };
  for (const Case& c : {Case{"the second save in place", "3", "k0\n\nk1\n\n"},
                        Case{"the first save in place", "2", "k0\n\n"}, Case{"the prompt's row", "1", ""}}) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv no_mock("MORVET_GUI_ACP", std::nullopt);
    auto fake = test::install_fake_cli(paragraphs_scenario(12));
    const fs::path flag = home_.root() / "held";
    fs::remove(flag);
    {
      test::ScopedEnv preload("LD_PRELOAD", test::preload_value(MORVET_HELD_JOURNAL_WRITE_LIB));
      test::ScopedEnv nth("HELD_WRITE_NTH", c.nth);
      test::ScopedEnv flagged("HELD_WRITE_FLAG", flag.string());
      start();
    }
    const Json made = client_->result("session_create");
    ASSERT_TRUE(made.is_object() && made["id"].is_string()) << made.dump();
    const std::string sid = made["id"];
    ASSERT_EQ(client_->result("session_connect", {{"sessionId", sid}})["state"], "ready");
    (void)client_->result("session_send", {{"sessionId", sid}, {"text", "the prompt"}});
    ASSERT_TRUE(wait_for([&] { return fs::exists(flag); }, 30s)) << "no save's write was held";
    ::kill(app_->pid, SIGKILL);
    EXPECT_EQ(app_->wait_exit(10s), 128 + SIGKILL);
    app_.reset();
    start();
    const Json rows = client_->result("session_messages", {{"id", sid}});
    ASSERT_TRUE(rows.is_array()) << rows.dump();
    std::string answer;
    bool prompt = false;
    for (const auto& r : rows) {
      prompt = prompt || r.value("content", "") == "the prompt";
      if (r.value("role", "") == "assistant") answer += r.value("content", "");
    }
    EXPECT_TRUE(prompt) << rows.dump();
    EXPECT_EQ(answer.rfind(c.at_least, 0), 0u) << "the answer saved before the held write was lost: " << rows.dump();
    // What it holds is the chunks the agent sent, in order, each whole.
    std::string sent;
    for (int i = 0; i < 12 && sent.size() < answer.size(); ++i) sent += fmt::format("k{}\n\n", i);
    EXPECT_EQ(answer, sent) << rows.dump();
    ::kill(app_->pid, SIGTERM);
    EXPECT_EQ(app_->wait_exit(30s), 0);
    app_.reset();
  }
}

}  // namespace
}  // namespace morvet
