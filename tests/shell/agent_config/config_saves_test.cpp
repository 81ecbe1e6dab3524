// The agent home's config.toml shared with the user's editor through the built binary: a user's save
// that lands while a session connect writes its switches is never lost, and the connect never leaves
// the file shorter than what the user saved.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "agent_config/toml_value.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "shell/real_binary.hpp"
#include "stores/settings.hpp"
#include "support/fake_agent.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::KeyedClient;
using test::Proc;

// The editor's two ways of saving: its own file renamed over the old one, or the old one rewritten.
void save_by_rename(const fs::path& path, const std::string& text) {
  const fs::path tmp = path.string() + ".editor-swap";
  test::write_file(tmp, text);
  fs::rename(tmp, path);
}
void save_in_place(const fs::path& path, const std::string& text) { test::write_file(path, text); }

// Sessions connect to the fake agent, with auto-wake on: every connect has a key of its own to write.
class ConfigSaves : public test::RealBinary {
 protected:
  void SetUp() override {
    ASSERT_TRUE(update_settings([&](AppSettings& s) {
      s.manualCliPath = test::fake_agent_path().string();
      s.autoWakeEnabled = true;
      return Status{};
    }));
  }
  fs::path config() const { return home_.app_home() / "agent-home" / "config.toml"; }
  fs::path claude() const { return home_.app_home() / "agent-home" / ".claude" / "settings.json"; }
  // A new session connected; false (with the reply traced) when it did not come up.
  bool connect(KeyedClient& c) {
    const std::string sid = c.result("session_create")["id"];
    Json connected = c.call("session_connect", {{"sessionId", sid}});
    EXPECT_EQ(connected.value("result", Json()).value("state", ""), "ready") << connected.dump();
    return connected.value("result", Json()).value("state", "") == "ready";
  }

  test::FakeAgent fake_{{{"version", "morvet 9.9.9"}, {"answer", test::handshake_answers()}}};
  test::ScopedEnv no_mock_{"MORVET_GUI_ACP", std::nullopt};
};

// Rounds of a user's edit saved 0 to 1.5 s after a connect, by rename and in place, into a 500 KB
// file (a long developer_instructions): each save is there once the connect is done, whole.
TEST_F(ConfigSaves, AUserSaveDuringAConnectIsNeverLost) {
  std::string instructions;
  while (instructions.size() < 500 * 1024) instructions += "Keep every answer short and cite the file you read. ";
  // The user's buffer: never the workbench's keys, so that every connect has keys to write.
  std::string buffer = "model = \"m\"\ndeveloper_instructions = \"\"\"\n" + instructions + "\n\"\"\"\n";
  fs::create_directories(config().parent_path());
  test::write_file(config(), buffer);
  Proc app = launch_listening();
  KeyedClient c(sock_, key());
  ASSERT_TRUE(c.connected());
  const std::chrono::milliseconds delays[] = {0ms, 300ms, 600ms, 900ms, 1200ms, 1500ms};
  int round = 0;
  for (auto delay : delays) {
    for (auto save : {save_by_rename, save_in_place}) {
      ++round;
      SCOPED_TRACE(testing::Message() << "round " << round << ", saved " << delay.count() << " ms after the connect, "
                                      << (save == save_by_rename ? "by rename" : "in place"));
      const std::string sid = c.result("session_create")["id"];
      // Saves every 25 ms up to the delay (an editor's autosave), each adding a line; the last one counts.
      std::thread user([&, delay, round, save] {
        const auto start = std::chrono::steady_clock::now();
        for (int k = 0;; ++k) {
          const auto at = start + std::chrono::milliseconds(25 * k);
          if (at > start + delay && k > 0) break;
          std::this_thread::sleep_until(at);
          buffer += "note_" + std::to_string(round) + "_" + std::to_string(k) + " = " + std::to_string(k) + "\n";
          save(config(), buffer);
        }
      });
      Json connected = c.call("session_connect", {{"sessionId", sid}});
      user.join();
      EXPECT_EQ(connected.value("result", Json()).value("state", ""), "ready") << connected.dump();
      // What the connect still had under way ends within its bounded retries.
      std::this_thread::sleep_for(1s);
      const std::string now = test::read_file(config());
      ASSERT_TRUE(now.starts_with(buffer.substr(0, buffer.find("note_")))) << "the user's text was cut";
      for (size_t at = buffer.find("note_"); at != std::string::npos; at = buffer.find("note_", at + 1)) {
        const std::string line = buffer.substr(at, buffer.find('\n', at) - at);
        ASSERT_NE(now.find(line + "\n"), std::string::npos) << "lost: " << line;
      }
      EXPECT_GE(now.size(), buffer.size());
      auto doc = parse_toml_document(now);
      ASSERT_TRUE(doc) << doc.error();
      EXPECT_EQ((*doc)["developer_instructions"], instructions + "\n");
    }
  }
  EXPECT_EQ(::kill(app.pid, SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(30s), 0);
}

// A program writing the file in place through the one descriptor its shell's redirection opened (and
// truncated at once) with a pause between its writes, while a session connects: `generate > config.toml`
// from a slow source, and a writer of a first half (TOML whole in itself) that pauses before the rest.
// Every byte it wrote is in the file once it and the connect are done, and a connect after it sets the
// workbench's keys after that text.
TEST_F(ConfigSaves, AnInPlaceWriterPausingDuringAConnectKeepsEveryByte) {
  const std::string first = "model = \"m\"\nmodel_reasoning_effort = \"high\"\n";
  const std::string rest = "notes = \"the rest, after the pause\"\n";
  fs::create_directories(config().parent_path());
  test::write_file(config(), "model = \"old\"\n");
  Proc app = launch_listening();
  KeyedClient c(sock_, key());
  ASSERT_TRUE(c.connected());
  struct Writer {
    const char* name;
    const char* script;  // $1 the file, $2 and $3 the two parts of the text
  };
  const Writer writers[] = {
      {"truncated, 0.4 s, then the text", "sleep 0.4; printf %s \"$2$3\""},
      {"truncated, 1 s, then the text", "sleep 1; printf %s \"$2$3\""},
      {"a first half, 1 s, then the rest", "printf %s \"$2\"; sleep 1; printf %s \"$3\""},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    Command cmd("/bin/sh",
                {"-c", std::string("{ ") + w.script + "; } > \"$1\"", "writer", config().string(), first, rest});
    cmd.set_env("PATH", "/usr/bin:/bin");  // its `sleep`, where the test home's PATH has none
    cmd.stdout_mode = Stdio::Null;
    cmd.stderr_mode = Stdio::Null;
    auto writer = spawn(cmd);
    ASSERT_TRUE(writer.has_value()) << writer.error();
    const std::string sid = c.result("session_create")["id"];
    Json connected = c.call("session_connect", {{"sessionId", sid}});
    EXPECT_EQ(connected.value("result", Json()).value("state", ""), "ready") << connected.dump();
    auto end = writer->wait_for(10s);
    ASSERT_TRUE(end.has_value()) << end.error();
    ASSERT_TRUE(end->has_value()) << "the writer did not end within 10 s";
    ASSERT_TRUE((*end)->success());
    // What the connect still had under way ends within the edit's bound.
    std::this_thread::sleep_for(3500ms);
    EXPECT_TRUE(test::read_file(config()).starts_with(first + rest)) << test::read_file(config());
    const std::string again = c.result("session_create")["id"];
    Json reconnected = c.call("session_connect", {{"sessionId", again}});
    EXPECT_EQ(reconnected.value("result", Json()).value("state", ""), "ready") << reconnected.dump();
    const std::string after = test::read_file(config());
    EXPECT_TRUE(after.starts_with(first + rest)) << after;
    EXPECT_NE(after.find("auto_wake_enabled = true"), std::string::npos) << after;
    test::write_file(config(), "model = \"old\"\n");
  }
  EXPECT_EQ(::kill(app.pid, SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(30s), 0);
}

// Writers that hold the file open for writing past the rest window: `generate > config.toml` pausing
// 2.5 s or 4 s with a connect 0.3 s into the pause, the same once the file has rested empty (a connect
// 1.8 s in), a first half (TOML whole in itself) then a pause, and a writer filling it through a shared
// mapping, whose writes leave the file's times alone. No connect renames over the file while one of them
// holds it: every byte it wrote is there once it ends, and a connect after it sets the workbench's keys.
TEST_F(ConfigSaves, AWriterHoldingTheFilePastTheRestWindowKeepsEveryByte) {
  const std::string first = "model = \"m\"\nmodel_reasoning_effort = \"high\"\n";
  const std::string rest = "notes = \"the rest, after the pause\"\n";
  fs::create_directories(config().parent_path());
  test::write_file(config(), "model = \"old\"\n");
  Proc app = launch_listening();
  KeyedClient c(sock_, key());
  ASSERT_TRUE(c.connected());
  struct Writer {
    const char* name;
    const char* script;  // $1 the file, $2 and $3 the two parts of the text; none: the mapping writer
    std::string begun;   // what the file holds once the writer is under way
    std::chrono::milliseconds connect_at;
  };
  const Writer writers[] = {
      {"truncated, 2.5 s, then the text; a connect 0.3 s in", "sleep 2.5; printf %s \"$2$3\"", "", 300ms},
      {"truncated, 4 s, then the text; a connect 0.3 s in", "sleep 4; printf %s \"$2$3\"", "", 300ms},
      {"truncated, 2.5 s, then the text; a connect 1.8 s in", "sleep 2.5; printf %s \"$2$3\"", "", 1800ms},
      {"a first half, 2.5 s, then the rest", "printf %s \"$2\"; sleep 2.5; printf %s \"$3\"", first, 300ms},
      {"through a mapping: the size, a first half, 2 s, the rest", nullptr, first + std::string(rest.size(), '\0'),
       300ms},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    Command cmd =
        w.script
            ? Command("/bin/sh",
                      {"-c", std::string("{ ") + w.script + "; } > \"$1\"", "writer", config().string(), first, rest})
            : Command(std::string(MORVET_TEST_BINARY_DIR) + "/mmap_writer", {config().string(), first, rest, "2000"});
    cmd.set_env("PATH", "/usr/bin:/bin");  // its `sleep`, where the test home's PATH has none
    cmd.stdout_mode = Stdio::Null;
    cmd.stderr_mode = Stdio::Null;
    if (!w.script) fs::remove(config());  // the mapping writer makes the file afresh
    const auto started = std::chrono::steady_clock::now();
    auto writer = spawn(cmd);
    ASSERT_TRUE(writer.has_value()) << writer.error();
    ASSERT_TRUE(test::wait_for([&] { return fs::exists(config()) && test::read_file(config()) == w.begun; }, 5s))
        << "the writer did not get under way within 5 s";
    std::this_thread::sleep_until(started + w.connect_at);
    const std::string sid = c.result("session_create")["id"];
    Json connected = c.call("session_connect", {{"sessionId", sid}});
    EXPECT_EQ(connected.value("result", Json()).value("state", ""), "ready") << connected.dump();
    auto end = writer->wait_for(10s);
    ASSERT_TRUE(end.has_value()) << end.error();
    ASSERT_TRUE(end->has_value()) << "the writer did not end within 10 s";
    ASSERT_TRUE((*end)->success());
    // What the connect still had under way ends within the edit's bound.
    std::this_thread::sleep_for(3500ms);
    EXPECT_TRUE(test::read_file(config()).starts_with(first + rest)) << test::read_file(config());
    const std::string again = c.result("session_create")["id"];
    Json reconnected = c.call("session_connect", {{"sessionId", again}});
    EXPECT_EQ(reconnected.value("result", Json()).value("state", ""), "ready") << reconnected.dump();
    const std::string after = test::read_file(config());
    EXPECT_TRUE(after.starts_with(first + rest)) << after;
    EXPECT_NE(after.find("auto_wake_enabled = true"), std::string::npos) << after;
    test::write_file(config(), "model = \"old\"\n");
  }
  EXPECT_EQ(::kill(app.pid, SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(30s), 0);
}

// config.toml a link to a file the user keeps elsewhere (dotfiles, a script): a connect's keys go into
// the file it leads to, which keeps its bits and its owner; the link stays a link.
TEST_F(ConfigSaves, ALinkedConfigsTargetKeepsItsModeAndOwner) {
  struct Target {
    const char* name;
    const char* text;
    mode_t mode;
  };
  const Target targets[] = {
      {"zivo.toml", "model = \"m\"\n", 0644},
      {"setup.sh", "#!/bin/sh\n# settings kept with the script\n", 0755},
  };
  const bool root = ::geteuid() == 0;
  fs::create_directories(config().parent_path());
  for (const auto& t : targets) {
    const fs::path target = home_.home() / "dotfiles" / t.name;
    test::write_file(target, t.text);
    ::chmod(target.c_str(), t.mode);
    // Another user's file where the test may give it one: the edit gives it back.
    if (root) {
      ASSERT_EQ(::chown(target.c_str(), 4321, 4322), 0);
    }
  }
  Proc app = launch_listening();
  KeyedClient c(sock_, key());
  ASSERT_TRUE(c.connected());
  for (const auto& t : targets) {
    SCOPED_TRACE(t.name);
    const fs::path target = home_.home() / "dotfiles" / t.name;
    fs::remove(config());
    fs::create_symlink(target, config());
    const std::string sid = c.result("session_create")["id"];
    Json connected = c.call("session_connect", {{"sessionId", sid}});
    EXPECT_EQ(connected.value("result", Json()).value("state", ""), "ready") << connected.dump();
    EXPECT_TRUE(fs::is_symlink(config()));
    const std::string after = test::read_file(target);
    EXPECT_TRUE(after.starts_with(t.text)) << after;
    EXPECT_NE(after.find("auto_wake_enabled = true"), std::string::npos) << after;
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, t.mode);
    if (root) {
      EXPECT_EQ(st.st_uid, 4321u);
      EXPECT_EQ(st.st_gid, 4322u);
    }
  }
  EXPECT_EQ(::kill(app.pid, SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(30s), 0);
}

// The app's document for the default policy, as the connect writes it.
constexpr const char* kAppClaudeSettings = "{\n  \"permissions\": {\n    \"defaultMode\": \"default\"\n  }\n}";

// Links in the agent home to files the user keeps elsewhere: the user's own settings.json (a hook that
// guards their shell, env, allowed tools, their mode) keeps every byte but the app's mode; one that is no
// JSON object, and a shell script made config.toml, are left byte for byte, the connect saying so.
TEST_F(ConfigSaves, ALinkedFileIsTheUsersOwnAndKeepsItsBytes) {
  const std::string users_settings =
      "{\n  \"hooks\": {\n    \"PreToolUse\": [\n      {\"matcher\": \"Bash\", \"hooks\": [{\"type\": \"command\", "
      "\"command\": \"~/.claude/guard.sh\"}]}\n    ]\n  },\n  \"env\": {\"EDITOR\": \"vim\", \"N\": "
      "123456789012345678901234567890},\n  \"permissions\": {\n    \"allow\": [\"Bash(git status)\", \"Read\"],\n    "
      "\"defaultMode\": \"acceptEdits\"\n  }\n}\n";
  std::string users_settings_after = users_settings;
  users_settings_after.replace(users_settings.find("acceptEdits"), 11, "default");
  struct Case {
    const char* name;
    fs::path link;
    fs::path target;
    std::string text;
    mode_t mode;
    std::string want;
    const char* says;  // in the connect's warning; none when the connect is silent
  };
  const Case cases[] = {
      {"the user's settings.json", claude(), home_.home() / ".claude" / "settings.json", users_settings, 0644,
       users_settings_after, nullptr},
      {"a settings.json that is no JSON object", claude(), home_.home() / "dotfiles" / "claude.json",
       "[\"not\", \"an object\"]\n", 0600, "[\"not\", \"an object\"]\n", "settings.json left as it is: it leads to "},
      {"a shell script as config.toml", config(), home_.home() / "bin" / "hello.sh", "#!/bin/sh\necho hello\n", 0755,
       "#!/bin/sh\necho hello\n", "config.toml left as it is: it leads to "},
  };
  for (const auto& t : cases) {
    test::write_file(t.target, t.text);
    ::chmod(t.target.c_str(), t.mode);
  }
  // Written a moment ago, a file may be another writer's pause: the connects find these at rest.
  std::this_thread::sleep_for(1600ms);
  Proc app = launch_listening();
  KeyedClient c(sock_, key());
  ASSERT_TRUE(c.connected());
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    fs::create_directories(t.link.parent_path());
    fs::remove(config());
    fs::remove(claude());
    fs::create_symlink(t.target, t.link);
    const size_t log_from = test::read_file(err_).size();
    ASSERT_TRUE(connect(c));
    EXPECT_TRUE(fs::is_symlink(t.link));
    EXPECT_EQ(test::read_file(t.target), t.want);
    struct stat st {};
    ASSERT_EQ(::stat(t.target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, t.mode);
    const std::string log = test::read_file(err_).substr(log_from);
    // Said by the connect, whichever of its edits met the link: the spawn's or its own.
    const bool warned = log.find("sync agent permission prefs: ") != std::string::npos ||
                        log.find("sync agent home settings: ") != std::string::npos;
    if (t.says) {
      EXPECT_TRUE(warned) << log;
      EXPECT_NE(log.find(std::string(t.says) + t.target.string()), std::string::npos) << log;
    } else {
      EXPECT_FALSE(warned) << log;
    }
    // The agent home's config.toml is the app's own, written as ever; settings.json follows it only.
    if (t.link == config()) EXPECT_FALSE(fs::exists(claude()));
    else EXPECT_NE(test::read_file(config()).find("permission_mode = \"default\""), std::string::npos) << log;
  }
  EXPECT_EQ(::kill(app.pid, SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(30s), 0);
}

// The app's own settings.json whatever it holds (a more permissive mode and stray bytes that are not
// UTF-8, a document of other keys) is replaced by the user's policy at the next connect; beside it, a
// writer that pauses in it during a connect keeps every byte it wrote.
TEST_F(ConfigSaves, TheAppsOwnSettingsTakeTheUsersPolicyAndAPausingWriterKeepsItsBytes) {
  fs::create_directories(claude().parent_path());
  Proc app = launch_listening();
  KeyedClient c(sock_, key());
  ASSERT_TRUE(c.connected());
  for (const std::string& held : {std::string("{\"permissions\": {\"defaultMode\": \"bypassPermissions\"}}\xff\xfe"),
                                  std::string("{\"other\": 1, \"permissions\": {\"allow\": []}}")}) {
    SCOPED_TRACE(held);
    test::write_file(claude(), held);
    std::this_thread::sleep_for(1600ms);  // at rest: no writer's pause
    ASSERT_TRUE(connect(c));
    EXPECT_EQ(test::read_file(claude()), kAppClaudeSettings);
    EXPECT_FALSE(fs::is_symlink(claude()));
  }
  const std::string first = "{\"permissions\": ";
  const std::string rest = "{\"defaultMode\": \"plan\"}}";
  Command cmd("/bin/sh", {"-c", "{ printf %s \"$2\"; sleep 2.5; printf %s \"$3\"; } > \"$1\"", "writer",
                          claude().string(), first, rest});
  cmd.set_env("PATH", "/usr/bin:/bin");
  cmd.stdout_mode = Stdio::Null;
  cmd.stderr_mode = Stdio::Null;
  auto writer = spawn(cmd);
  ASSERT_TRUE(writer.has_value()) << writer.error();
  ASSERT_TRUE(test::wait_for([&] { return test::read_file(claude()) == first; }, 5s));
  ASSERT_TRUE(connect(c));
  auto end = writer->wait_for(10s);
  ASSERT_TRUE(end.has_value()) << end.error();
  ASSERT_TRUE(end->has_value()) << "the writer did not end within 10 s";
  ASSERT_TRUE((*end)->success());
  std::this_thread::sleep_for(3500ms);  // what the connect still had under way ends within the edit's bound
  EXPECT_EQ(test::read_file(claude()), first + rest);
  EXPECT_EQ(::kill(app.pid, SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(30s), 0);
}

// A connect that spawns sets its keys (the permission keys, the route's pins, the switches) in one edit:
// config.toml is replaced once; the next connect, which finds every key in place, replaces it not at all.
TEST_F(ConfigSaves, AConnectReplacesTheConfigOnceAndNotAtAllWithEveryKeyInPlace) {
  fs::create_directories(config().parent_path());
  test::write_file(config(), "model = \"m\"\n");
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Each replace's temporary file made too: the kernel merges like events that follow each other unread.
  ASSERT_GE(::inotify_add_watch(watch, config().parent_path().c_str(), IN_MOVED_TO | IN_CREATE), 0);
  // The renames onto config.toml since the last count.
  const auto replaced = [&] {
    int n = 0;
    alignas(struct inotify_event) char buf[8192];
    for (ssize_t got; (got = ::read(watch, buf, sizeof buf)) > 0;) {
      for (char* at = buf; at < buf + got;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(at);
        n += (e->mask & IN_MOVED_TO) != 0 && e->len > 0 && std::string(e->name) == "config.toml";
        at += sizeof(struct inotify_event) + e->len;
      }
    }
    return n;
  };
  Proc app = launch_listening();
  KeyedClient c(sock_, key());
  ASSERT_TRUE(c.connected());
  struct Round {
    const char* what;
    int replaced;
  };
  for (const Round r : {Round{"keys missing", 1}, Round{"every key in place", 0}}) {
    SCOPED_TRACE(r.what);
    (void)replaced();
    const std::string sid = c.result("session_create")["id"];
    Json connected = c.call("session_connect", {{"sessionId", sid}});
    EXPECT_EQ(connected.value("result", Json()).value("state", ""), "ready") << connected.dump();
    EXPECT_EQ(replaced(), r.replaced);
  }
  EXPECT_NE(test::read_file(config()).find("auto_wake_enabled = true"), std::string::npos);
  ::close(watch);
  EXPECT_EQ(::kill(app.pid, SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(30s), 0);
}

}  // namespace
}  // namespace morvet
