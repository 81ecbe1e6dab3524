// A client of the headless bridge: finds the running workbench's socket and key, calls commands and
// follows events, for scripts and the morvet-bridge tool.
#pragma once
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet::platform {

// Where the running workbench listens and the key it expects, found as the application finds them.
struct BridgeAddress {
  std::filesystem::path socket;
  std::filesystem::path key_file;
};
BridgeAddress default_bridge_address();

class BridgeConnection {
 public:
  // Connects and presents the key; the error says plainly when no workbench is running there.
  static Result<BridgeConnection> open(const BridgeAddress& address,
                                       std::chrono::milliseconds key_timeout = std::chrono::seconds(5));
  BridgeConnection(BridgeConnection&& other) noexcept;
  BridgeConnection& operator=(BridgeConnection&&) = delete;
  ~BridgeConnection();

  // The command's result, or its error text (a non-text error value as JSON). Events that arrive
  // meanwhile go to `on_event` when given.
  Result<Json> call(std::string_view command, const Json& args,
                    const std::function<void(const Json&)>& on_event = {});

  // The next event, or the reason there is none (the workbench closed the connection).
  Result<Json> next_event();

  // The next line as the workbench sent it, unparsed, for a reader that parses it its own way; valid
  // until the next read. The reason there is none as for next_event.
  Result<std::string_view> next_line();

  // Answers the open dialog `dialog` with paths, or cancels it (nullopt); the workbench's refusal
  // (a path that is not there) is the error.
  Status answer_dialog(uint64_t dialog, const std::optional<std::vector<std::string>>& paths);

 private:
  explicit BridgeConnection(int fd, std::string key) : fd_(fd), key_(std::move(key)) {}
  Status send_line(const Json& message);
  // The next line as JSON; `timeout` bounds the wait when given.
  Result<Json> next_message(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // The next line read from the socket, as next_line.
  Result<std::string_view> read_line(std::optional<std::chrono::milliseconds> timeout);

  int fd_ = -1;
  std::string key_;
  std::string buffered_;
  size_t read_at_ = 0;  // where the next unread line of `buffered_` starts
  size_t scanned_ = 0;  // bytes from `read_at_` already known to hold no newline
  // Messages read ahead (events before the key was acknowledged, lines read while waiting for the
  // answer to a dialog) in the order they came.
  std::deque<Json> early_events_;
  std::string early_line_;  // next_line's text of a message read ahead
  uint64_t next_id_ = 1;
};

// The morvet-bridge command line: `call <command> [<json args>] [--answer-dialogs <path>]`,
// `events [<prefix>]` and `dialogs`.
int run_bridge_client(int argc, char** argv);

}  // namespace morvet::platform
