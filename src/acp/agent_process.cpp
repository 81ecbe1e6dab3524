// The agent's child process and the writer of its input: writes under a deadline, the input's close and
// the kill.
#include "acp/agent_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/errno_text.hpp"

namespace morvet {

using Steady = std::chrono::steady_clock;

namespace {

// Keeps the agent's child process and its input descriptor under two separate mutexes, so a kill
// can reach the child while a write is waiting for room in the input. A write takes the input's
// mutex and runs this loop on the non-blocking descriptor, sleeping in poll until there is room or
// the deadline passes. Closing sets the descriptor to -1 under the same mutex, so a later write
// answers Closed rather than using a number the system may have given to another file.
AgentProcess::WriteOutcome write_all(int fd, bool socket, std::string_view buf, Steady::time_point deadline,
                                     std::string& err) {
  using Outcome = AgentProcess::WriteOutcome;
  size_t off = 0;
  while (off < buf.size()) {
    ssize_t w = socket ? ::send(fd, buf.data() + off, buf.size() - off, MSG_NOSIGNAL)
                       : ::write(fd, buf.data() + off, buf.size() - off);
    if (w > 0) {
      off += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
      // Earlier rounds may already have sent part of the buffer, and the caller is not told how
      // much.
      if (left <= 0) return Outcome::TimedOut;
      pollfd p{fd, POLLOUT, 0};
      // The cast above rounds down, so with 2.7 ms left `left` is 2 and the poll waits 3 ms, not
      // waking just short of the deadline. The cap keeps a far deadline within poll's int.
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left + 1, INT32_MAX)));
      if (r < 0 && errno != EINTR) {
        err = errno_text(errno);
        return Outcome::Failed;
      }
      // Whatever poll reported, an error on the descriptor included, the next send or write finds
      // out and names it.
      continue;
    }
    err = w == 0 ? "write returned zero bytes" : errno_text(errno);
    return Outcome::Failed;
  }
  return Outcome::Ok;
}

}  // namespace

AgentProcess::AgentProcess(std::unique_ptr<AcpChild> child, int write_fd, bool write_is_socket)
    : child_(std::move(child)), write_fd_(write_fd), write_is_socket_(write_is_socket) {
  // Without O_NONBLOCK a full input would block inside the system call, where the deadline is not
  // looked at.
  if (write_fd_ >= 0) {
    int fl = ::fcntl(write_fd_, F_GETFL);
    if (fl >= 0) ::fcntl(write_fd_, F_SETFL, fl | O_NONBLOCK);
  }
}

AgentProcess::~AgentProcess() { close_writer_locked(); }

bool AgentProcess::has_child() const {
  std::lock_guard<std::mutex> g(child_mu_);
  return child_ != nullptr;
}

std::optional<int> AgentProcess::child_pid() const {
  std::lock_guard<std::mutex> g(child_mu_);
  if (!child_) return std::nullopt;
  return child_->pid();
}

void AgentProcess::kill() {
  // The wait runs after child_mu_ is released, so has_child and child_pid do not block on it.
  if (std::unique_ptr<AcpChild> child = take_killed_child()) child->kill_and_wait();
  close_writer();
}

std::unique_ptr<AcpChild> AgentProcess::take_killed_child() {
  std::lock_guard<std::mutex> g(child_mu_);
  // A second caller finds the pointer empty and sends nothing.
  std::unique_ptr<AcpChild> child = std::move(child_);
  if (child) child->send_kill();
  return child;
}

void AgentProcess::close_input(std::chrono::milliseconds patience) {
  std::unique_lock<std::timed_mutex> g(stdin_mu_, std::defer_lock);
  if (g.try_lock_for(patience)) close_writer_locked();
}

void AgentProcess::close_writer() {
  std::lock_guard<std::timed_mutex> g(stdin_mu_);
  close_writer_locked();
}

void AgentProcess::close_writer_locked() {
  if (write_fd_ >= 0) {
    // Shutdown ends the sending direction even when another descriptor still refers to the same
    // socket; close alone would not.
    if (write_is_socket_) ::shutdown(write_fd_, SHUT_WR);
    ::close(write_fd_);
    write_fd_ = -1;
  }
}

AgentProcess::WriteOutcome AgentProcess::write(std::string_view bytes, Steady::time_point deadline, std::string& err) {
  std::unique_lock<std::timed_mutex> lk(stdin_mu_, std::defer_lock);
  // Waiting for the mutex uses up the same deadline: of 5 s, 3 spent here leave 2 for the write.
  if (!lk.try_lock_until(deadline)) return WriteOutcome::TimedOut;
  if (write_fd_ < 0) return WriteOutcome::Closed;
  return write_all(write_fd_, write_is_socket_, bytes, deadline, err);
}

}  // namespace morvet
