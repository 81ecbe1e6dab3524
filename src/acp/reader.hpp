// The reading side of an agent connection as the connection starts it: the reader and stderr tasks, and
// the end of a waiting prompt.
#pragma once
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "acp/client_impl.hpp"

namespace morvet {

// The reader task of a connection: reads `fd` line by line until it ends (or, with an `end_fd` it
// owns, until the agent has ended and a short drain has passed), then the closing steps.
void acp_start_reader(const std::shared_ptr<AcpClient>& client, int fd, int end_fd = -1);
// Keeps the newest stderr lines and reports each as a StderrLine event; `end_fd` as for the reader.
void acp_start_stderr_capture(const std::shared_ptr<AcpClient>& client, int fd, int end_fd = -1);
// Ends a waiting prompt (its entry already taken out of `pending`) in wire order: on success the
// end-of-message chunk, the reply's usage and `PromptComplete` naming request `id` are queued, and the
// prompt's own wait ends only once the events' consumer has applied them and everything before.
void release_prompt_reply(AcpClient::Impl& impl, uint64_t id, PendingRequest entry, Result<Json> reply);
// The delayed completion of a waiting prompt after the agent's prompt-complete notice; a stop ends the wait.
void prompt_complete_fallback(std::shared_ptr<AcpClient> client, std::optional<std::string> session_id,
                              std::string stop_reason, std::stop_token stop);

}  // namespace morvet
