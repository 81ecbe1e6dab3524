// The connect's edit of config.toml beside another program that writes the file in place with pauses.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "agent_config/agent_home_config.hpp"
#include "agent_config/home_switches.hpp"
#include "core/file_rest.hpp"
#include "core/file_rest_seam.hpp"
#include "core/file_writers.hpp"
#include "core/process.hpp"
#include "core/writer_watch_seam.hpp"
#include "support/file_rest_short.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::HomeTest;
using test::LogCapture;
using test::read_file;
using test::write_file;
using namespace std::chrono_literals;

// The rest window for the scope, the test program's short one restored after.
class ScopedRest {
 public:
  explicit ScopedRest(FileRestTiming timing) : before_(file_rest_timing()) { set_file_rest_timing_for_tests(timing); }
  ~ScopedRest() { set_file_rest_timing_for_tests(before_); }
  ScopedRest(const ScopedRest&) = delete;
  ScopedRest& operator=(const ScopedRest&) = delete;

 private:
  FileRestTiming before_;
};

// The user's text: top-level keys only, so that the connect's keys, when written, follow it whole.
const std::string kFirst = "model = \"mine\"\nmodel_reasoning_effort = \"high\"\n";
const std::string kRest = "approval_policy = \"on-request\"\nnotes = \"written by a slow generator\"\n";

// The switches a spawn writes, the connect's one edit of the file.
AgentHomeSwitches connect_switches() {
  AgentHomeSwitches s;
  s.permission_policy = "auto";
  s.subagents = true;
  s.memory = true;
  return s;
}

class ConfigWriters : public HomeTest {
 protected:
  fs::path config() const { return home_.app_home() / "agent-home" / "config.toml"; }

  // A shell writing the file through the one descriptor its redirection opened (truncating it at once):
  // `script` runs with $1 the file, $2 and $3 the two parts of the text.
  Child start_writer(const std::string& script) const { return start_writer_of(config(), script); }
  Child start_writer_of(const fs::path& file, const std::string& script) const {
    fs::create_directories(file.parent_path());
    Command cmd("/bin/sh",
                {"-c", "{ " + script + "; } > \"$1\"", "writer", file.string(), kFirst, kRest, released().string()});
    cmd.set_env("PATH", "/usr/bin:/bin");  // its `sleep`, where the test home's PATH has none
    cmd.stdout_mode = Stdio::Null;
    cmd.stderr_mode = Stdio::Null;
    auto child = spawn(cmd);
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error());
    return child ? std::move(*child) : Child{};
  }

  // A writer's pause that lasts until the test lets it go (`release_writer`), at most 20 s: a writer held
  // past the window on purpose, however long the edit beside it takes on a busy machine.
  // Its `sleep`s write nowhere: one that kept the writer's file open would be a writer of its own, the one a look
  // at the file's holders might name.
  static constexpr const char* kPauseUntilReleased =
      "i=0; while [ ! -e \"$4\" ] && [ $i -lt 400 ]; do sleep 0.05 >/dev/null; i=$((i+1)); done";
  fs::path released() const { return home_.bin() / "writer-released"; }
  void release_writer() const {
    fs::create_directories(released().parent_path());
    write_file(released(), "");
  }

  // Waits (bounded) until the writer has got the file to `text`.
  static bool wait_for_text(const fs::path& path, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      if (fs::exists(path, ec) && read_file(path) == text) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  static void wait_for_end(Child& writer) {
    auto end = writer.wait_for(10s);
    ASSERT_TRUE(end.has_value()) << end.error();
    ASSERT_TRUE(end->has_value()) << "the writer did not end within 10 s";
    EXPECT_TRUE((*end)->success());
  }

  // The writer's whole text, followed by the connect's keys when the edit wrote them.
  void expect_writers_text_kept() const {
    const std::string after = read_file(config());
    EXPECT_EQ(after.rfind(kFirst + kRest, 0), 0u) << after;
  }

  void expect_connects_keys() const {
    const std::string after = read_file(config());
    EXPECT_EQ(after.rfind(kFirst + kRest, 0), 0u) << after;
    EXPECT_NE(after.find("permission_mode = \"auto\""), std::string::npos) << after;
  }
};

// `generate > config.toml` from a slow source: the file is empty for the pause. A connect in the pause
// writes nothing over it (or, when the writer ends first, sets its keys after the writer's text); a
// connect after the writer's end sets them.
TEST_F(ConfigWriters, ATruncateThenPauseWriterKeepsEveryByte) {
  const ScopedRest rest({300ms, 2s});
  for (const char* pause : {"0.4", "1"}) {
    SCOPED_TRACE(pause);
    write_file(config(), "model = \"old\"\n");
    test::wait_for_file_rest();
    LogCapture logs;
    Child writer = start_writer(std::string("sleep ") + pause + "; printf %s \"$2$3\"");
    ASSERT_TRUE(wait_for_text(config(), "")) << "the writer did not truncate the file within 5 s";
    const auto held = sync_agent_home_switches("independent", connect_switches());
    wait_for_end(writer);
    expect_writers_text_kept();
    if (!held) {
      EXPECT_TRUE(logs.contains("held back")) << held.error();
    }
    ASSERT_TRUE(sync_agent_home_switches("independent", connect_switches()).has_value());
    expect_connects_keys();
  }
}

// A writer that writes the first half (TOML whole in itself), pauses a second and writes the rest: the
// connect waits for the file to come to rest under the application's window and edits the whole text.
TEST_F(ConfigWriters, AHalfThenPauseWriterKeepsTheRest) {
  const ScopedRest rest(FileRestTiming{});
  write_file(config(), "model = \"old\"\n");
  Child writer = start_writer("printf %s \"$2\"; sleep 1; printf %s \"$3\"");
  ASSERT_TRUE(wait_for_text(config(), kFirst)) << "the writer did not write its first half within 5 s";
  const auto st = sync_agent_home_switches("independent", connect_switches());
  wait_for_end(writer);
  ASSERT_TRUE(st.has_value()) << st.error();
  expect_connects_keys();
}

// The agent's JSON settings, which the connect's edit writes after config.toml, the same: a writer that
// wrote a first part and writes the rest after a pause longer than the window holds it open meanwhile,
// and no connect renames over it; once it has ended and the file is at rest, a connect writes the settings.
TEST_F(ConfigWriters, TheAgentsSettingsHeldOpenByAWriterAreNotRenamedOver) {
  const ScopedRest rest({100ms, 600ms});
  const fs::path settings = home_.app_home() / "agent-home" / ".claude" / "settings.json";
  const std::string mine = "{\"mine\": true}";
  Child writer =
      start_writer_of(settings, std::string("printf %s '{\"mine\":'; ") + kPauseUntilReleased + "; printf %s ' true}'");
  ASSERT_TRUE(wait_for_text(settings, "{\"mine\":")) << "the writer did not write its first part within 5 s";
  LogCapture logs;
  const auto held = sync_agent_home_switches("independent", connect_switches());
  release_writer();
  wait_for_end(writer);
  EXPECT_FALSE(held.has_value());
  EXPECT_TRUE(logs.contains("holds it open for writing"));
  EXPECT_EQ(read_file(settings), mine);
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(sync_agent_home_switches("independent", connect_switches()).has_value());
  EXPECT_NE(read_file(settings).find("\"defaultMode\": \"auto\""), std::string::npos) << read_file(settings);
}

// Beside them: a writer that has ended leaves a file the connect edits, waiting at most the window, and a
// file at rest (or as this process's own last edit left it) is edited at once.
TEST_F(ConfigWriters, AFinishedWriterStillGetsTheConnectsKeys) {
  const ScopedRest rest({300ms, 2s});
  Child writer = start_writer("printf %s \"$2$3\"");
  wait_for_end(writer);
  ASSERT_TRUE(sync_agent_home_switches("independent", connect_switches()).has_value());
  expect_connects_keys();
}

TEST_F(ConfigWriters, AFileAtRestIsEditedAtOnce) {
  write_file(config(), kFirst + kRest);
  std::this_thread::sleep_for(1100ms);
  const ScopedRest rest({1s, 3s});
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(sync_agent_home_switches("independent", connect_switches()).has_value());
  AgentHomeSwitches other = connect_switches();
  other.memory = false;
  ASSERT_TRUE(sync_agent_home_switches("independent", other).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "an edit waited for a file already at rest";
  expect_connects_keys();
  EXPECT_NE(read_file(config()).find("[memory]\nenabled = false\n"), std::string::npos);
}

// A file that never comes to rest: the edit gives up after its bound with the writer's bytes kept, and
// the connect's next edit at once does not wait a second bound.
TEST_F(ConfigWriters, AFileThatKeepsChangingIsGivenUpWithinOneBound) {
  const ScopedRest rest({100ms, 600ms});
  Child writer = start_writer("i=0; while [ $i -lt 40 ]; do echo \"k$i = $i\"; sleep 0.05; i=$((i+1)); done");
  ASSERT_TRUE(wait_for_text(config(), "k0 = 0\n")) << "the writer did not start within 5 s";
  LogCapture logs;
  const auto started = std::chrono::steady_clock::now();
  const auto first = sync_agent_home_switches("independent", connect_switches());
  const auto second = sync_agent_home_switches("independent", connect_switches());
  const auto took = std::chrono::steady_clock::now() - started;
  wait_for_end(writer);
  ASSERT_FALSE(first.has_value());
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(first.error().find("kept changing"), std::string::npos) << first.error();
  EXPECT_TRUE(logs.contains("given up"));
  EXPECT_LT(took, 1200ms) << "the second edit waited a bound of its own";
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  EXPECT_EQ(read_file(config()), lines);
}

// A writer that opens the file between the edit's read and its rename (and ends, its bytes still to
// come for all the edit can tell) breaks the edit's lease: the edit leaves the file and edits it again,
// from what it holds then. A reader opening it then leaves the edit as it was.
TEST_F(ConfigWriters, ALeaseBrokenBeforeTheRenameLeavesTheFile) {
  const ScopedRest rest({100ms, 3s});
  struct Case {
    const char* what;
    const char* script;  // $1 the file
    int edits;
  };
  const Case cases[] = {
      {"a writer opens it", ": >> \"$1\"", 2},
      {"a reader opens it", ": < \"$1\"", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(config(), kFirst);
    std::this_thread::sleep_for(150ms);
    bool opened = false;
    set_writer_look_seam_for_tests([&] {
      if (std::exchange(opened, true)) return;
      Command cmd("/bin/sh", {"-c", c.script, "opener", config().string()});
      cmd.stdout_mode = Stdio::Null;
      cmd.stderr_mode = Stdio::Null;
      auto child = spawn(cmd);
      ASSERT_TRUE(child.has_value()) << child.error();
      wait_for_end(*child);
    });
    int edits = 0;
    const auto st = edit_agent_config_file_if(config(), [&](const std::string& text) -> std::optional<std::string> {
      ++edits;
      return text + "k = 1\n";
    });
    set_writer_look_seam_for_tests(nullptr);
    ASSERT_TRUE(st.has_value()) << st.error();
    EXPECT_TRUE(opened);
    EXPECT_EQ(edits, c.edits);
    EXPECT_EQ(read_file(config()), kFirst + "k = 1\n");
  }
}

// Where the file system refuses leases, /proc still finds the writer that holds the file open past the
// window (named by its pid), and a writer that has ended leaves the file to the edit.
TEST_F(ConfigWriters, AFileSystemRefusingLeasesStillGetsTheProcLook) {
  const ScopedRest rest({100ms, 600ms});
  set_leases_refused_for_tests(true);
  {
    Child writer = start_writer(std::string("printf %s \"$2\"; ") + kPauseUntilReleased + "; printf %s \"$3\"");
    EXPECT_TRUE(wait_for_text(config(), kFirst)) << "the writer did not write its first half within 5 s";
    const auto held = sync_agent_home_switches("independent", connect_switches());
    release_writer();
    wait_for_end(writer);
    ASSERT_FALSE(held.has_value());
    EXPECT_NE(held.error().find("process " + std::to_string(writer.pid()) + " holds it open for writing"),
              std::string::npos)
        << held.error();
    expect_writers_text_kept();
  }
  std::this_thread::sleep_for(700ms);
  const auto edited = sync_agent_home_switches("independent", connect_switches());
  set_leases_refused_for_tests(false);
  ASSERT_TRUE(edited.has_value()) << edited.error();
  expect_connects_keys();
}

}  // namespace
}  // namespace morvet
