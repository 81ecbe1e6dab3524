// The built binary with chats whose journals hold one row it cannot take, and with a record of a change in
// place planted beside a chat's journal and the chats' index of each kind no save writes: every call
// answers, every other row reads, and no planted record changes a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/atomic_replace.hpp"
#include "core/json.hpp"
#include "shell/real_binary.hpp"
#include "stores/message_journal.hpp"
#include "stores/sessions_index.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kRowA = R"({"id":"a","role":"user","content":"first","createdAt":"2025-01-01T00:00:00Z"})";
const char* const kRowC = R"({"id":"c","role":"assistant","content":"third","createdAt":"2025-01-01T00:00:02Z"})";

// A chat made in the index with `journal` as its journal's text: its id.
std::string chat_with(const std::string& journal) {
  auto made = create_session_record(std::nullopt, std::string("a chat"), false);
  EXPECT_TRUE(made) << (made ? "" : made.error());
  if (!made) return {};
  test::write_file(*messages_path(made->id), journal);
  return made->id;
}

// The ids of the rows a session_messages answer holds.
std::vector<std::string> row_ids(const Json& rows) {
  std::vector<std::string> out;
  if (rows.is_array())
    for (const auto& r : rows) out.push_back(r.value("id", std::string()));
  return out;
}

// A trailer of a record for the file at `file` (its device and inode), of a change from `offset` to `size`.
std::string trailer_of(const fs::path& file, uint64_t offset, uint64_t size) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return fmt::format("\nmorvet-in-place 1 {} {} {} {} {:016x} {} {:016x}\n", static_cast<uint64_t>(st.st_dev),
                     static_cast<uint64_t>(st.st_ino), offset, size, 0x1234, std::min<uint64_t>(offset, 4096), 0x5678);
}

// A record of `tail` bytes (sparse, all holes) and `trailer` at `at`.
void plant_sparse_record(const fs::path& at, uint64_t tail, const std::string& trailer) {
  const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(tail)), 0);
  ASSERT_EQ(::pwrite(fd, trailer.data(), trailer.size(), static_cast<off_t>(tail)),
            static_cast<ssize_t>(trailer.size()));
  ::close(fd);
}

class JournalFiles : public test::StartedBinary {
 protected:
  test::ScopedEnv no_mock_{"MORVET_GUI_ACP", std::nullopt};
};

// One row of each kind the app cannot take, last or between others: the chat answers with every other row,
// the row kept aside beside its journal, nothing quarantined.
TEST_F(JournalFiles, AJournalWithOneBadRowReadsEveryOtherRowAfterTheStart) {
  const std::vector<std::string> bad = {
      R"({"id":"b","role":"assistant","content":"second"})",
      R"({"id":"b","role":"assistant","content":"second","content":"again","createdAt":"2025-01-01T00:00:01Z"})",
      R"({"id":"b","role":"assistant","content":"second","createdAt":"2025-01-01T00:00:01Z","isError":null})",
  };
  std::vector<std::string> chats;
  for (const auto& row : bad) {
    chats.push_back(chat_with(fmt::format("[\n{},\n{},\n{}\n]", kRowA, row, kRowC)));
    chats.push_back(chat_with(fmt::format("[\n{},\n{},\n{}\n]", kRowA, kRowC, row)));
  }
  start();
  for (const auto& sid : chats) {
    SCOPED_TRACE(sid);
    EXPECT_EQ(row_ids(client_->result("session_messages", {{"id", sid}})), (std::vector<std::string>{"a", "c"}));
    size_t aside = 0;
    for (const auto& e : fs::directory_iterator(messages_path(sid)->parent_path())) {
      const std::string name = e.path().filename().string();
      EXPECT_EQ(name.rfind("messages.corrupt-", 0), std::string::npos) << name;
      if (name.rfind("messages.set-aside-", 0) == 0) {
        ++aside;
        EXPECT_NE(test::read_file(e.path()).find("\"second\""), std::string::npos);
      }
    }
    EXPECT_EQ(aside, 1u);
  }
  EXPECT_TRUE(client_->result("store_take_quarantine").is_null());
}

// A record beside a chat's journal and beside the index of each kind no save writes (a FIFO, one sparse past
// any store's cap with a trailer of the file, a trailer alone of the file from its start, a record made for
// another file): the chat's rows and a new chat answer, every journal as it was.
TEST_F(JournalFiles, APlantedRecordChangesNothingAndHoldsNoCall) {
  const std::string journal = fmt::format("[\n{},\n{}\n]", kRowA, kRowC);
  struct Plant {
    const char* name;
    std::function<void(const fs::path& file, const fs::path& record)> plant;
  };
  const fs::path index = sessions_index_path();
  const std::vector<Plant> plants = {
      {"a FIFO", [](const fs::path&, const fs::path& record) { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }},
      {"a sparse record of 256 GiB",
       [](const fs::path& file, const fs::path& record) {
         const uint64_t tail = uint64_t{256} << 30;
         plant_sparse_record(record, tail, trailer_of(file, 10, 10 + tail));
       }},
      {"a trailer alone",
       [](const fs::path& file, const fs::path& record) { test::write_file(record, trailer_of(file, 0, 0)); }},
      {"a record made for another file",
       [&](const fs::path&, const fs::path& record) { test::write_file(record, "[]" + trailer_of(index, 10, 12)); }},
  };
  std::vector<std::string> chats;
  for (const auto& p : plants) {
    chats.push_back(chat_with(journal));
    const fs::path file = *messages_path(chats.back());
    p.plant(file, fs::path(in_place_record_name(file.string())));
  }
  plants[0].plant(index, fs::path(in_place_record_name(index.string())));
  start();
  for (size_t i = 0; i < chats.size(); ++i) {
    SCOPED_TRACE(plants[i].name);
    const Json rows = client_->call("session_messages", {{"id", chats[i]}}, 60s);
    ASSERT_TRUE(rows.is_object()) << "no answer";
    EXPECT_EQ(row_ids(rows.value("result", Json())), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(test::read_file(*messages_path(chats[i])), journal);
  }
  const Json made = client_->call("session_create", Json::object(), 60s);
  ASSERT_TRUE(made.is_object() && made.contains("result")) << made.dump();
  EXPECT_NE(client_->result("sessions_list").dump().find(made["result"].value("id", std::string("?"))),
            std::string::npos);
}

}  // namespace
}  // namespace morvet
