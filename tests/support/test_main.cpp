// The main of every test program. Before anything of the program runs, its HOME, both application homes
// and the XDG folders point into a folder of its own, so that no test, however it is started, can reach
// the data of the user who runs it; once the tests and their threads have ended, anything written into
// that folder fails the program, named: a test whose work outlived its own home is a failing run. Each
// test starts with the process-wide state of the app as a fresh process has it, whatever ran before it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/paths.hpp"
#include "core/process_resets.hpp"

namespace morvet::test {
namespace {

namespace fs = std::filesystem;

struct ProgramHome {
  fs::path root;  // empty when this program keeps the environment it was given
};

ProgramHome& program_home() {
  static ProgramHome h;
  return h;
}

// A death test's child runs the program again inside the test of its parent, whose environment (the
// parent's folder, or the test's own home) it keeps.
bool runs_a_death_test(int argc, char** argv) {
  for (int i = 1; i < argc && argv != nullptr && argv[i] != nullptr; ++i) {
    if (std::strncmp(argv[i], "--gtest_internal_run_death_test", 31) == 0) return true;
  }
  return false;
}

void point(const char* name, const fs::path& p) { ::setenv(name, p.c_str(), 1); }

// Runs before the program's own static constructors (and so before any thread they could start); glibc
// hands the program's arguments to it.
__attribute__((constructor(101))) void wall_off_the_users_home(int argc, char** argv, char**) {
  if (runs_a_death_test(argc, argv)) return;
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string tmpl = (tmp / "morvet-test-home-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::fprintf(stderr, "test main: cannot make the program's own home folder under %s: %s\n", tmp.c_str(),
                 std::strerror(errno));
    std::_Exit(2);
  }
  const fs::path root = fs::canonical(tmpl);
  const fs::path home = root / "home";
  const fs::path runtime = root / "runtime";
  fs::create_directories(home, ec);
  ::mkdir(runtime.c_str(), 0700);
  point("HOME", home);
  // The same places the programs would derive from HOME, named so that nothing reads them from
  // elsewhere.
  point("XDG_DATA_HOME", home / ".local" / "share");
  point("XDG_CONFIG_HOME", home / ".config");
  point("XDG_CACHE_HOME", home / ".cache");
  point("XDG_STATE_HOME", home / ".local" / "state");
  point("XDG_RUNTIME_DIR", runtime);
  point("MORVET_GUI_HOME", home / ".local" / "share" / kAppIdentifier);
  point("MORVET_HOME", home / ".morvet");
  program_home().root = root;
}

// Everything below the folder but the home it was made with and the runtime folder. What programs keep in
// the runtime folder (their sockets, locks and shared-memory files, such as the desktop settings' that
// Chromium opens) lives only as long as the login session and is never the user's data, so it is not
// judged; it goes with the folder.
std::vector<fs::path> written_paths(const fs::path& root) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path& p = it->path();
    if (p == root / "runtime") {
      it.disable_recursion_pending();
      continue;
    }
    if (p == root / "home") continue;
    found.push_back(p);
  }
  return found;
}

// Whether anything was written into the folder (named on stderr); the folder is removed either way.
bool end_program_home() {
  const fs::path root = program_home().root;
  if (root.empty()) return true;
  const std::vector<fs::path> written = written_paths(root);
  if (!written.empty()) {
    std::fprintf(stderr,
                 "\nFAILED: the tests wrote into the program's own HOME (%s), where the data of the user who runs them "
                 "would be: a test reached the user's home without a home of its own, or its work went on after its "
                 "home was put back. Written:\n",
                 (root / "home").c_str());
    constexpr size_t kNamed = 40;
    for (size_t i = 0; i < written.size() && i < kNamed; ++i) std::fprintf(stderr, "  %s\n", written[i].c_str());
    if (written.size() > kNamed) std::fprintf(stderr, "  … and %zu more\n", written.size() - kNamed);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return written.empty();
}

// Puts the app's process-wide state back before each test (an exit begun, a quarantine not taken), so that a
// test's result does not hang on which tests ran before it in the same process.
class ProcessStateReset : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { reset_process_state(); }
};

}  // namespace
}  // namespace morvet::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new morvet::test::ProcessStateReset);
  // The global environments end the programs' threads in their TearDown, within RUN_ALL_TESTS.
  const int rc = RUN_ALL_TESTS();
  const bool clean = morvet::test::end_program_home();
  if (rc != 0) return rc;
  return clean ? 0 : 1;
}
