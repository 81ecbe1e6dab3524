// A test body as the user "nobody": a forked child that owns the test's files and has dropped root.
#include "support/unprivileged.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace morvet::test {

namespace {

// Runs a test body without root's powers, either directly or, when the process is root, in a
// forked child. The child gives the tree away while it still may, drops its ids, runs the body and
// reports through its exit code. The parent waits, takes the tree back and turns any status but a
// clean zero into a test failure.
struct Ids {
  uid_t uid;
  gid_t gid;
};

Ids nobody_ids() {
  if (const passwd* pw = ::getpwnam("nobody")) return {pw->pw_uid, pw->pw_gid};
  return {65534, 65534};
}

bool hand_over(const std::filesystem::path& tree, Ids ids) {
  // lchown changes a link itself, not its target, so a link leading out of the tree hands over
  // nothing outside it.
  if (::lchown(tree.c_str(), ids.uid, ids.gid) != 0) return false;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(tree, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (::lchown(it->path().c_str(), ids.uid, ids.gid) != 0) return false;
  }
  return !ec;
}

// Every id, supplementary groups included; root's capabilities go with the user id.
bool become(Ids ids) {
  // Groups go before the user id, because giving up root also gives up the right to change them.
  // The closing setuid(0) has to fail, which proves the way back is shut.
  return ::setgroups(0, nullptr) == 0 && ::setresgid(ids.gid, ids.gid, ids.gid) == 0 &&
         ::setresuid(ids.uid, ids.uid, ids.uid) == 0 && ::geteuid() != 0 && ::setuid(0) != 0;
}

[[noreturn]] void child_run(const std::filesystem::path& tree, const std::function<void()>& body) {
  const Ids ids = nobody_ids();
  int code = 0;
  if (!hand_over(tree, ids)) {
    std::fprintf(stderr, "could not hand %s to uid %u: %s\n", tree.c_str(), ids.uid, std::strerror(errno));
    code = 3;
  } else if (!become(ids)) {
    std::fprintf(stderr, "could not become uid %u: %s\n", ids.uid, std::strerror(errno));
    code = 4;
  } else {
    try {
      body();
      // Failures recorded in the child stay in its copy of the test's state; only the exit code
      // carries them to the parent.
      code = ::testing::Test::HasFailure() ? 1 : 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "exception in the unprivileged run: %s\n", e.what());
      code = 2;
    }
  }
  // _exit does not flush stdio, so messages still buffered would be lost.
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace

void run_unprivileged(const std::filesystem::path& tree, const std::function<void()>& body) {
  if (::geteuid() != 0) {
    body();
    return;
  }
  // Output still buffered at the fork would be printed by both processes.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << "fork: " << std::strerror(errno);
  if (pid == 0) child_run(tree, body);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The fixture's own clean-up finds its files as it made them.
  (void)hand_over(tree, {::getuid(), ::getgid()});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the run as an unprivileged user failed (wait status " << status << ")";
}

}  // namespace morvet::test
