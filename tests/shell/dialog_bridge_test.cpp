// File, folder and save dialogs of the headless shell answered by a bridge client, over the real socket.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "commands/dispatcher.hpp"
#include "fixture.hpp"
#include "platform/bridge.hpp"
#include "platform/bridge_client.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Dialog calls block until they are answered, cancelled or timed out, so a test with a client runs
// them through std::async and plays the user from its own thread.
class DialogBridgeTest : public test::ShellTest {
 protected:
  void SetUp() override {
    test::ShellTest::SetUp();
    // The client reads its key from this file, while the bridge gets the same 64 characters
    // directly; the newline here is not part of the key.
    test::write_file(key_path_, std::string(64, 'd') + "\n");
    platform::BridgeLimits limits;
    // Short enough for the timeout test to run it out, yet a test that answers must do so within
    // it. The 200ms and 300ms bounds below sit under it, to tell a prompt cancel from a timeout.
    limits.dialog_timeout = 400ms;
    auto d = std::make_shared<Dispatcher>(app_, CommandBodies{});
    auto b = platform::start_bridge(sock_, std::string(64, 'd'), shell_, d, [](std::function<void()> t) { t(); },
                                    limits);
    ASSERT_TRUE(b) << b.error();
    bridge_ = std::move(*b);
  }
  void TearDown() override {
    // TearDown also runs when SetUp fails its assertion, and then bridge_ is still null. The
    // bridge was given shell_, so it stops before the base class tears down.
    if (bridge_) bridge_->stop(100);
    test::ShellTest::TearDown();
  }
  platform::BridgeConnection client() {
    auto c = platform::BridgeConnection::open({sock_, key_path_});
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
  }
  // The dialog record of the next `shell://dialog` event.
  static Json next_dialog(platform::BridgeConnection& c) {
    for (;;) {
      auto e = c.next_event();
      // A failed read ends the loop with a JSON null, which callers catch with is_object().
      if (!e) return nullptr;
      if ((*e)["event"] == "shell://dialog") return (*e)["payload"];
    }
  }

  // Both paths are built from home_, a base class member, so it is constructed before these
  // initializers run.
  fs::path sock_ = home_.app_home() / "bridge.sock";
  fs::path key_path_ = home_.app_home() / "bridge.key";
  std::unique_ptr<platform::Bridge> bridge_;
};

TEST_F(DialogBridgeTest, WithoutAClientADialogIsCancelledAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  // Called on the test thread itself, as there is no client that has to answer meanwhile.
  EXPECT_FALSE(shell_->pick_file("Pick"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
}

TEST_F(DialogBridgeTest, AClientSeesTheDialogAndItsAnswerIsChecked) {
  auto c = client();
  const fs::path file = home_.root() / "talk.json";
  test::write_file(file, "[]");
  auto picked = std::async(std::launch::async, [&] {
    return shell_->pick_file("Import", {platform::DialogFilter{"Transcript", {"md", "json"}}});
  });
  Json d = next_dialog(c);
  ASSERT_TRUE(d.is_object());
  // The id is copied from the record because its value is not known ahead. The whole object is
  // compared, so an extra or missing field fails too.
  EXPECT_EQ(d, (Json{{"dialogId", d["dialogId"]}, {"kind", "open_file"}, {"title", "Import"},
                     {"filters", Json::array({{{"name", "Transcript"}, {"extensions", {"md", "json"}}}})},
                     {"defaultPath", nullptr}, {"multiple", false}}));
  const uint64_t id = d["dialogId"].get<uint64_t>();
  struct Refused {
    std::vector<std::string> paths;
    std::string error;
  };
  // An existing folder is refused as "no such file", since this dialog wants a file. The NUL is
  // appended as a one-character std::string because a literal would end at it.
  const Refused refused[] = {
      {{(home_.root() / "missing.json").string()}, "no such file: " + (home_.root() / "missing.json").string()},
      {{"talk.json"}, "not an absolute path: talk.json"},
      {{home_.root().string()}, "no such file: " + home_.root().string()},
      {{file.string(), file.string()}, "this dialog takes one path"},
      {{file.string() + std::string(1, '\0') + "x"}, "a path must not contain a NUL byte"},
  };
  // A refusal leaves the dialog open: the same id takes five bad answers here and then the good
  // one.
  for (const auto& r : refused) {
    auto st = c.answer_dialog(id, r.paths);
    ASSERT_FALSE(st) << r.error;
    EXPECT_EQ(st.error(), r.error);
  }
  ASSERT_TRUE(c.answer_dialog(id, std::vector<std::string>{file.string()}));
  ASSERT_EQ(picked.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(picked.get(), file.string());
  // The accepted answer closed the dialog, so even a cancel for its id is now an error.
  auto late = c.answer_dialog(id, std::nullopt);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "no open dialog " + std::to_string(id));
}

TEST_F(DialogBridgeTest, NextLineGivesEachLineAsSentThoseReadAheadIncluded) {
  auto c = client();
  auto picked = std::async(std::launch::async, [&] { return shell_->pick_file("Pick"); });
  Json dialog;
  while (!dialog.is_object()) {
    auto line = c.next_line();
    ASSERT_TRUE(line) << line.error();
    Json ev = Json::parse(*line);
    if (ev["event"] == "shell://dialog") dialog = ev["payload"];
  }
  // Sent before the answer's reply, so the answer reads them ahead and keeps them for the next reads.
  shell_->emit("test://ahead", Json{{"n", 1}});
  shell_->emit("test://ahead", Json{{"n", 2}});
  ASSERT_TRUE(c.answer_dialog(dialog["dialogId"].get<uint64_t>(), std::nullopt));
  ASSERT_EQ(picked.wait_for(5s), std::future_status::ready);
  // Emitted after the reply has been read, so it must come out third, behind the two lines kept
  // from before.
  shell_->emit("test://after", Json{{"text", "a \"quoted\" line"}});
  // Compared as text, not as parsed JSON, so key order and the escaped quotes must come through
  // unchanged.
  for (const char* expected : {R"({"event":"test://ahead","window":null,"payload":{"n":1}})",
                               R"({"event":"test://ahead","window":null,"payload":{"n":2}})",
                               R"({"event":"test://after","window":null,"payload":{"text":"a \"quoted\" line"}})"}) {
    auto line = c.next_line();
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(*line, expected);
  }
}

TEST_F(DialogBridgeTest, SaveAndFolderDialogsCheckTheirFolders) {
  auto c = client();
  auto saved = std::async(std::launch::async, [&] { return shell_->save_file("Save file", "report.pdf"); });
  Json d = next_dialog(c);
  EXPECT_EQ(d["kind"], "save_file");
  EXPECT_EQ(d["defaultPath"], "report.pdf");
  const uint64_t id = d["dialogId"].get<uint64_t>();
  const fs::path nowhere = home_.root() / "nowhere" / "report.pdf";
  auto st = c.answer_dialog(id, std::vector<std::string>{nowhere.string()});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "no such folder: " + nowhere.parent_path().string());
  // This file does not exist either, but its folder does, and that is enough for a save.
  const fs::path target = home_.root() / "report.pdf";
  ASSERT_TRUE(c.answer_dialog(id, std::vector<std::string>{target.string()}));
  EXPECT_EQ(saved.get(), target.string());

  auto folder = std::async(std::launch::async, [&] { return shell_->pick_folder("Add project"); });
  d = next_dialog(c);
  EXPECT_EQ(d["kind"], "open_folder");
  ASSERT_TRUE(c.answer_dialog(d["dialogId"].get<uint64_t>(), std::vector<std::string>{home_.root().string()}));
  EXPECT_EQ(folder.get(), home_.root().string());

  auto files = std::async(std::launch::async, [&] { return shell_->pick_files("Attach"); });
  d = next_dialog(c);
  EXPECT_EQ(d["multiple"], true);
  // No paths means the user cancelled, and the call returns an empty result.
  ASSERT_TRUE(c.answer_dialog(d["dialogId"].get<uint64_t>(), std::nullopt));
  EXPECT_FALSE(files.get());
}

TEST_F(DialogBridgeTest, AnUnansweredDialogIsCancelledAfterItsTime) {
  auto c = client();
  // Taken before the dialog opens, so the measured time cannot come out shorter than the dialog's
  // own wait.
  const auto start = std::chrono::steady_clock::now();
  auto picked = std::async(std::launch::async, [&] { return shell_->pick_file("Pick"); });
  Json d = next_dialog(c);
  ASSERT_TRUE(d.is_object());
  ASSERT_EQ(picked.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(picked.get());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
}

TEST_F(DialogBridgeTest, AnExitCancelsAnOpenDialog) {
  auto c = client();
  auto picked = std::async(std::launch::async, [&] { return shell_->pick_folder("Pick"); });
  // Waiting for the event makes sure the dialog is open when the exit is requested.
  ASSERT_TRUE(next_dialog(c).is_object());
  shell_->request_exit(0);
  ASSERT_EQ(picked.wait_for(300ms), std::future_status::ready);
  EXPECT_FALSE(picked.get());
}

}  // namespace
}  // namespace morvet
