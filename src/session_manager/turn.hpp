// Sending a turn, stopping and interjecting: the request-side half of a turn.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session_manager/manager.hpp"

namespace morvet {

// What the host image step gets back from the description of a prompt's images.
struct ImageDescription {
  std::string text;    // the prompt to send
  std::string detail;  // shown to the user
  bool ok = false;
};

// The official auxiliary services' image description, as the send path uses it. The application
// setup installs the real one; without one no image step runs and the prompt goes out unchanged.
class HostImageDescriber {
 public:
  using Progress = std::function<void(const std::string& text)>;
  virtual ~HostImageDescriber() = default;
  // False on the official route or when the provider setup cannot be read.
  virtual bool main_model_is_text_only() = 0;
  virtual std::vector<std::string> extract_prompt_image_paths(const std::string& prompt) = 0;
  // `progress` is null when the step was not announced.
  virtual ImageDescription describe_prompt_images(const Progress* progress, const std::string& prompt) = 0;
};

// What begin_turn hands back to send.
struct TurnStart {
  std::string backend;
  std::string session_id;
  std::string prompt_text;
  std::optional<std::string> agent_session_id;
  std::shared_ptr<AcpClient> client;
  std::string streaming_message_id;
  std::string turn_id;
};

// Starts a turn on an entry whose table lock the caller holds.
Result<TurnStart> begin_turn(SessionEntry& e, const std::optional<std::string>& requested_session_id,
                             const std::string& text, const std::string& display_text,
                             const std::optional<std::vector<MessageAttachmentStored>>& attachments);

// What stopping one entry leaves for the agent-side part of the stop.
struct StopRecord {
  std::optional<uint64_t> ask_user_request_id;
  std::optional<uint64_t> plan_request_id;
  std::optional<uint64_t> permission_request_id;
  std::optional<std::string> agent_session_id;
  std::shared_ptr<AcpClient> client;
};
StopRecord stop_entry_turn(SessionEntry& e, const AppHandle& app);

struct InterjectionTarget {
  std::string backend;
  std::string session_id;
  std::string turn_id;
  std::optional<std::string> agent_session_id;
  std::shared_ptr<AcpClient> client;
};
Result<InterjectionTarget> check_interjection_turn(const SessionEntry& e);


// "zh" texts when the locale setting starts with "zh".
bool locale_is_chinese(std::string_view locale);

}  // namespace morvet
