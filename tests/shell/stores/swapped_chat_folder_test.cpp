// The built binary with a chat whose folder or journal is changed under it (the folder renamed away and a link to
// a user's folder put at its name, or removed; a FIFO, a folder or a link put at the journal's name), over its
// bridge with the fake agent: the saves that follow never reach the user's folder nor wait at what is no
// journal, the app answers, and a chat left alone or whose folder was only removed saves as before.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "shell/real_binary.hpp"
#include "support/fake_agent.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kChunksBefore = 4, kChunksAfter = 4;

std::string swap_chunk(int i) { return fmt::format("s{} ", i); }

std::string every_swap_chunk() {
  std::string s;
  for (int i = 0; i < kChunksBefore + kChunksAfter; ++i) s += swap_chunk(i);
  return s;
}

// Each prompt answered with the first chunks, a pause until `go_on` exists, a tool call, the rest, then the turn's
// end.
Json pausing_agent(const fs::path& go_on) {
  Json steps = Json::array({Json{{"expect", "session/prompt"}, {"save", "p"}}});
  for (int i = 0; i < kChunksBefore; ++i) steps.push_back({{"send", test::agent_text(swap_chunk(i))}});
  steps.push_back({{"wait_file", go_on.string()}});
  // A step that ends at once: its row is saved by its id among the answer's saves.
  steps.push_back({{"send", test::agent_update({{"sessionUpdate", "tool_call"},
                                                {"toolCallId", "t1"},
                                                {"title", "Read notes.md"},
                                                {"kind", "read"},
                                                {"status", "completed"}})}});
  for (int i = kChunksBefore; i < kChunksBefore + kChunksAfter; ++i) {
    steps.push_back({{"send", test::agent_text(swap_chunk(i))}});
    // The chunks come over more than one save's interval, so the stream saves between them too.
    steps.push_back({{"sleep_ms", 300}});
  }
  steps.push_back(test::end_turn("p"));
  return {{"version", "morvet 9.9.9"},
          {"answer", test::handshake_answers()},
          {"steps", std::move(steps)},
          {"as_agent", {{"stay_at_eof", false}}}};
}

// The assistant rows' texts of a journal ("" when it does not read).
std::string answer_in_journal(const fs::path& journal) {
  std::string answer;
  try {
    for (const auto& r : Json::parse(test::read_file(journal)))
      if (r.value("role", "") == "assistant" && !r.value("isError", false)) answer += r.value("content", "");
  } catch (const std::exception&) {
  }
  return answer;
}

// Every file below `dir` with its bytes (a link by what it names).
std::map<std::string, std::string> files_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).string();
    if (e.is_symlink()) out[name] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file()) out[name] = test::read_file(e.path());
    else out[name] = "(folder)";
  }
  return out;
}

class SwappedChatFolder : public test::RealBinary {
 protected:
  void SetUp() override {
    fake_ = std::make_unique<test::FakeAgent>(pausing_agent(go_on_));
    ASSERT_TRUE(test::use_fake_agent(4));
    app_.emplace(launch_listening());
    client_.emplace(sock_, key());
  }
  void TearDown() override {
    if (!app_) return;
    std::ofstream(go_on_) << "go";
    client_.reset();
    EXPECT_EQ(::kill(app_->pid, SIGTERM), 0);
    EXPECT_EQ(app_->wait_exit(60s), 0);
  }
  fs::path folder_of(const std::string& sid) { return home_.app_home() / "sessions" / sid; }
  // A new chat connected and sent a prompt, once its first chunks are shown and saved (the agent then waits
  // for `go_on_`); its id, and in `from` the client's mark before the send.
  std::string chat_streaming(size_t& from) {
    fs::remove(go_on_);
    const std::string sid = client_->result("session_create")["id"];
    EXPECT_EQ(client_->result("session_connect", {{"sessionId", sid}})["state"], "ready");
    from = client_->mark();
    EXPECT_TRUE(client_->call("session_send", {{"sessionId", sid}, {"text", "go"}}, 60s).contains("result"));
    EXPECT_GE(client_->wait_event(test::streams_in(sid, swap_chunk(kChunksBefore - 1)), from, 60s), 0);
    EXPECT_TRUE(test::wait_for([&] { return !answer_in_journal(folder_of(sid) / "messages.json").empty(); }, 30s))
        << "the streaming answer was never saved";
    return sid;
  }
  // Whether `event` came for the chat after the client's mark `from`.
  bool turn_ended(const std::string& sid, size_t from, const char* event) {
    return client_->wait_event(
               [&](const Json& e) { return e["event"] == event && e["payload"].value("sessionId", "") == sid; }, from,
               60s) >= 0;
  }

  test::ScopedEnv no_mock_{"MORVET_GUI_ACP", std::nullopt};
  fs::path go_on_ = home_.root() / "go-on";
  std::unique_ptr<test::FakeAgent> fake_;
  std::optional<test::Proc> app_;
  std::optional<test::KeyedClient> client_;
};

// The chat's folder renamed away mid-stream and a link to a user's folder put at its name: the saves that
// follow are refused, the user's folder is as it was byte for byte, the rows kept unsaved are reported at
// the turn's end, and the app still answers.
TEST_F(SwappedChatFolder, ALinkSwappedInAtTheChatsFolderLeadsNowhere) {
  const fs::path user = home_.root() / "user-folder";
  fs::create_directories(user / "deep");
  test::write_file(user / "messages.json", "[\n  \"the user's own file\"\n]");
  test::write_file(user / "deep" / "notes.txt", "the user's notes");
  const auto before = files_below(user);
  size_t from = 0;
  const std::string sid = chat_streaming(from);
  fs::rename(folder_of(sid), home_.root() / "away");
  fs::create_directory_symlink(user, folder_of(sid));
  std::ofstream(go_on_) << "go";
  EXPECT_TRUE(turn_ended(sid, from, "session://turn_error")) << "the unsaved answer was never reported";
  EXPECT_EQ(files_below(user), before);
  EXPECT_NE(test::read_file(err_).find("is refused"), std::string::npos) << "the refusal was not logged";
  const Json made = client_->call("session_create", Json::object(), 60s);
  EXPECT_TRUE(made.is_object() && made.contains("result")) << made.dump();
  EXPECT_EQ(files_below(user), before);
}

// A link to a user's folder swapped in at a chat's folder: neither the chat's messages asked for nor the next
// start read what it leads to as the chat's, nor mend it. Each user's folder holds a messages.json of its
// own: one with a row the app cannot take (set aside, were it the chat's), one that is no journal
// (quarantined, were it the chat's), one that reads. Each stays as it was, byte for byte.
TEST_F(SwappedChatFolder, AReadOfAChatWhoseFolderIsALinkLeavesTheUsersFolderAsItWas) {
  const std::vector<std::pair<std::string, std::string>> journals = {
      {"a row without its time", R"([{"id":"a","role":"user","content":"mine","createdAt":"2025-01-01T00:00:00Z"},)"
                                 R"({"id":"b","role":"assistant","content":"no time"}])"},
      {"no journal", "[{\"id\": "},
      {"a journal that reads", R"([{"id":"a","role":"user","content":"mine","createdAt":"2025-01-01T00:00:00Z"}])"},
  };
  std::vector<std::string> chats;
  std::vector<fs::path> users;
  for (size_t i = 0; i < journals.size(); ++i) {
    const fs::path user = home_.root() / fmt::format("user-folder-{}", i);
    fs::create_directories(user);
    test::write_file(user / "messages.json", journals[i].second);
    const std::string sid = client_->result("session_create")["id"];
    fs::remove_all(folder_of(sid));
    fs::create_directories(folder_of(sid).parent_path());
    fs::create_directory_symlink(user, folder_of(sid));
    chats.push_back(sid);
    users.push_back(user);
  }
  std::vector<std::map<std::string, std::string>> before;
  for (const auto& u : users) before.push_back(files_below(u));
  auto look = [&](const char* when) {
    for (size_t i = 0; i < chats.size(); ++i) {
      SCOPED_TRACE(fmt::format("{}: {}", when, journals[i].first));
      const Json rows = client_->call("session_messages", {{"id", chats[i]}}, 60s);
      ASSERT_TRUE(rows.contains("result")) << rows.dump();
      EXPECT_EQ(rows["result"], Json::array());
      EXPECT_EQ(files_below(users[i]), before[i]);
    }
  };
  look("the first look");
  client_.reset();
  ASSERT_EQ(::kill(app_->pid, SIGTERM), 0);
  ASSERT_EQ(app_->wait_exit(60s), 0);
  app_.emplace(launch_listening());
  client_.emplace(sock_, key());
  for (size_t i = 0; i < users.size(); ++i) EXPECT_EQ(files_below(users[i]), before[i]) << "after the start";
  look("after a start");
  EXPECT_NE(test::read_file(err_).find("is refused"), std::string::npos) << "the refusal was not logged";
}

// What no save writes put at a chat's journal's name (a FIFO, a folder, a link to /dev/zero), before a send or once
// the answer's first rows are saved (the journal then held from its end): no save, the step's nor the answer's,
// waits at it for a writer nor reads it. It is set aside as a journal that cannot be read is, the answer and the
// step are saved in a new journal, and another chat answers.
TEST_F(SwappedChatFolder, WhatNoSaveWritesAtAChatsJournalHoldsNoSave) {
  struct Plant {
    const char* name;
    std::function<void(const fs::path&)> put;
    fs::file_type aside;
  };
  const std::vector<Plant> plants = {
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, fs::file_type::fifo},
      {"a folder", [](const fs::path& at) { fs::create_directory(at); }, fs::file_type::directory},
      {"a link to /dev/zero", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }, fs::file_type::symlink},
  };
  for (const Plant& plant : plants) {
    for (const bool mid_stream : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", plant.name, mid_stream ? "mid-stream" : "before the send"));
      std::string sid;
      fs::path journal;
      auto put = [&] {
        journal = folder_of(sid) / "messages.json";
        if (mid_stream) fs::rename(journal, folder_of(sid) / "away.json");
        else fs::remove(journal);
        plant.put(journal);
      };
      if (mid_stream) {
        size_t from = 0;
        sid = chat_streaming(from);
        put();
        std::ofstream(go_on_) << "go";
      } else {
        std::ofstream(go_on_) << "go";
        sid = client_->result("session_create")["id"];
        ASSERT_EQ(client_->result("session_connect", {{"sessionId", sid}})["state"], "ready");
        put();
        EXPECT_TRUE(client_->call("session_send", {{"sessionId", sid}, {"text", "go"}}, 60s).contains("result"));
      }
      EXPECT_TRUE(test::wait_for([&] { return answer_in_journal(journal) == every_swap_chunk(); }, 60s))
          << "saved: " << answer_in_journal(journal);
      EXPECT_NE(test::read_file(journal).find("Read notes.md"), std::string::npos) << "the step's row was not saved";
      int aside = 0;
      for (const auto& e : fs::directory_iterator(folder_of(sid)))
        aside +=
            e.path().filename().string().starts_with("messages.corrupt-") && e.symlink_status().type() == plant.aside;
      EXPECT_EQ(aside, 1);
      const Json made = client_->call("session_create", Json::object(), 60s);
      EXPECT_TRUE(made.is_object() && made.contains("result")) << made.dump();
      // A save held at a FIFO is let go, so that the app can end.
      for (const auto& e : fs::directory_iterator(folder_of(sid))) {
        if (!e.is_fifo()) continue;
        for (int i = 0; i < 20; ++i)
          if (const int w = ::open(e.path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); w >= 0) ::close(w);
      }
    }
  }
}

// Beside it: a chat left alone saves its whole answer, and one whose folder was removed mid-stream (nothing
// put in its place) gets its folder back with the answer, as before.
TEST_F(SwappedChatFolder, AChatLeftAloneOrWhoseFolderWasRemovedSavesAsBefore) {
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "removed" : "left alone");
    size_t from = 0;
    const std::string sid = chat_streaming(from);
    if (removed) fs::remove_all(folder_of(sid));
    std::ofstream(go_on_) << "go";
    EXPECT_TRUE(
        test::wait_for([&] { return answer_in_journal(folder_of(sid) / "messages.json") == every_swap_chunk(); }, 60s))
        << "saved: " << answer_in_journal(folder_of(sid) / "messages.json");
    EXPECT_FALSE(fs::is_symlink(folder_of(sid)));
  }
}

}  // namespace
}  // namespace morvet
