// The built binary with a link to /dev/zero, a FIFO, a folder or a file past its cap at each file it reads
// whole at a start, a connect or a command: it comes up, every call answers, its memory stays near its
// idle size, the log names the file and why it was not read, and what was planted stays.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <sstream>
#include <thread>

#include "core/json.hpp"
#include "core/whole_file.hpp"
#include "shell/real_binary.hpp"
#include "stores/settings.hpp"
#include "support/fake_agent.hpp"
#include "support/probes.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::KeyedClient;
using test::Proc;
using test::wait_for;

// What is planted at a name, and the part of the log line that says why it was not read.
enum class Plant { DevZeroLink, Fifo, Folder, PastCap };
struct PlantCase {
  Plant plant;
  const char* name;
  const char* why;
};
const PlantCase kPlants[] = {
    {Plant::DevZeroLink, "a link to /dev/zero", "a character device, not a regular file"},
    {Plant::Fifo, "a FIFO", "a FIFO, not a regular file"},
    {Plant::Folder, "a folder", "a directory, not a regular file"},
    {Plant::PastCap, "a file past its cap", "cap ("},
};

void plant(const fs::path& at, Plant what, size_t cap) {
  std::error_code ec;
  fs::remove_all(at, ec);
  fs::create_directories(at.parent_path());
  switch (what) {
    case Plant::DevZeroLink: fs::create_symlink("/dev/zero", at); break;
    case Plant::Fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); break;
    case Plant::Folder: fs::create_directory(at); break;
    case Plant::PastCap: {
      // Sparse: the size is there without the bytes.
      const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(cap) + 1), 0);
      ::close(fd);
      break;
    }
  }
}

// Whether what was planted is still in its folder, at its name or at the name a store's quarantine
// gave it: nothing the user put there is removed or rewritten.
bool planted_kept(const fs::path& at, Plant what, size_t cap) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(at.parent_path(), ec)) {
    const std::string name = e.path().filename().string();
    if (name != at.filename().string() && name.rfind(at.stem().string() + ".corrupt-", 0) != 0) continue;
    const auto st = e.symlink_status(ec);
    switch (what) {
      case Plant::DevZeroLink:
        if (fs::is_symlink(st) && fs::read_symlink(e.path(), ec) == "/dev/zero") return true;
        break;
      case Plant::Fifo:
        if (fs::is_fifo(st)) return true;
        break;
      case Plant::Folder:
        if (fs::is_directory(st)) return true;
        break;
      case Plant::PastCap:
        if (fs::is_regular_file(st) && fs::file_size(e.path(), ec) == cap + 1) return true;
        break;
    }
  }
  return false;
}

// A process's figure from /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 once it is gone.
size_t status_kib(pid_t pid, const std::string& field) {
  std::istringstream status(test::read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

// What the address sanitizer's quarantine may hold on top of the app's own memory (its default size): freed
// memory it keeps back grows with every connect, not with a read.
constexpr size_t kQuarantineKib = test::kSanitizersKeepFreedMemory ? 256 * 1024 : 0;
// Past this much resident memory the app is ended by the watch: reading without end would take the machine.
constexpr size_t kRunawayKib = 1024 * 1024 + kQuarantineKib;
// How far past its idle peak the app's peak may go across a case.
constexpr size_t kNearIdleKib = 128 * 1024 + kQuarantineKib;

class RefusedReads : public test::RealBinary {
 protected:
  void TearDown() override { stop_app(); }

  void use_fake_agent() {
    fake_ = std::make_unique<test::FakeAgent>(Json{{"version", "morvet 9.9.9"}, {"answer", test::handshake_answers()}});
    ASSERT_TRUE(update_settings([&](AppSettings& s) {
      s.manualCliPath = test::fake_agent_path().string();
      return Status{};
    }));
  }
  // Launches the app and waits for its bridge with its memory watched: false when it did not come up.
  bool start_app() {
    const std::string old_key = fs::exists(key_path_) ? key() : "";
    app_.emplace(test::launch(home_, {"--start-in-tray"}, err_));
    const pid_t pid = app_->pid;
    runaway_ = false;
    watching_ = true;
    watch_ = std::thread([this, pid] {
      while (watching_) {
        if (status_kib(pid, "VmRSS") > kRunawayKib) {
          runaway_ = true;
          ::kill(pid, SIGKILL);
          return;
        }
        std::this_thread::sleep_for(50ms);
      }
    });
    const bool up = wait_for(
        [&] {
          return runaway_ || (fs::exists(sock_) && fs::exists(key_path_) && key() != old_key &&
                              test::BridgeClient(sock_).connected());
        },
        60s);
    return up && !runaway_;
  }
  void stop_app() {
    watching_ = false;
    if (watch_.joinable()) watch_.join();
    client_.reset();
    if (!app_) return;
    ::kill(app_->pid, SIGTERM);
    if (app_->wait_exit(30s) < 0) ADD_FAILURE() << "the app did not end on SIGTERM";
    app_.reset();
  }
  KeyedClient& client() {
    if (!client_) client_.emplace(sock_, key());
    return *client_;
  }
  // A call that must answer (a result or an error) within its bound.
  Json answered(const std::string& name, Json args = Json::object()) {
    Json r = client().call(name, std::move(args), 30s);
    EXPECT_TRUE(r.is_object() && (r.contains("result") || r.contains("error"))) << name << " gave no answer";
    return r;
  }
  size_t peak_kib() { return app_ ? status_kib(app_->pid, "VmHWM") : 0; }
  bool logged(const fs::path& file, const std::string& why) {
    const std::string err = test::read_file(err_);
    return err.find(file.string() + " is not read: ") != std::string::npos &&
           err.find(why, err.find(file.string() + " is not read: ")) != std::string::npos;
  }

  // How many lines of the log say `file` was not read.
  size_t refusal_lines(const fs::path& file) {
    const std::string err = test::read_file(err_);
    const std::string line = file.string() + " is not read: ";
    size_t n = 0;
    for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++n;
    return n;
  }

  test::ScopedEnv no_mock_{"MORVET_GUI_ACP", std::nullopt};
  std::unique_ptr<test::FakeAgent> fake_;
  std::optional<Proc> app_;
  std::optional<KeyedClient> client_;
  std::thread watch_;
  std::atomic<bool> watching_{false};
  std::atomic<bool> runaway_{false};
};

// The app home's settings.json and sessions_index.json, read at the start.
TEST_F(RefusedReads, AStartWithAnUnreadableFileOfTheAppHomeComesUpAndAnswers) {
  struct Place {
    const char* name;
    size_t cap;
  };
  for (const Place place : {Place{"settings.json", kSettingsFileCap}, Place{"sessions_index.json", kStoreFileCap}}) {
    for (const PlantCase& c : kPlants) {
      SCOPED_TRACE(std::string(c.name) + " at " + place.name);
      const fs::path at = home_.app_home() / place.name;
      plant(at, c.plant, place.cap);
      ASSERT_TRUE(start_app()) << (runaway_ ? "the app read without end" : "no bridge came up");
      const size_t idle = peak_kib();
      const Json state = answered("session_get_state");
      const Json created = answered("session_create");
      EXPECT_TRUE(created.contains("result")) << created.dump();
      (void)answered("session_list");
      EXPECT_FALSE(runaway_) << "the app read without end";
      EXPECT_LT(peak_kib(), idle + kNearIdleKib) << "the app's memory grew far past its idle size";
      EXPECT_TRUE(logged(at, c.why)) << test::read_file(err_);
      stop_app();
      EXPECT_TRUE(planted_kept(at, c.plant, place.cap)) << "what was planted at " << at << " is gone";
      std::error_code ec;
      fs::remove_all(at, ec);
      for (const auto& e : fs::directory_iterator(home_.app_home(), ec)) {
        if (e.path().filename().string().rfind(at.stem().string() + ".corrupt-", 0) == 0) fs::remove_all(e.path(), ec);
      }
      fs::remove(err_, ec);
    }
  }
}

// A sparse file at each store the start or a first command reads whole (the chats' index, the
// automations, a chat's journal), just under the 4 GiB a store could once be and just under the store's
// own cap: no byte of it is held, the start and the commands answer, and the log says why it was not read.
TEST_F(RefusedReads, ASparseFileAtEachStoreLeavesTheStartAndTheCommandsNearTheIdleSize) {
  ASSERT_TRUE(start_app());
  const std::string sid = client().result("session_create")["id"];
  stop_app();
  struct Place {
    fs::path path;
    size_t cap;
    const char* call;
    Json args;
  };
  const std::vector<Place> places = {
      {home_.app_home() / "sessions_index.json", kStoreFileCap, "session_list", Json::object()},
      {home_.app_home() / "automations.json", kStoreFileCap, "automations_list", Json::object()},
      {home_.app_home() / "sessions" / sid / "messages.json", kJournalFileCap, "session_messages", Json{{"id", sid}}},
  };
  struct Length {
    size_t bytes;  // 0: just under the store's cap
    const char* why;
  };
  for (const Place& place : places) {
    for (const Length length : {Length{size_t{3584} << 20, "cap ("}, Length{0, "a sparse file"}}) {
      const size_t bytes = length.bytes != 0 ? length.bytes : place.cap - kMiB;
      SCOPED_TRACE(place.path.string() + " of " + std::to_string(bytes) + " bytes");
      std::error_code ec;
      fs::create_directories(place.path.parent_path());
      {
        const int fd = ::open(place.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
        ::close(fd);
      }
      fs::remove(err_, ec);
      ASSERT_TRUE(start_app()) << (runaway_ ? "the app read without end" : "no bridge came up");
      const size_t idle = peak_kib();
      (void)answered("session_get_state");
      (void)answered(place.call, place.args);
      (void)answered(place.call, place.args);
      EXPECT_FALSE(runaway_) << "the app read without end";
      EXPECT_LT(peak_kib(), idle + kNearIdleKib) << "the app's memory grew far past its idle size";
      stop_app();
      EXPECT_TRUE(logged(place.path, length.why)) << test::read_file(err_);
      fs::remove_all(place.path, ec);
      for (const auto& e : fs::directory_iterator(place.path.parent_path(), ec)) {
        if (e.path().filename().string().rfind(place.path.stem().string() + ".corrupt-", 0) == 0)
          fs::remove_all(e.path(), ec);
      }
    }
  }
}

// The agent home's config.toml and .claude/settings.json, read at each connect, and the app home's
// extensions.json, read by extensions_get: every connect and call answers, one after another.
TEST_F(RefusedReads, EveryConnectAndCommandAnswersBesideAnUnreadableFile) {
  use_fake_agent();
  ASSERT_TRUE(start_app());
  const std::string sid = client().result("session_create")["id"];
  const Json first = answered("session_connect", {{"sessionId", sid}});
  ASSERT_EQ(first["result"]["state"], "ready") << first.dump();
  const size_t idle = peak_kib();
  struct Place {
    fs::path path;
    size_t cap;
    const char* call;
  };
  const fs::path agent_home = home_.app_home() / "agent-home";
  const std::vector<Place> places = {
      {agent_home / "config.toml", kConfigFileCap, "session_connect"},
      {agent_home / ".claude" / "settings.json", kConfigFileCap, "session_connect"},
      {home_.app_home() / "extensions.json", kSettingsFileCap, "extensions_get"},
  };
  for (const Place& place : places) {
    for (const PlantCase& c : kPlants) {
      SCOPED_TRACE(std::string(c.name) + " at " + place.path.string());
      plant(place.path, c.plant, place.cap);
      const size_t lines_before = refusal_lines(place.path);
      // Twice: a second call after a refused one answers as well. Each connect is of a new chat, so
      // that it sets the agent home up rather than finding its chat live.
      for (int round = 0; round < 2; ++round) {
        Json args = Json::object();
        if (std::string(place.call) == "session_connect") args["sessionId"] = client().result("session_create")["id"];
        (void)answered(place.call, args);
      }
      EXPECT_FALSE(runaway_) << "the app read without end";
      ASSERT_TRUE(app_ && !runaway_);
      EXPECT_LT(peak_kib(), idle + kNearIdleKib) << "the app's memory grew far past its idle size";
      EXPECT_TRUE(logged(place.path, c.why)) << test::read_file(err_);
      // Once for the file planted, however many reads of it the connects and calls made.
      EXPECT_EQ(refusal_lines(place.path) - lines_before, 1u);
      EXPECT_TRUE(planted_kept(place.path, c.plant, place.cap)) << "what was planted is gone";
      std::error_code ec;
      fs::remove_all(place.path, ec);
    }
  }
  // With the files gone, a connect is ready again.
  const Json last = answered("session_connect", {{"sessionId", sid}});
  EXPECT_EQ(last["result"]["state"], "ready") << last.dump();
}

}  // namespace
}  // namespace morvet
