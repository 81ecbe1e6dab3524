// Inside one agent connection: the record's pieces and the parts that work on them, in the order they are
// built and (backwards) destroyed.
#pragma once
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "acp/agent_process.hpp"
#include "acp/client_types.hpp"
#include "acp/connection_state.hpp"
#include "acp/event_queue.hpp"
#include "acp/handshake.hpp"
#include "acp/pending_requests.hpp"
#include "acp/reader.hpp"
#include "acp/request_channel.hpp"
#include "acp/session_control.hpp"

namespace morvet {

// The client's insides (AcpClient::Impl). Owned by the client and shared with the threads its reader
// starts (the reader and stderr tasks and the delayed prompt completions): each holds it until it ends,
// so the pieces they touch outlive them. The thread registry joins those threads at the exit; nothing
// here waits for them.
struct AcpClientImpl {
  // Takes the writer and the child out of `streams`; the readers' descriptors stay there.
  AcpClientImpl(AcpAttachOptions options, AcpStreams& streams, const std::shared_ptr<AcpEventQueue>& queue)
      : program(std::move(options.program)),
        cwd(std::move(options.cwd)),
        tuning(options.tuning),
        sandbox_profile(std::move(options.sandbox_profile)),
        events(queue),
        process(std::move(streams.child), streams.write_fd, streams.socket),
        channel(tuning, process, pending, events, stderr_tail, alive),
        handshake({options.soft_auth, options.no_mcp_servers}, channel, stderr_tail, session, events),
        control(tuning, channel, activity, alive, session, events),
        reader(tuning, events, pending, channel, activity, stderr_tail, alive) {
    streams.write_fd = -1;
  }
  // The agent's input is closed first, before the pending replies and the child go.
  ~AcpClientImpl() { process.close_writer(); }
  AcpClientImpl(const AcpClientImpl&) = delete;
  AcpClientImpl& operator=(const AcpClientImpl&) = delete;

  // The record.
  const std::string program;
  const std::string cwd;
  const AcpTuning tuning;
  const std::optional<std::string> sandbox_profile;
  // Dropped last: its end closes the event channel once the receiver has taken what is queued.
  AcpEventSender events;
  AgentProcess process;
  PendingRequests pending;
  AgentSessionSlot session;
  StderrTail stderr_tail;
  AgentActivity activity;
  std::atomic<bool> alive{true};

  // The parts, each over the pieces of the record it uses.
  RequestChannel channel;
  AcpHandshake handshake;
  SessionControl control;
  AcpReader reader;
};

}  // namespace morvet
