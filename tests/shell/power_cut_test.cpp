// The built binary with its home on an ext4 image that is cut off as by a power failure after a settings
// change, a turn and a turn still streaming: every store comes back intact (or quarantined), with what was
// saved before the turn in progress; stores a cut left empty or cut short are quarantined at the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/store_lock.hpp"
#include "shell/real_binary.hpp"
#include "stores/message_journal.hpp"
#include "stores/projects.hpp"
#include "stores/sessions_index.hpp"
#include "stores/settings.hpp"
#include "support/ext4_image.hpp"
#include "support/fake_agent.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Ext4Image;
using test::KeyedClient;
using test::Proc;
using test::wait_for;

class PowerCut : public test::RealBinary {
 protected:
  void start() {
    const std::string old_key = fs::exists(key_path_) ? key() : "";
    app_.emplace(test::launch(home_, {"--start-in-tray"}, err_));
    ASSERT_TRUE(wait_for(
        [&] {
          return fs::exists(sock_) && fs::exists(key_path_) && key() != old_key &&
                 test::BridgeClient(sock_).connected();
        },
        60s));
  }

  test::ScopedEnv no_mock_{"MORVET_GUI_ACP", std::nullopt};
  std::optional<Proc> app_;
};

Json cut_agent_chunk(const std::string& text) {
  return {
      {"send",
       {{"jsonrpc", "2.0"},
        {"method", "session/update"},
        {"params",
         {{"sessionId", "agent-1"},
          {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}}}}}};
}

// An agent that answers the first prompt and is still answering the second when the power goes: its
// paragraph break makes the app save the streaming answer, and it then waits until the app is gone.
Json cut_agent_scenario() {
  Json steps =
      Json::array({Json{{"expect", "session/prompt"}, {"save", "p1"}}, cut_agent_chunk("the first answer"),
                   Json{{"send", {{"jsonrpc", "2.0"}, {"id", "$p1"}, {"result", {{"stopReason", "end_turn"}}}}}},
                   Json{{"expect", "session/prompt"}}, cut_agent_chunk("the answer in progress\n\nmore"),
                   Json{{"expect", "session/cancel"}}});
  return {{"version", "morvet 9.9.9"}, {"answer", test::handshake_answers()}, {"steps", std::move(steps)}};
}

bool is_session_event(const Json& e, const char* event, const std::string& sid) {
  const Json& p = e["payload"];
  return e["event"] == event && p.is_object() && p.contains("sessionId") && p["sessionId"] == sid;
}

// The stores the run wrote that read neither as JSON nor, after an unflushed save, from the version it
// kept aside.
std::vector<std::string> damaged_stores(const fs::path& app_home, const std::string& sid) {
  std::vector<std::string> out;
  for (const fs::path& p :
       {app_home / "settings.json", app_home / "sessions_index.json", app_home / "sessions" / sid / "messages.json",
        app_home / "agent-home" / ".claude" / "settings.json"}) {
    const std::string text = fs::exists(p) ? test::read_file(p) : std::string("(missing)");
    if (!Json::parse(text, nullptr, false).is_discarded()) continue;
    const fs::path kept = store_previous_path(p);
    if (fs::exists(kept) && !Json::parse(test::read_file(kept), nullptr, false).is_discarded()) continue;
    out.push_back(fs::relative(p, app_home).string() + ": " + std::to_string(text.size()) + " bytes");
  }
  return out;
}

// Three times: a settings change, a whole turn and a turn still streaming, then the cut once the journal
// has committed the renames. What was saved before the turn in progress is all there after it.
TEST_F(PowerCut, EveryStoreOutlivesACutAfterASettingsChangeAndATurn) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting an ext4 image on a loop device needs root";
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Ext4Image disk(home_.root() / "disk.img", home_.app_home());
    if (const std::string why = disk.make(); !why.empty())
      GTEST_SKIP() << "this machine cannot mount an ext4 image: " << why;
    auto fake = test::install_fake_cli(cut_agent_scenario());
    start();
    std::string sid;
    bool changed = false;
    {
      KeyedClient c(sock_, key());
      Json settings = c.result("settings_get");
      ASSERT_TRUE(settings.contains("keepTrayForSchedules")) << settings.dump();
      changed = !settings["keepTrayForSchedules"].get<bool>();
      settings["keepTrayForSchedules"] = changed;
      (void)c.result("settings_set", {{"settings", settings}});
      const Json made = c.result("session_create");
      ASSERT_TRUE(made.is_object() && made["id"].is_string()) << made.dump();
      sid = made["id"];
      EXPECT_EQ(c.result("session_connect", {{"sessionId", sid}})["state"], "ready");
      size_t from = c.mark();
      (void)c.result("session_send", {{"sessionId", sid}, {"text", "the whole turn"}});
      // The turn's end is the ready state after its answer: the connect's own ready state may still be
      // on its way to the client after the send's reply.
      const long answered = c.wait_event(
          [&](const Json& e) {
            return is_session_event(e, "session://stream", sid) &&
                   e["payload"].value("text", "").find("the first answer") != std::string::npos;
          },
          from);
      ASSERT_GE(answered, 0) << "the first answer never reached the client";
      ASSERT_GE(c.wait_event(
                    [&](const Json& e) {
                      return is_session_event(e, "session://state", sid) && e["payload"].value("state", "") == "ready";
                    },
                    static_cast<size_t>(answered)),
                0)
          << "the first turn did not end";
      (void)c.result("session_send", {{"sessionId", sid}, {"text", "the turn in progress"}});
      // The streaming answer's save has renamed its journal into place (unflushed).
      ASSERT_TRUE(wait_for(
          [&] {
            return test::read_file(home_.app_home() / "sessions" / sid / "messages.json")
                       .find("the answer in progress") != std::string::npos;
          },
          20s))
          << "the streaming answer was never saved";
    }
    // The renames reach the journal while the data of an unflushed file would still wait in memory. They
    // may have been committed already when the count is read, and an idle app gives the journal nothing
    // more to commit: the test's own small writes beside the stores keep a transaction coming each second,
    // so the second commit after the count is one that began after the renames.
    const long seen = disk.commits();
    ASSERT_GE(seen, 0) << "no journal statistics for the image";
    int ticks = 0;
    ASSERT_TRUE(wait_for(
        [&] {
          std::ofstream(home_.app_home() / ".journal-tick", std::ios::trunc) << ++ticks;
          return disk.commits() >= seen + 2;
        },
        60s))
        << "the journal committed nothing";
    ASSERT_TRUE(disk.cut());
    EXPECT_EQ(::kill(app_->pid, SIGKILL), 0);
    EXPECT_EQ(app_->wait_exit(10s), 128 + SIGKILL);
    app_.reset();
    ASSERT_TRUE(disk.unmount());
    ASSERT_EQ(disk.mount(), "");
    EXPECT_EQ(damaged_stores(home_.app_home(), sid), std::vector<std::string>{}) << "stores a power cut emptied";
    start();
    {
      KeyedClient again(sock_, key());
      EXPECT_EQ(again.result("settings_get")["keepTrayForSchedules"], changed) << "the settings change was lost";
      const Json listed = again.result("sessions_list");
      EXPECT_NE(listed.dump().find(sid), std::string::npos) << "the chat left the index: " << listed.dump();
      const std::string rows = again.result("session_messages", {{"id", sid}}).dump();
      for (const char* kept : {"the whole turn", "the first answer", "the turn in progress"})
        EXPECT_NE(rows.find(kept), std::string::npos) << kept << " was lost: " << rows;
    }
    EXPECT_EQ(::kill(app_->pid, SIGTERM), 0);
    EXPECT_EQ(app_->wait_exit(30s), 0);
    app_.reset();
    ASSERT_TRUE(disk.unmount());
    fs::remove(home_.root() / "disk.img");
  }
}

// The quarantined copies of `store` (its "<stem>.corrupt-<stamp>.json" files), as their texts.
std::vector<std::string> quarantined_copies(const fs::path& store) {
  std::vector<std::string> out;
  const std::string prefix = store.stem().string() + ".corrupt-";
  for (const auto& e : fs::directory_iterator(store.parent_path()))
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(test::read_file(e.path()));
  return out;
}

struct DamageCase {
  const char* name;
  // What the cut left of a store's text.
  std::string (*damage)(const std::string& text);
  // Whether an unflushed write kept the index's last flushed version aside (a cut while an answer streamed).
  bool index_kept_aside;
};

class DamagedStores : public PowerCut, public ::testing::WithParamInterface<DamageCase> {};

// A home the cut left with empty or cut-short stores: the started app reports and quarantines each (the
// damaged bytes kept), reads none of them as an empty store it may write over, and gives the index back
// from the version an unflushed write kept aside.
TEST_P(DamagedStores, AreQuarantinedAndReportedWhenTheAppStarts) {
  const DamageCase& c = GetParam();
  auto made = create_session_record(std::nullopt, std::string("kept chat"), false);
  ASSERT_TRUE(made) << made.error();
  ChatMessageStored row;
  row.id = "u1";
  row.role = "user";
  row.content = "hello";
  row.createdAt = utc_now();
  ASSERT_TRUE(upsert_message(made->id, row));
  ASSERT_TRUE(update_settings([](AppSettings& s) {
    s.keepTrayForSchedules = !s.keepTrayForSchedules;
    return Status{};
  }));
  ASSERT_TRUE(upsert_project_by_path(home_.root().string(), false));
  const fs::path index = sessions_index_path();
  if (c.index_kept_aside) {
    StoreWriteOptions unflushed;
    unflushed.sync = false;
    ASSERT_TRUE(locked_atomic_write(index, test::read_file(index), unflushed));
    ASSERT_TRUE(fs::exists(store_previous_path(index)));
  }
  const fs::path journal = *messages_path(made->id);
  std::map<fs::path, std::string> damaged;
  for (const fs::path& p : {index, journal, projects_path(), settings_path()}) {
    damaged[p] = c.damage(test::read_file(p));
    test::write_file(p, damaged[p]);
  }
  start();
  KeyedClient client(sock_, key());
  const Json listed = client.result("sessions_list");
  EXPECT_EQ(listed.dump().find(made->id) != std::string::npos, c.index_kept_aside) << listed.dump();
  EXPECT_EQ(client.result("session_messages", {{"id", made->id}}), Json::array());
  (void)client.result("projects_list");
  Json settings = client.result("settings_get");
  ASSERT_TRUE(settings.is_object());
  (void)client.result("settings_set", {{"settings", settings}});
  EXPECT_TRUE(client.result("store_take_quarantine").is_string()) << "no damaged store was reported";
  for (const auto& [p, text] : damaged) {
    EXPECT_EQ(quarantined_copies(p), std::vector<std::string>{text}) << p << " was not quarantined as it was";
  }
  EXPECT_EQ(fs::exists(index), c.index_kept_aside) << "the damaged index was left or written over";
  EXPECT_TRUE(fs::exists(journal.parent_path())) << "the chat's folder went with its index";
  EXPECT_EQ(::kill(app_->pid, SIGTERM), 0);
  EXPECT_EQ(app_->wait_exit(30s), 0);
  app_.reset();
}

std::string empty_text(const std::string&) { return ""; }
std::string first_half(const std::string& text) { return text.substr(0, text.size() / 2); }

INSTANTIATE_TEST_SUITE_P(Cases, DamagedStores,
                         ::testing::Values(DamageCase{"empty", empty_text, false},
                                           DamageCase{"cut_short", first_half, false},
                                           DamageCase{"empty_after_an_unflushed_save", empty_text, true},
                                           DamageCase{"cut_short_after_an_unflushed_save", first_half, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvet
