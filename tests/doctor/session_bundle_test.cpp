// The session diagnostic bundle: its entries, the transcript, the CLI probe's time limit and the
// command's Save step.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/json_strict.hpp"
#include "core/paths.hpp"
#include "doctor/bundle_files.hpp"
#include "doctor/session_bundle.hpp"
#include "platform/shell.hpp"
#include "stores/path_scope.hpp"
#include "stores/projects.hpp"
#include "stores/secrets.hpp"
#include "stores/sessions_index.hpp"
#include "stores/settings.hpp"
#include "support/path_swapper.hpp"
#include "support/secret_files.hpp"
#include "support/temp_home.hpp"
#include "support/thread_waits.hpp"
#include "zip_reader.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace morvet::test;

// Builds support bundles for one prepared session and reads the zips back to check what goes in
// and what stays out. The constructor fills a temporary home with a session, its project, two
// messages, settings, a relay key, an agent trail and a log, which write_support_bundle gathers
// from. Tests add links, secrets or log text to that home before the call and then scan the
// entries. The trail gathering and the CLI probe are also run on their own, and
// export_session_bundle adds the Save dialog on top.
class SessionBundle : public HomeTest {
 protected:
  // The CLI probe a bundle waits for only so long runs on (its child included) after the bundle gave up
  // on it; it ends before the home goes back, or it would write its child's record into another home. So
  // does the export's reveal of its file in the file manager, from a thread of its own.
  void TearDown() override {
    // EXPECT rather than ASSERT, so a thread that still runs does not stop the wait for the other
    // name.
    for (const char* name : {"export-cli-probe", "reveal-export"})
      EXPECT_TRUE(wait_for_threads_to_end(name)) << name << " still runs";
  }
  SessionBundle() {
    SessionMeta m;
    m.id = "sess-123456789";
    m.title = "Fix it";
    m.projectId = "p1";
    // The trail folder written below has this id as its name, which ties the session to its agent
    // files.
    m.agentSessionId = "agent-9";
    EXPECT_TRUE(upsert_session_meta(m));
    Project p;
    p.id = "p1";
    p.name = "Proj";
    p.path = (home_.root() / "proj").string();
    fs::create_directories(p.path);
    EXPECT_TRUE(save_projects({p}));
    ChatMessageStored a{"m1", "user", "hello \"quoted\"  twice", std::nullopt, {}, false, std::nullopt, std::nullopt};
    // An assistant message with a thought but no text; it still counts towards the messageCount of
    // 2.
    ChatMessageStored b{"m2", "assistant", "", std::string("pondering"), {}, true, std::nullopt, std::string("stop")};
    EXPECT_TRUE(save_messages("sess-123456789", {a, b}));
    EXPECT_TRUE(update_settings([](AppSettings& s) {
      s.sessionDataMode = "shared";
      // The password in this URL must not come out with the settings; a test looks for ":pw@" in
      // every entry.
      s.proxyUrl = "http://bob:pw@proxy:3128";
      return Status{};
    }));
    SecretsFile secrets;
    secrets.relayApiKey = "relay-secret-key-1";
    EXPECT_TRUE(save_secrets(secrets));
    const fs::path agent = cli_home_dir() / "sessions" / "x" / "agent-9";
    // The stored relay key stands in the trail as well, so its removal can be seen in gathered
    // text.
    write_file(agent / "events.jsonl", "{\"k\":\"relay-secret-key-1\"}\n{\"n\":2}\n");
    write_file(home_.app_home() / "logs" / "app.log", "line one\nline two\n");
  }
  TempDir tmp_;
  // Reads the path of tmp_, so it has to be declared after it. The bundle folder is made under
  // TMPDIR, which keeps the zips out of the real temporary folder.
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
};

TEST_F(SessionBundle, HoldsEveryEntryAndEveryJsonParses) {
  // The blanks around the id are trimmed, as the sessionId in meta.json shows.
  auto zip = write_support_bundle("  sess-123456789 ", Json{{"slot", "live"}, {"agentAlive", true}});
  ASSERT_TRUE(zip) << zip.error();
  EXPECT_EQ(zip->parent_path(), tmp_.path() / "morvet-gui-smj-probe");
  // The name takes the first eight characters of the id: sess-123456789 gives sess-123.
  EXPECT_TRUE(zip->filename().string().starts_with("morvet-gui-session-sess-123-"));
  const auto entries = zip_entries(*zip);
  std::vector<std::string> names;
  for (const auto& [name, text] : entries) {
    names.push_back(name);
    if (name.ends_with(".json")) {
      EXPECT_TRUE(parse_json(text)) << name << ": " << text;
    }
    EXPECT_EQ(text.find("relay-secret-key-1"), std::string::npos) << name;
    EXPECT_EQ(text.find(":pw@"), std::string::npos) << name;
  }
  // The order is part of the check, and the fixed positions below rely on it: 0 is meta.json, 2
  // messages.json, 9 events.jsonl and 11 README.txt.
  EXPECT_EQ(names, (std::vector<std::string>{"meta.json", "host/session_meta.json", "host/messages.json",
                                             "host/transcript.md", "host/settings.json", "host/runtime.json",
                                             "host/project.json", "host/cli_probe.json", "logs/app.log",
                                             "agent/events.jsonl", "agent/resolved.json", "README.txt"}));
  const Json meta = *parse_json(entries[0].second);
  EXPECT_EQ(meta["sessionId"], "sess-123456789");
  EXPECT_EQ(meta["projectName"], "Proj");
  EXPECT_EQ(meta["agentDirFound"], true);
  EXPECT_EQ(meta["messageCount"], 2);
  EXPECT_EQ(meta["hasRuntimeSnapshot"], true);
  EXPECT_TRUE(meta["generatedAt"].get<std::string>().ends_with("+00:00"));
  // Quotes and the double space come back unchanged, so ordinary text passes through the redaction
  // as it was.
  EXPECT_EQ((*parse_json(entries[2].second))[0]["content"], "hello \"quoted\"  twice");
  // Just the key is replaced, so the line is still valid JSON and its neighbour is untouched.
  EXPECT_EQ(entries[9].second, "{\"k\":\"[REDACTED]\"}\n{\"n\":2}\n");
  EXPECT_TRUE(entries[11].second.starts_with("Morvet GUI session diagnostic bundle\n\nSession: sess-123456789\nTitle: Fix it\n"));
}

TEST_F(SessionBundle, LinksAreTakenOnlyWhenTheyStayInTheSessionFolder) {
  const fs::path agent = cli_home_dir() / "sessions" / "x" / "agent-9";
  write_file(home_.home() / ".aws" / "credentials", "aws_secret_access_key = LEAKED\n");
  write_file(home_.home() / "elsewhere" / "notes.md", "LEAKED too\n");
  // Two of the links lead out of the session folder, one to a file and one to a whole folder. The
  // third points to a file inside it and is taken under its own name.
  fs::create_symlink(home_.home() / ".aws" / "credentials", agent / "creds.txt");
  fs::create_symlink(home_.home() / "elsewhere", agent / "linked-folder");
  fs::create_symlink(agent / "events.jsonl", agent / "again.jsonl");
  auto zip = write_support_bundle("sess-123456789", std::nullopt);
  ASSERT_TRUE(zip) << zip.error();
  std::vector<std::string> agent_entries;
  for (const auto& [name, text] : zip_entries(*zip)) {
    EXPECT_EQ(text.find("LEAKED"), std::string::npos) << name;
    // agent/resolved.json is left aside because the bundle makes it itself; it is there even when
    // no agent folder is found.
    if (name.starts_with("agent/") && name != "agent/resolved.json") agent_entries.push_back(name);
  }
  std::sort(agent_entries.begin(), agent_entries.end());
  EXPECT_EQ(agent_entries, (std::vector<std::string>{"agent/again.jsonl", "agent/events.jsonl"}));
}

// A thread swaps a trail file with a link to the user's AWS credentials (renameat2 RENAME_EXCHANGE)
// while the trail is gathered again and again: the credentials never go in.
TEST_F(SessionBundle, ALinkSwappedInWhileGatheringTakesNothingOutside) {
  const fs::path agent = cli_home_dir() / "sessions" / "x" / "agent-9";
  write_file(home_.home() / ".aws" / "credentials", "LEAKED-AWS-KEY\n");
  write_file(agent / "notes.md", "ordinary notes\n");
  fs::create_symlink(home_.home() / ".aws" / "credentials", agent / "swap.md");
  int ordinary = 0, leaked = 0;
  {
    // Both names exist all the time, because the two are exchanged in one step. What changes, at
    // any point of a gathering, is whether notes.md is the file or the link.
    test::PathSwapper swapper(agent / "notes.md", agent / "swap.md");
    for (int i = 0; i < 1500; ++i) {
      for (const auto& e : choose_agent_trail(agent)) {
        ordinary += e.text == "ordinary notes\n";
        leaked += e.text.find("LEAKED") != std::string::npos;
      }
    }
    swapper.stop();
  }
  EXPECT_EQ(leaked, 0);
  // Without this the test would also pass if the trail had never yielded the file at all.
  EXPECT_GT(ordinary, 0);
}

// A hard link to a secret file of a home, in the trail or among the logs, is the secret under another
// name: it stays out of the bundle, for every secret file any subsystem writes.
TEST_F(SessionBundle, HardLinksToSecretFilesStayOut) {
  const fs::path agent = cli_home_dir() / "sessions" / "x" / "agent-9";
  std::vector<fs::path> secrets;
  for (const auto& row : app_home_secret_files()) {
    const fs::path p = home_.app_home() / row.path;
    // secrets.json was written by the constructor and holds the relay key that the scan below
    // looks for; overwriting it would make that check empty.
    if (row.path != std::string("secrets.json")) write_file(p, "ROW-SECRET-BODY\n");
    secrets.push_back(p);
  }
  write_file(home_.home() / ".zivo" / "auth.json", "ROW-SECRET-BODY\n");
  secrets.push_back(home_.home() / ".zivo" / "auth.json");
  // The secret files were created after the fixture was set up, so the path scope is refreshed
  // before the bundle is built.
  refresh_path_scope_roots();
  int n = 0;
  // The numbered names give no hint of the secret behind them, so a link cannot be kept out by its
  // name.
  for (const auto& p : secrets) fs::create_hard_link(p, agent / ("h-" + std::to_string(n++) + ".json"));
  // Needs bridge.key to be among the rows written above; creating a link to a missing file throws.
  fs::create_hard_link(home_.app_home() / "bridge.key", home_.app_home() / "logs" / "linked.log");
  auto zip = write_support_bundle("sess-123456789", std::nullopt);
  ASSERT_TRUE(zip) << zip.error();
  std::vector<std::string> names;
  for (const auto& [name, text] : zip_entries(*zip)) {
    EXPECT_EQ(text.find("ROW-SECRET"), std::string::npos) << name;
    EXPECT_EQ(text.find("relay-secret-key-1"), std::string::npos) << name;
    names.push_back(name);
  }
  // The ordinary files must still be there, since a bundle that dropped everything would pass the
  // scan above.
  EXPECT_NE(std::find(names.begin(), names.end(), "agent/events.jsonl"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "logs/app.log"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "logs/linked.log"), names.end());
}

TEST_F(SessionBundle, HeldSecretsAndTokenShapesStayOut) {
  // These two secrets live in files of their own, outside secrets.json, and are then quoted in the
  // notes as plain text.
  write_file(home_.app_home() / "membership_session.json", R"(["mbr-session-token-123","u",null,null,null,null,"https://a","c","t"])");
  write_file(home_.app_home() / "cloud_device.json",
             R"({"deviceId":"d","deviceSecret":"device-secret-4567","name":"n","linkedAt":"t"})");
  // This token is stored nowhere in the home, so it can be recognised only by its shape: the
  // prefix and the 40 characters after it.
  const std::string github = "github_pat_" + std::string(40, 'P');
  const fs::path agent = cli_home_dir() / "sessions" / "x" / "agent-9";
  write_file(agent / "notes.md", "token mbr-session-token-123, device device-secret-4567, pat " + github + "\n");
  auto zip = write_support_bundle("sess-123456789", std::nullopt);
  ASSERT_TRUE(zip) << zip.error();
  bool saw_notes = false;
  for (const auto& [name, text] : zip_entries(*zip)) {
    // c_str() gives the list a single element type; a std::string next to the literals would not
    // compile.
    for (const std::string s : {"mbr-session-token-123", "device-secret-4567", github.c_str()}) {
      EXPECT_EQ(text.find(s), std::string::npos) << name << " holds " << s;
    }
    saw_notes = saw_notes || name == "agent/notes.md";
  }
  // The scan would prove nothing if notes.md had been left out, so its presence is checked too.
  EXPECT_TRUE(saw_notes);
}

// The relay key written URL-encoded, or broken across two lines, stays out of the session bundle.
TEST_F(SessionBundle, EncodedAndWrappedKeysStayOut) {
  // %72 is the letter r, so the first line holds relay-secret-key-1 once decoded. The second line
  // breaks the same key after relay-secret.
  write_file(home_.app_home() / "logs" / "app.log",
             "url https://h/?k=%72elay-secret-key-1\nsplit relay-secret\n-key-1 end\n");
  auto zip = write_support_bundle("sess-123456789", std::nullopt);
  ASSERT_TRUE(zip) << zip.error();
  bool saw_log = false;
  for (const auto& [name, text] : zip_entries(*zip)) {
    if (name.rfind("logs/", 0) != 0) continue;
    saw_log = true;
    // Parts are searched for because the log never held the key in one plain piece: a search for
    // the whole key would pass even with no redaction.
    for (const char* part : {"elay-secret-key-1", "relay-secret", "-key-1"}) {
      EXPECT_EQ(text.find(part), std::string::npos) << name << " holds " << part << ": " << text;
    }
  }
  EXPECT_TRUE(saw_log);
}

TEST_F(SessionBundle, OrphanSessionAndMissingProject) {
  // With the list emptied, the new session points to a project that is not there. It has no
  // agentSessionId either, so no trail can be found.
  ASSERT_TRUE(save_projects({}));
  SessionMeta m;
  m.id = "lone";
  m.projectId = "gone";
  ASSERT_TRUE(upsert_session_meta(m));
  auto zip = write_support_bundle("lone", std::nullopt);
  ASSERT_TRUE(zip) << zip.error();
  const auto entries = zip_entries(*zip);
  const Json meta = *parse_json(entries[0].second);
  EXPECT_EQ(meta["projectId"], "gone");
  EXPECT_TRUE(meta["projectName"].is_null());
  EXPECT_EQ(meta["agentDirFound"], false);
  EXPECT_EQ(meta["hasRuntimeSnapshot"], false);
  // The project and runtime entries are left out when there is nothing to put in them, while
  // agent/resolved.json stays and gives the reason.
  for (const auto& [name, text] : entries) {
    EXPECT_NE(name, "host/project.json");
    EXPECT_NE(name, "host/runtime.json");
    if (name == "agent/resolved.json") {
      EXPECT_EQ(*parse_json(text), (Json{{"pathExists", false},
                                         {"reason", "agent session directory not found (orphan, recycled, or never connected)"}}));
    }
  }
  EXPECT_EQ(write_support_bundle("x", std::nullopt).error(), "session not found: x");
  // Blanks alone are an empty id after trimming, which has its own error, distinct from an unknown
  // id.
  EXPECT_EQ(write_support_bundle("  ", std::nullopt).error(), "session id is empty");
}

TEST_F(SessionBundle, SlowCliProbeGivesTheTimeoutRecord) {
  // The program sleeps for one second, fifty times the 20 ms limit below, so the probe gives up
  // long before it answers.
  const fs::path cli = home_.add_program("slowcli", "sleep 1\necho zivo 0.2.120");
  ASSERT_TRUE(update_settings([&](AppSettings& s) {
    s.manualCliPath = cli.string();
    return Status{};
  }));
  const Json probe = probe_cli_for_export(cli.string(), std::chrono::milliseconds(20));
  // found is null rather than false: after a timeout it is not known whether the CLI is there.
  EXPECT_EQ(probe, (Json{{"found", nullptr}, {"reason", "cli_probe_timeout"}, {"skipped", true}, {"timeoutSecs", 2}}));
}

TEST_F(SessionBundle, CommandOffersTheZipAndACancelKeepsIt) {
  TempDir cfg;
  platform::Shell shell(cfg.path());
  EXPECT_EQ(export_session_bundle(&shell, " \t", std::nullopt).error(), "session id is empty");
  // No dialog answer is queued, which counts as a cancel, so the reply names the zip where it was
  // first written.
  auto r = export_session_bundle(&shell, "sess-123456789", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["ok"], true);
  const fs::path kept = (*r)["path"].get<std::string>();
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_EQ((*r)["sizeBytes"], fs::file_size(kept));
  bool offered = false;
  for (const auto& op : shell.operations()) offered = offered || op.find("Save session diagnostic bundle") != std::string::npos;
  EXPECT_TRUE(offered);
}

TEST(Transcript, BlocksAndBlankLines) {
  // A tool message with blank text is dropped whole, its thought included. An assistant message
  // with just a thought is kept and shows it in a details block.
  ChatMessageStored tool{"t", "tool", "  ", std::string("only thought"), {}, false, std::nullopt, std::nullopt};
  ChatMessageStored thought{"a", "assistant", "", std::string("hmm"), {}, false, std::nullopt, std::nullopt};
  ChatMessageStored gaps{"u", "user", "one\n\n\n\n\ntwo", std::nullopt, {}, false, std::nullopt, std::nullopt};
  const std::string md = build_transcript_markdown("  ", std::nullopt, std::string(""), "s", {tool, thought, gaps});
  EXPECT_TRUE(md.starts_with("# Untitled\n\n- Session: s\n- Exported: ")) << md;
  EXPECT_EQ(md.find("only thought"), std::string::npos);
  // The messages were given no time, so the line under the heading shows the epoch.
  EXPECT_NE(md.find("## Assistant\n*1970-01-01T00:00:00+00:00*\n\n<details>\n<summary>Thinking</summary>\n\nhmm\n\n</details>\n\n## User"),
            std::string::npos) << md;
  EXPECT_NE(md.find("one\n\ntwo\n"), std::string::npos);
  // Runs of blank lines shrink to one: the five line breaks between "one" and "two" become two,
  // and nowhere do three in a row remain.
  EXPECT_EQ(md.find("\n\n\n"), std::string::npos);
}

}  // namespace
}  // namespace morvet
