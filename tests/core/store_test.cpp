// Locked atomic writes, list store loading with quarantine, and concurrent read-modify-write.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "core/file_io.hpp"
#include "core/store.hpp"
#include <fmt/format.h>
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::HomeTest;
using test::read_file;
using test::write_file;

struct Rec {
  int n = 0;
};
void to_json(Json& j, const Rec& r) { j = Json{{"n", r.n}}; }
void from_json(const Json& j, Rec& r) { r.n = j.at("n").get<int>(); }

TEST_F(HomeTest, WriteCreatesFolderAndLeavesNoSiblings) {
  const fs::path p = home_.root() / "x" / "s.json";
  ASSERT_TRUE(locked_atomic_write(p, "[1]").has_value());
  EXPECT_EQ(read_file(p), "[1]");
  EXPECT_FALSE(fs::exists(p.string() + ".lock"));
  EXPECT_FALSE(fs::exists(p.string() + ".tmp"));
}

TEST_F(HomeTest, RenameOverFolderFailsAndRemovesTemp) {
  const fs::path p = home_.root() / "dir.json";
  fs::create_directories(p / "child");
  auto res = locked_atomic_write(p, "x");
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().rfind("rename into place: ", 0), 0u) << res.error();
  EXPECT_FALSE(fs::exists(p.string() + ".tmp"));
}

// A write the file system refuses part-way (here the file-size limit, EFBIG, standing in for a full
// disk) fails, keeps the file as it was and leaves no temporary file, for both atomic writers.
TEST_F(HomeTest, AWriteThatRunsOutOfSpaceLeavesNoTemporaryFile) {
  const fs::path dir = home_.root() / "limited";
  fs::create_directories(dir);
  write_file(dir / "store.json", "[1]");
  write_file(dir / "plain.txt", "before");
  pid_t pid = fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    const std::string big(64u << 10, 'x');
    auto a = locked_atomic_write(dir / "store.json", big);
    auto b = replace_whole_file(dir / "plain.txt", big);
    const bool told = !a && a.error().find("File too large") != std::string::npos && !b &&
                      b.error().find("File too large") != std::string::npos;
    _exit(told ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a refused write was not reported with the system's text";
  EXPECT_EQ(read_file(dir / "store.json"), "[1]");
  EXPECT_EQ(read_file(dir / "plain.txt"), "before");
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"plain.txt", "store.json"}));
}

TEST_F(HomeTest, LockHeldByAnotherProcessGivesLockBusy) {
  const fs::path p = home_.root() / "s.json";
  write_file(p, "old");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    int fd = ::open((p.string() + ".lock").c_str(), O_RDWR | O_CREAT, 0666);
    ::flock(fd, LOCK_EX);
    char c = 'r';
    (void)::write(ready[1], &c, 1);
    ::sleep(6);
    _exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  StoreWriteOptions opts;
  auto start = std::chrono::steady_clock::now();
  auto res = locked_atomic_write(p, "new", opts);
  auto waited = std::chrono::steady_clock::now() - start;
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error(), "LOCK_BUSY: could not lock " + p.string() +
                             ".lock within 3000ms (Resource temporarily unavailable)");
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
  EXPECT_EQ(read_file(p), "old");
}

TEST_F(HomeTest, SecretModeAppliesBeforeContent) {
  const fs::path p = home_.root() / "secret.json";
  StoreWriteOptions opts;
  opts.mode = 0600;
  ASSERT_TRUE(locked_atomic_write(p, "{}", opts).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

struct LoadCase {
  const char* name;
  std::string text;
  bool quarantined;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LoadTable : public HomeTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadTable, LoadsOrQuarantines) {
  const auto& c = GetParam();
  const fs::path p = home_.root() / "sessions_index.json";
  write_file(p, c.text);
  (void)store_take_quarantine();
  test::LogCapture logs;
  auto records = load_store_file<Rec>(p);
  EXPECT_TRUE(records.empty());
  Json notice = store_take_quarantine();
  if (c.quarantined) {
    ASSERT_TRUE(notice.is_string());
    std::string q = notice.get<std::string>();
    EXPECT_TRUE(fs::exists(q));
    EXPECT_FALSE(fs::exists(p));
    const std::string name = fs::path(q).filename().string();
    EXPECT_EQ(name.rfind("sessions_index.corrupt-", 0), 0u) << name;
    EXPECT_EQ(name.size(), std::string("sessions_index.corrupt-YYYYMMDD-HHMMSS.json").size());
    EXPECT_TRUE(logs.contains("corrupt store file " + p.string()));
    EXPECT_TRUE(store_take_quarantine().is_null());
  } else {
    EXPECT_TRUE(notice.is_null());
    EXPECT_FALSE(logs.contains("corrupt store file"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadTable,
                         ::testing::Values(LoadCase{"blank", "", true}, LoadCase{"spaces", "  \n\n \t", false},
                                           LoadCase{"empty_array_blank_lines", "[]\n\n", false},
                                           LoadCase{"open_bracket", "[{", true}, LoadCase{"object", "{}", true},
                                           LoadCase{"null", "null", true}, LoadCase{"trailing", "[] x", true},
                                           LoadCase{"bad_utf8", "[\"\xff\"]", true},
                                           LoadCase{"wrong_record", "[{\"m\":1}]", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An unflushed write keeps the last flushed version under a second name until a flushed write replaces
// it; a store a power cut left blank or cut short is quarantined and that version read in its place.
TEST_F(HomeTest, AStoreLeftDamagedAfterUnflushedWritesGivesBackTheLastFlushedVersion) {
  const fs::path p = home_.root() / "sessions_index.json";
  const fs::path prev = store_previous_path(p);
  StoreWriteOptions unflushed;
  unflushed.sync = false;
  for (const std::string damaged : {"", "[{\"n\":1},{\"n\""}) {
    ASSERT_TRUE(locked_atomic_write(p, "[{\"n\":1}]").has_value());
    EXPECT_FALSE(fs::exists(prev));
    ASSERT_TRUE(locked_atomic_write(p, "[{\"n\":2}]", unflushed).has_value());
    ASSERT_TRUE(locked_atomic_write(p, "[{\"n\":3}]", unflushed).has_value());
    EXPECT_EQ(read_file(prev), "[{\"n\":1}]") << "the second unflushed write moved the kept version on";
    write_file(p, damaged);
    (void)store_take_quarantine();
    auto records = load_store_file<Rec>(p);
    ASSERT_EQ(records.size(), 1u) << damaged;
    EXPECT_EQ(records[0].n, 1);
    const Json notice = store_take_quarantine();
    ASSERT_TRUE(notice.is_string()) << "the damaged file was not reported";
    EXPECT_EQ(read_file(notice.get<std::string>()), damaged);
    EXPECT_FALSE(fs::exists(prev));
    fs::remove(notice.get<std::string>());
  }
  ASSERT_TRUE(locked_atomic_write(p, "[]", unflushed).has_value());
  ASSERT_TRUE(locked_atomic_write(p, "[]").has_value());
  EXPECT_FALSE(fs::exists(prev)) << "a flushed write left the older version kept";
}

// Readers that meet one emptied file at once: one mends it, every one reads the last flushed version, and the
// file keeps it for every later read.
TEST_F(HomeTest, ReadersRacingTheMendOfAnEmptiedFileAllReadTheRestoredVersion) {
  const fs::path p = home_.root() / "messages.json";
  for (const int readers : {2, 8}) {
    for (int run = 0; run < 20; ++run) {
      write_file(p, "");
      write_file(store_previous_path(p), "[{\"n\":7},{\"n\":8}]");
      std::latch start(readers);
      std::vector<size_t> seen(readers);
      std::vector<std::thread> threads;
      for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&, r] {
          start.arrive_and_wait();
          seen[r] = load_store_file<Rec>(p).size();
        });
      }
      for (auto& t : threads) t.join();
      for (int r = 0; r < readers; ++r)
        EXPECT_EQ(seen[r], 2u) << readers << " readers, run " << run << ", reader " << r;
      ASSERT_EQ(load_store_file<Rec>(p).size(), 2u) << readers << " readers, run " << run;
      EXPECT_FALSE(fs::exists(store_previous_path(p)));
      for (const auto& e : fs::directory_iterator(home_.root())) {
        if (e.path().filename().string().find(".corrupt-") != std::string::npos) {
          EXPECT_EQ(read_file(e.path()), "") << "a quarantine took what was not the damaged file";
        }
      }
      for (const auto& e : fs::directory_iterator(home_.root())) {
        if (e.path().filename().string().find(".corrupt-") != std::string::npos) fs::remove(e.path());
      }
    }
  }
}

TEST_F(HomeTest, MissingFileIsEmptyAndRecordsKeepOrder) {
  EXPECT_TRUE(load_store_file<Rec>(home_.root() / "none.json").empty());
  write_file(home_.root() / "a.json", "[{\"n\":2},{\"n\":1}]");
  auto r = load_store_file<Rec>(home_.root() / "a.json");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].n, 2);
  EXPECT_EQ(r[1].n, 1);
}

TEST_F(HomeTest, QuarantineNoticeKeepsOnlyLatest) {
  write_file(home_.root() / "a.json", "[");
  write_file(home_.root() / "b.json", "[");
  (void)store_take_quarantine();
  (void)load_store_file<Rec>(home_.root() / "a.json");
  (void)load_store_file<Rec>(home_.root() / "b.json");
  Json n = store_take_quarantine();
  ASSERT_TRUE(n.is_string());
  EXPECT_NE(n.get<std::string>().find("b.corrupt-"), std::string::npos);
}

TEST_F(HomeTest, QuarantinesWithinOneSecondKeepEveryCopy) {
  const fs::path p = home_.root() / "projects.json";
  std::set<std::string> names;
  for (int i = 0; i < 3; ++i) {
    write_file(p, fmt::format("[{{ broken {}", i));
    (void)load_store_file<Rec>(p);
    Json notice = store_take_quarantine();
    ASSERT_TRUE(notice.is_string());
    EXPECT_EQ(read_file(notice.get<std::string>()), fmt::format("[{{ broken {}", i));
    names.insert(notice.get<std::string>());
  }
  EXPECT_EQ(names.size(), 3u);
  for (const auto& n : names) EXPECT_TRUE(fs::exists(n)) << n;
}

TEST(QuarantinePath, ReplacesOnlyLastExtension) {
  EXPECT_EQ(quarantine_path_for("/d/a.b.json", "S"), fs::path("/d/a.b.corrupt-S.json"));
  EXPECT_EQ(quarantine_path_for("/d/index", "S"), fs::path("/d/index.corrupt-S.json"));
}

TEST_F(HomeTest, ConcurrentUpdatesLoseNothing) {
  const fs::path p = home_.root() / "list.json";
  // What is tested is that no update is lost; the wait for the lock is long enough for a slow machine.
  StoreWriteOptions patient;
  patient.lock_timeout = std::chrono::seconds(60);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto res = update_list_store<Rec>(
            p,
            [&](std::vector<Rec>& recs) -> Result<bool> {
              recs.push_back(Rec{t * 100 + i});
              return true;
            },
            patient);
        if (!res) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(load_store_file<Rec>(p).size(), 800u);
  EXPECT_FALSE(fs::exists(p.string() + ".lock"));
}

// Writers coming one after another while each holds the store a while are served in the order they came,
// each within its lock time, and none loses its turn to a later one polling the file lock.
TEST_F(HomeTest, WritersOfThisProcessTakeTurnsInTheOrderTheyCame) {
  const fs::path p = home_.root() / "list.json";
  constexpr int kWriters = 10;
  std::vector<std::thread> threads;
  std::vector<std::string> errors(kWriters);
  std::mutex arrived_mu;
  std::vector<int> arrived;  // the order the writers came in, as each saw it
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      {
        std::lock_guard<std::mutex> g(arrived_mu);
        arrived.push_back(t);
      }
      auto res = update_list_store<Rec>(p, [&](std::vector<Rec>& recs) -> Result<bool> {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        recs.push_back(Rec{t});
        return true;
      });
      if (!res) errors[static_cast<size_t>(t)] = res.error();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  for (auto& th : threads) th.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  const auto recs = load_store_file<Rec>(p);
  ASSERT_EQ(recs.size(), static_cast<size_t>(kWriters));
  for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(recs[i].n, arrived[i]) << "served out of arrival order at " << i;
}

// Writers coming 0.3 s apart to a store held past all their lock times each give up about the lock's time
// after their own arrival: one who gives up moves the line but lends those behind it no time of its own.
TEST_F(HomeTest, EachWriterInLineGivesUpItsLockTimeAfterItCame) {
  const fs::path p = home_.root() / "held.json";
  std::latch held(1);
  std::atomic<bool> done{false};
  std::thread holder([&] {
    auto lock = StoreLock::acquire(p);
    ASSERT_TRUE(lock.has_value());
    held.count_down();
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  held.wait();
  constexpr int kWriters = 4;
  std::vector<std::chrono::steady_clock::duration> waited(kWriters);
  std::vector<std::string> errors(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const auto came = std::chrono::steady_clock::now();
      const Status st = locked_atomic_write(p, "late");
      waited[static_cast<size_t>(w)] = std::chrono::steady_clock::now() - came;
      errors[static_cast<size_t>(w)] = st ? "" : st.error();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  for (auto& th : writers) th.join();
  done = true;
  holder.join();
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_TRUE(errors[static_cast<size_t>(w)].starts_with("LOCK_BUSY: could not lock "))
        << errors[static_cast<size_t>(w)];
    EXPECT_GE(waited[static_cast<size_t>(w)], std::chrono::milliseconds(2900)) << "writer " << w;
    // Restarted by the one ahead giving up, it would wait up to twice that.
    EXPECT_LT(waited[static_cast<size_t>(w)], std::chrono::milliseconds(4500)) << "writer " << w;
  }
}

// Writers coming at once to a store that each holds a while, so that the last waits well past the lock's
// time: the line moves all along, so none gives up. (The order they are served in is the one they came in:
// see the staggered writers above; writers that come at once have no order to keep.)
struct MovingLine {
  int writers;
  std::chrono::milliseconds hold;
};

class MovingLineTable : public HomeTest, public ::testing::WithParamInterface<MovingLine> {};

TEST_P(MovingLineTable, NoWriterGivesUpWhileTheLineMoves) {
  const auto [writers, hold] = GetParam();
  const fs::path p = home_.root() / "list.json";
  std::vector<std::thread> threads;
  std::vector<std::string> errors(static_cast<size_t>(writers));
  std::latch start(writers);
  for (int t = 0; t < writers; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      auto res = update_list_store<Rec>(p, [&](std::vector<Rec>& recs) -> Result<bool> {
        std::this_thread::sleep_for(hold);
        recs.push_back(Rec{t});
        return true;
      });
      if (!res) errors[static_cast<size_t>(t)] = res.error();
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < writers; ++t) EXPECT_EQ(errors[static_cast<size_t>(t)], "") << "writer " << t;
  const auto recs = load_store_file<Rec>(p);
  EXPECT_EQ(recs.size(), static_cast<size_t>(writers));
}

INSTANTIATE_TEST_SUITE_P(Cases, MovingLineTable,
                         ::testing::Values(MovingLine{8, std::chrono::milliseconds(550)},
                                           MovingLine{32, std::chrono::milliseconds(130)}));

// The line moved (a holder released the store) and then stood still behind a holder that keeps it: a writer
// that came before the move gives up the lock's time after the move, not after its own arrival.
TEST_F(HomeTest, AWriterInLineGivesUpTheLockTimeAfterTheLineLastMoved) {
  const fs::path p = home_.root() / "s.json";
  std::latch first_held(1);
  std::atomic<bool> done{false};
  std::thread first([&] {
    auto lock = StoreLock::acquire(p);
    ASSERT_TRUE(lock.has_value());
    first_held.count_down();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  });
  first_held.wait();
  std::thread second([&] {
    auto lock = StoreLock::acquire(p);
    ASSERT_TRUE(lock.has_value()) << lock.error();
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  const Status late = locked_atomic_write(p, "late");
  const auto waited = std::chrono::steady_clock::now() - start;
  done = true;
  first.join();
  second.join();
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().starts_with("LOCK_BUSY: could not lock ")) << late.error();
  // The move came about 1.3 s after this writer: it waits about 4.3 s, not its own 3 s.
  EXPECT_GE(waited, std::chrono::milliseconds(4100));
  EXPECT_LT(waited, std::chrono::milliseconds(5500));
}

// A writer that keeps the store past the lock's time makes the one waiting behind it give up with the
// lock's text; one who came later and still has time gets its turn once the store is free.
TEST_F(HomeTest, AWriterInLineGivesUpAtItsLockTimeAndALaterOneStillGetsTheFreedStore) {
  const fs::path p = home_.root() / "s.json";
  write_file(p, "old");
  std::latch held(1);
  std::thread holder([&] {
    auto lock = StoreLock::acquire(p);
    ASSERT_TRUE(lock.has_value());
    held.count_down();
    std::this_thread::sleep_for(std::chrono::milliseconds(3600));
  });
  held.wait();
  std::optional<Status> late;
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    late = locked_atomic_write(p, "late");
  });
  const auto start = std::chrono::steady_clock::now();
  const Status first = locked_atomic_write(p, "first");
  const auto waited = std::chrono::steady_clock::now() - start;
  holder.join();
  later.join();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(),
            "LOCK_BUSY: could not lock " + p.string() + ".lock within 3000ms (Resource temporarily unavailable)");
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
  ASSERT_TRUE(late.has_value());
  EXPECT_TRUE(late->has_value()) << late->error();
  EXPECT_EQ(read_file(p), "late");
}

TEST_F(HomeTest, ConcurrentUpdatesAcrossProcesses) {
  const fs::path p = home_.root() / "list.json";
  // What is tested is that no update is lost; between processes only the file lock orders the writers, and
  // its wait is made long enough for a machine whose disk flushes slowly.
  StoreWriteOptions patient;
  patient.lock_timeout = std::chrono::seconds(60);
  std::vector<pid_t> kids;
  for (int k = 0; k < 4; ++k) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < 25; ++i) {
        auto res = update_list_store<Rec>(
            p,
            [&](std::vector<Rec>& recs) -> Result<bool> {
              recs.push_back(Rec{k});
              return true;
            },
            patient);
        if (!res) _exit(1);
      }
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_EQ(load_store_file<Rec>(p).size(), 100u);
}

TEST(StoreSerialize, PrettyFormWithoutFinalNewline) {
  EXPECT_EQ(serialize_store(Json::array()), "[]");
  EXPECT_EQ(serialize_store(Json::array({Json{{"a", 1}}})), "[\n  {\n    \"a\": 1\n  }\n]");
}

}  // namespace
}  // namespace morvet
