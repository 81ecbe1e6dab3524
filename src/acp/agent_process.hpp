// The agent's side of a connection as the connection holds it: the child process (when it started one)
// and the writer of the agent's input.
#pragma once
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "acp/client_types.hpp"

namespace morvet {

class AgentProcess {
 public:
  enum class WriteOutcome { Ok, Failed, TimedOut, Closed };

  // Owns `child` and `write_fd` (-1 for none), which is made non-blocking; `write_is_socket`: dropping
  // the writer shuts down the socket's sending direction.
  AgentProcess(std::unique_ptr<AcpChild> child, int write_fd, bool write_is_socket);
  // The writer is closed, then the child dropped (a spawned CLI is killed).
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  bool has_child() const;
  std::optional<int> child_pid() const;
  // SIGKILL to the child (unless already reaped) and the wait for its exit, then the input closed.
  void kill();
  // The child, taken out and sent SIGKILL, for its wait to be made apart (none when there is none): the
  // process holds no child from here on.
  std::unique_ptr<AcpChild> take_killed_child();
  // Closes the agent's input (its end of input asks it to exit); gives up when a write still holds
  // the input after `patience`.
  void close_input(std::chrono::milliseconds patience);
  void close_writer();
  // Writes `bytes` whole, holding the input meanwhile; gives up at `deadline`, both for the input and for
  // room in it. Closed: the input was closed before. `err` tells a failure.
  WriteOutcome write(std::string_view bytes, std::chrono::steady_clock::time_point deadline, std::string& err);

 private:
  // With stdin_mu_ held.
  void close_writer_locked();

  mutable std::mutex child_mu_;  // held while the child is taken out and sent its kill
  std::unique_ptr<AcpChild> child_;
  std::timed_mutex stdin_mu_;  // held across one line's write
  int write_fd_ = -1;
  const bool write_is_socket_ = false;
};

}  // namespace morvet
