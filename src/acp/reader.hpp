// The reading side of a connection: the reader and stderr tasks, each line's dispatch into replies,
// events and refusals, and the delayed completion of a prompt after the agent's prompt-complete notice.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "acp/client_types.hpp"
#include "acp/connection_state.hpp"
#include "acp/event_queue.hpp"
#include "acp/fast_parse.hpp"
#include "acp/pending_requests.hpp"
#include "acp/request_channel.hpp"
#include "acp/translate.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

class AcpReader {
 public:
  // The pieces of the connection's record it reads into; each outlives the reader.
  AcpReader(const AcpTuning& tuning, const AcpEventSender& events, PendingRequests& pending, RequestChannel& channel,
            AgentActivity& activity, StderrTail& stderr_tail, std::atomic<bool>& alive)
      : tuning_(tuning),
        events_(events),
        pending_(pending),
        channel_(channel),
        activity_(activity),
        stderr_tail_(stderr_tail),
        alive_(alive) {}
  AcpReader(const AcpReader&) = delete;
  AcpReader& operator=(const AcpReader&) = delete;

  // The owner of this reader and of the pieces above. Every thread the reader starts holds it while it
  // runs, so that nothing it touches goes before the thread ends; set once, before the first start.
  void keep_alive_by(std::weak_ptr<const void> owner) { owner_ = std::move(owner); }
  // The reader task: reads `fd` line by line until it ends (or, with an `end_fd` it owns, until the agent
  // has ended and a short drain has passed), then the closing steps. It owns `fd`.
  void start_reader(int fd, int end_fd);
  // Keeps the newest stderr lines and reports each as a StderrLine event; `end_fd` as for the reader.
  void start_stderr_capture(int fd, int end_fd);
  // Handles one inbound line (trimmed, not empty) as the reader task does.
  void dispatch_line(std::string_view line);

 private:
  void read_loop(int fd, int end_fd);
  void stderr_loop(int fd, int end_fd);
  // The agent's output has ended: the pending requests fail (a prompt behind what was read before) and
  // AgentExited is sent.
  void closing();
  // One complete line (without its line feed); false when the connection must close. `utf8_checked`:
  // the line is known to be well-formed UTF-8.
  bool handle_line(std::string_view raw, bool utf8_checked = false);
  // A session update read by the fast parse and handed on; false for a line it leaves to the full parse.
  bool dispatch_fast(std::string_view line, bool utf8_checked = false);
  // A line handled through the full parse.
  void dispatch_parsed(std::string_view line);
  // Hands on the events of `r`, which is left with its buffers for the next line.
  void deliver_session_update(SessionUpdateEvents& r);
  void handle_response(const Json& msg, uint64_t id);
  void handle_questions(const Json* params, uint64_t rpc);
  void handle_prompt_complete_notice(const Json& msg);
  // A reply the reader could not keep: the request waiting for it fails at once (a prompt through the
  // events queue, after what was read before it) instead of waiting for its limit.
  void fail_dropped_reply(uint64_t id, size_t bytes, size_t max_line);
  // Ends a waiting prompt (its entry already taken out of the pending ones) in wire order: on success the
  // end-of-message chunk, the reply's usage and `PromptComplete` naming request `id` are queued, and the
  // prompt's own wait ends only once the events' consumer has applied them and everything before.
  void release_prompt_reply(uint64_t id, PendingRequest entry, Result<Json> reply);
  // The delayed completion of a waiting prompt after the agent's prompt-complete notice; a stop ends the wait.
  void complete_after_notice(const std::optional<std::string>& session_id, const std::string& stop_reason,
                             std::stop_token stop);

  const AcpTuning& tuning_;
  const AcpEventSender& events_;
  PendingRequests& pending_;
  RequestChannel& channel_;
  AgentActivity& activity_;
  StderrTail& stderr_tail_;
  std::atomic<bool>& alive_;
  std::weak_ptr<const void> owner_;
  // The fast parse with what it keeps between lines: used on the reader's thread alone.
  FastUpdateReader fast_updates_;
};

}  // namespace morvet
