// The agent connection as its callers see it: the record's fields, and each act handed to the part that
// does it; the connection built over streams, over a reached server or over a started agent CLI.
#include "acp/client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include "acp/agent_ending.hpp"
#include "acp/agent_exit.hpp"
#include "acp/client_impl.hpp"
#include "acp/spawn.hpp"

namespace morvet {

// Fronts a connection whose parts all live in one shared Impl: most methods only pass the call to
// its channel, handshake, control, reader or process. Connections are built in attach, which
// creates the event queue and the Impl, gives the reader a share of that Impl and then starts the
// reading; connect_server and spawn_agent obtain streams first and go through it too. Because
// ownership is shared, the insides can outlive the AcpClient object. A kill is split in two, the
// signal at once and the wait later, so a caller can release its locks in between.
AcpClient::AcpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Drops only this object's share of the Impl. While the reader or an AgentEnding holds another,
// the process and its input stay as they are, so destroying the client does not by itself end the
// agent.
AcpClient::~AcpClient() = default;

// ---------------------------------------------------------------------------------------------------
// Building a connection

SpawnedAgent AcpClient::attach(AcpStreams streams, AcpAttachOptions options) {
  ::signal(SIGPIPE, SIG_IGN);
  // One queue with two holders: the Impl gets a copy of the pointer, and the receiver returned at
  // the end takes this one.
  auto queue = std::make_shared<AcpEventQueue>();
  // Has to come before the next statement, which moves `options` away, and before the reader
  // starts, so that the flag is settled when the first event arrives.
  queue->join_chunks = options.tuning.join_queued_chunks;
  auto client = std::make_shared<AcpClient>(std::make_unique<Impl>(std::move(options), streams, queue));
  AcpReader& reader = client->impl_->reader;
  // The reader is itself a member of the Impl it is given a share of here. This comes before
  // either task starts, so neither can run without the insides being held.
  reader.keep_alive_by(client->impl_);
  // Each reader watches the agent's end on a descriptor of its own.
  const int stderr_end_fd =
      streams.end_fd >= 0 && streams.stderr_fd >= 0 ? ::fcntl(streams.end_fd, F_DUPFD_CLOEXEC, 0) : -1;
  // The duplicate above is made before this point because end_fd is given away or closed here.
  // With no output to read nothing would take end_fd over, so the other branch closes it to avoid
  // a leak.
  if (streams.read_fd >= 0) {
    reader.start_reader(streams.read_fd, streams.end_fd);
  } else if (streams.end_fd >= 0) {
    ::close(streams.end_fd);
  }
  // The descriptor passed second is -1 when the streams came without an end_fd or the duplication
  // failed.
  if (streams.stderr_fd >= 0) reader.start_stderr_capture(streams.stderr_fd, stderr_end_fd);
  return SpawnedAgent{std::move(client), AcpEventReceiver(std::move(queue))};
}

AcpSpawnResult AcpClient::connect_server(std::string addr, std::string cwd, AcpTuning tuning) {
  auto start = connect_agent_server(std::move(addr), std::move(cwd), tuning);
  // A failed start returns before attach, so no queue, client or reader exists for it. spawn_agent
  // does the same.
  if (!start) return std::unexpected(std::move(start.error()));
  return attach(std::move(start->streams), std::move(start->options));
}

AcpSpawnResult AcpClient::spawn_agent(std::string cli_path, std::string cwd, std::string session_data_mode,
                                      AgentSpawnOptions options) {
  auto start = start_agent(std::move(cli_path), std::move(cwd), std::move(session_data_mode), std::move(options));
  if (!start) return std::unexpected(std::move(start.error()));
  SpawnedAgent spawned = attach(std::move(start->streams), std::move(start->options));
  // Noted through the insides, which the reader holds as long as the agent's output is open.
  const std::shared_ptr<Impl>& impl = spawned.client->impl_;
  // This pointer aims at the process member but shares ownership of the whole Impl, so the process
  // cannot be destroyed under anyone who holds it. No separate allocation is involved: the count
  // is the Impl's own.
  track_agent_process(std::shared_ptr<AgentProcess>(impl, &impl->process));
  return spawned;
}

// ---------------------------------------------------------------------------------------------------
// Record fields

const std::string& AcpClient::program() const { return impl_->program; }
// Returned by reference into the Impl, as program and tuning are, so the result must not be kept
// beyond the client.
const std::string& AcpClient::cwd() const { return impl_->cwd; }
// A momentary reading: the connection may end right after it, so a true here does not promise that
// a following write succeeds.
bool AcpClient::alive() const { return impl_->alive.load(); }
const AcpTuning& AcpClient::tuning() const { return impl_->tuning; }
bool AcpClient::has_child() const { return impl_->process.has_child(); }
// Empty as soon as a kill has taken the child out, even while that child's exit is still being
// awaited.
std::optional<int> AcpClient::child_pid() const { return impl_->process.child_pid(); }
std::optional<std::string> AcpClient::agent_session_id() const { return impl_->session.get(); }
std::optional<std::string> AcpClient::sandbox_profile() const { return impl_->sandbox_profile; }
std::optional<std::chrono::steady_clock::time_point> AcpClient::last_activity() const { return impl_->activity.last(); }
void AcpClient::touch_activity() { impl_->activity.touch(); }
std::vector<std::string> AcpClient::stderr_tail() const { return impl_->stderr_tail.lines(); }
size_t AcpClient::pending_count() const { return impl_->pending.size(); }

// ---------------------------------------------------------------------------------------------------
// Transport

Status AcpClient::write_line(const Json& message) { return impl_->channel.write_line(message); }
Result<Json> AcpClient::request(const std::string& method, const Json& params, uint64_t limit_secs) {
  return impl_->channel.request(method, params, limit_secs);
}
void AcpClient::fail_all_pending(const std::string& text) { impl_->channel.fail_all_pending(text); }
void AcpClient::fail_pending_prompts(const std::string& text) { impl_->channel.fail_pending_prompts(text); }
// Blocks the caller for the wait, so a caller that holds a lock others need should use
// begin_kill_agent_process and await after releasing it.
void AcpClient::kill_agent_process() { begin_kill_agent_process()->await(); }
// The signal has gone out by the time this returns, since take_killed_child sends it before
// handing the child over. On a second call, or for a reached server, there is no child and the
// ending is built with a null one. The closure holds its own share of the Impl, so the input can
// still be closed after the client object is gone.
std::shared_ptr<AgentEnding> AcpClient::begin_kill_agent_process() {
  // The input is closed once the end is awaited, as the kill did: a write under way then meets an ended
  // reader rather than holding the closer.
  return std::make_shared<AgentEnding>(impl_->process.take_killed_child(),
                                       [impl = impl_] { impl->process.close_writer(); });
}
void AcpClient::close_input(std::chrono::milliseconds patience) { impl_->process.close_input(patience); }
std::string AcpClient::with_stderr_tail(std::string_view message) const {
  return impl_->channel.with_stderr_tail(message);
}

// ---------------------------------------------------------------------------------------------------
// Handshake and sessions

std::expected<Json, SessionError> AcpClient::initialize() { return impl_->handshake.initialize(); }

std::expected<OpenedAgentSession, SessionError> AcpClient::open_session(const std::optional<std::string>& requested_id,
                                                                        const std::string& cwd, bool fork) {
  return impl_->handshake.open_session(requested_id, cwd, fork);
}

std::expected<OpenedAgentSession, SessionError> AcpClient::handshake_and_open(
    const std::optional<std::string>& requested_id, bool fork) {
  // A failed initialize is returned as it is and no session is asked for. On success its reply is
  // dropped, so a caller that needs it calls initialize and open_session itself.
  auto init = impl_->handshake.initialize();
  if (!init) return std::unexpected(init.error());
  // Opens in the connection's own directory, where open_session lets the caller name another.
  return impl_->handshake.open_session(requested_id, impl_->cwd, fork);
}

// ---------------------------------------------------------------------------------------------------
// Turns, session control and answers to the agent's requests

std::expected<void, SessionError> AcpClient::prompt(const std::string& agent_session_id, const std::string& text,
                                                    const std::function<void(uint64_t)>& on_sent) {
  return impl_->control.prompt(agent_session_id, text, on_sent);
}
// Takes no session id, unlike send_session_cancel, which names its session.
Status AcpClient::cancel() { return impl_->control.cancel(); }
Status AcpClient::send_session_cancel(const std::string& agent_session_id) {
  return impl_->control.send_session_cancel(agent_session_id);
}
Status AcpClient::set_model(const std::string& agent_session_id, const std::string& model_id) {
  return impl_->control.set_model(agent_session_id, model_id);
}
Result<std::string> AcpClient::set_mode(const std::string& agent_session_id, const std::string& composer_mode) {
  return impl_->control.set_mode(agent_session_id, composer_mode);
}
Result<Json> AcpClient::rewind_execute(const std::string& agent_session_id, uint32_t target_prompt_index,
                                       bool restore_files) {
  return impl_->control.rewind_execute(agent_session_id, target_prompt_index, restore_files);
}
Status AcpClient::send_permission_outcome(uint64_t request_id, const std::optional<std::string>& option_id) {
  return impl_->control.send_permission_outcome(request_id, option_id);
}
Status AcpClient::reply_exit_plan_mode(uint64_t request_id, const std::string& decision,
                                       const std::optional<std::string>& feedback) {
  return impl_->control.reply_exit_plan_mode(request_id, decision, feedback);
}
Status AcpClient::reply_ask_user_question(uint64_t request_id, const std::optional<Json>& answers) {
  return impl_->control.reply_ask_user_question(request_id, answers);
}

// Runs on the calling thread and goes straight to the reader's handler, so a line can be fed in
// without passing through a descriptor.
void AcpClient::dispatch_line(std::string_view line) { impl_->reader.dispatch_line(line); }

}  // namespace morvet
