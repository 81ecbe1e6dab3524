// The streaming JSON probe over the out-of-process fake agent: captures, refusals and its deadline.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "core/logging.hpp"
#include "doctor/private_export.hpp"
#include "doctor/streaming_probe.hpp"
#include "stores/settings.hpp"
#include "support/fake_agent.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace morvet::test;

// Runs the streaming JSON probe against a fake agent in a process of its own and checks the reason
// code, the captured text and what is left on disk. use_cli scripts the fake for one version and
// one exact argument string and stores its path as the manual CLI path, so it has to be called
// before run_streaming_json_probe. The reason tells how far the run came, from a missing or too
// old CLI to a full capture. A capture goes to a private folder under TMPDIR, which the fixture
// redirects.
constexpr const char* kProbeArgs =
    "-p Reply with exactly: SMJ_PROBE_OK --always-approve --max-turns 1 --effort low --output-format "
    "streaming-messages-json";

class StreamingProbe : public HomeTest {
 protected:
  void use_cli(const char* version, const Json& cli) {
    // Reset first, because an assignment alone would construct the new fake while the old one
    // still exists.
    fake_.reset();
    fake_ = std::make_unique<FakeAgent>(Json{{"version", version}, {"cli", cli}});
    // A failed ASSERT leaves just this helper; the calling test goes on.
    ASSERT_TRUE(update_settings([](AppSettings& s) {
      s.manualCliPath = fake_agent_path().string();
      return Status{};
    }));
  }
  // The pid of the probe run (the last start record whose argv begins with "-p").
  int probe_pid() const {
    int pid = -1;
    std::ifstream in(fake_->record_path());
    for (std::string line; std::getline(in, line);) {
      // With exceptions turned off, a line that does not parse gives a discarded value, which
      // is_object() then turns away.
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("argv") && !j["argv"].empty() && j["argv"][0] == "-p") pid = j["pid"].get<int>();
    }
    return pid;
  }
  TempDir tmp_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  std::unique_ptr<FakeAgent> fake_;
};

TEST_F(StreamingProbe, CapturesTheOutputInAPrivateFile) {
  // Asking for partial messages puts one more flag at the end, so the script's key has to carry it
  // too.
  use_cli("zivo 0.2.117", {{std::string(kProbeArgs) + " --include-partial-messages", {{"stdout", "{\"a\":1}\n  \n{\"b\":2}\n"}}}});
  auto r = run_streaming_json_probe(true);
  EXPECT_EQ(r.reason, "ok");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.versionSupported, true);
  // Two, not three: the line that holds only blanks is not counted.
  EXPECT_EQ(r.lineCount, 2u);
  EXPECT_TRUE(r.includePartial);
  ASSERT_TRUE(r.outputPath);
  EXPECT_EQ(fs::path(*r.outputPath).parent_path(), tmp_.path() / "morvet-gui-smj-probe");
  EXPECT_EQ(read_file(*r.outputPath), *r.rawNdjson);
  struct stat st {};
  ASSERT_EQ(::stat(r.outputPath->c_str(), &st), 0);
  // The capture is readable and writable by its owner alone, and the folder's 0700 keeps others
  // from entering it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tmp_.path() / "morvet-gui-smj-probe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const Json j = to_json(r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // The names are compared in the order the JSON holds them, so moving a member breaks this as
  // much as renaming one.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "reason", "cliPath", "cliVersion", "versionSupported", "minVersion",
                                            "outputPath", "rawNdjson", "lineCount", "durationMs", "includePartial",
                                            "truncated"}));
}

TEST_F(StreamingProbe, OutcomesWithoutACapture) {
  struct Case {
    const char* version;
    Json run;
    const char* reason;
  };
  // The old version is scripted with output, so a run that got past the version gate would end as
  // ok and be noticed.
  const Case cases[] = {
      {"zivo 0.2.116", Json{{"stdout", "x"}}, "cli_too_old"},
      {"zivo 0.2.120", Json{{"exit", 0}}, "empty"},
      {"zivo 0.2.120", Json{{"exit", 3}, {"stderr", "bad"}}, "spawn_failed"},
  };
  for (const auto& c : cases) {
    use_cli(c.version, {{kProbeArgs, c.run}});
    auto r = run_streaming_json_probe(false);
    EXPECT_EQ(r.reason, c.reason) << c.version << " " << c.run.dump();
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.outputPath);
    EXPECT_FALSE(r.rawNdjson);
  }
  // A non-zero exit that still printed counts as a capture.
  use_cli("zivo 0.2.120", {{kProbeArgs, {{"exit", 1}, {"stdout", "{}"}}}});
  EXPECT_EQ(run_streaming_json_probe(false).reason, "ok");
  ASSERT_TRUE(update_settings([](AppSettings& s) {
    s.manualCliPath = "/nonexistent/zivo";
    return Status{};
  }));
  EXPECT_EQ(run_streaming_json_probe(false).reason, "cli_missing");
}

TEST_F(StreamingProbe, LongOutputIsCutAtACharacterBoundary) {
  // The two-byte character starts on the last byte the limit allows. With a limit of 10 there
  // would be nine letters and then a character on bytes 10 and 11: a cut at 10 would split it, so
  // nine bytes remain.
  std::string big(kStreamingProbeMaxOutput - 1, 'a');
  big += "\xc3\xa9tail";
  use_cli("zivo 0.2.120", {{kProbeArgs, {{"stdout", big}}}});
  auto r = run_streaming_json_probe(false);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.rawNdjson->size(), kStreamingProbeMaxOutput - 1);
}

TEST_F(StreamingProbe, HungCliIsKilledAtTheDeadline) {
  use_cli("zivo 0.2.120", {{kProbeArgs, {{"hang", true}}}});
  // Long enough for the fake agent to start and note its pid on a loaded machine before it is killed.
  auto r = run_streaming_json_probe(false, StreamingProbeLimits{std::chrono::milliseconds(500), std::chrono::milliseconds(1500)});
  EXPECT_EQ(r.reason, "timeout");
  EXPECT_FALSE(r.ok);
  const int pid = probe_pid();
  // -1 means no start record was found, and kill with -1 would ask about every process instead of
  // one.
  ASSERT_GT(pid, 0);
  // Signal 0 sends nothing and just asks whether the pid exists. A zombie would still answer, so a
  // failure shows that the child was also reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "no process is left behind";
}

TEST_F(StreamingProbe, AnUnreadableVersionIsUnknownUntilTheCliAnswers) {
  // The observer holds shares of the list and the mutex, so both live as long as it is registered,
  // even if the test ends early.
  auto targets = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  const uint64_t observer = add_log_observer([targets, mu](const LogRecord& rec) {
    std::lock_guard lock(*mu);
    targets->push_back(rec.target);
  });
  // The name holds no version number, so the probe runs anyway. A failed run leaves
  // versionSupported unset, and one that prints output sets it to true.
  use_cli("zivo dev-build", {{kProbeArgs, {{"exit", 1}}}});
  auto failed = run_streaming_json_probe(false);
  EXPECT_EQ(failed.reason, "spawn_failed");
  EXPECT_FALSE(failed.versionSupported.has_value());
  use_cli("zivo dev-build", {{kProbeArgs, {{"stdout", "{}"}}}});
  auto ok = run_streaming_json_probe(false);
  EXPECT_EQ(ok.reason, "ok");
  EXPECT_EQ(ok.versionSupported, true);
  use_cli("zivo 0.2.116", {{kProbeArgs, {{"stdout", "{}"}}}});
  auto old = run_streaming_json_probe(false);
  EXPECT_EQ(old.versionSupported, false);
  EXPECT_EQ(old.cliVersion, "zivo 0.2.116");
  // Removed before the count, so the observer is no longer registered while the list is read.
  remove_log_observer(observer);
  std::lock_guard lock(*mu);
  EXPECT_EQ(std::count(targets->begin(), targets->end(), "streaming_messages_json"), 3);
}

TEST(StreamingProbeGate, Versions) {
  // 0.2.117 is the lowest version here that passes. A leading word or v and text after the number
  // do no harm, and text without a number gives no answer rather than false.
  EXPECT_EQ(streaming_json_supported("zivo 0.2.116"), false);
  EXPECT_EQ(streaming_json_supported("v0.2.117"), true);
  EXPECT_EQ(streaming_json_supported("zivo 0.3.0 (abc)"), true);
  EXPECT_FALSE(streaming_json_supported("dev").has_value());
}

TEST(StreamingProbeDir, OnlyOurOwnPrivateFolder) {
  TempDir t;
  fs::create_directory(t.path() / "elsewhere");
  // The link leads to an ordinary folder made by the same user, so the refusal is about the link
  // itself.
  fs::create_directory_symlink(t.path() / "elsewhere", t.path() / "morvet-gui-smj-probe");
  EXPECT_FALSE(ensure_private_probe_dir(t.path())) << "a planted link is refused";
  TempDir open;
  fs::create_directory(open.path() / "morvet-gui-smj-probe");
  // The mode is set in a separate step because the umask limits what create_directory gives.
  fs::permissions(open.path() / "morvet-gui-smj-probe", fs::perms::all);
  EXPECT_FALSE(ensure_private_probe_dir(open.path())) << "a folder others may write is refused";
}

}  // namespace
}  // namespace morvet
