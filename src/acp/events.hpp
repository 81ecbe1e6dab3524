// What an agent connection hands up: the typed agent events, the ask-user records, and the wire line format.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "acp/errors.hpp"
#include "core/json.hpp"

namespace morvet {

// One offered answer of an ask-user question.
struct AskUserChoice {
  std::string id;
  std::string label;  // trimmed, never empty
  std::optional<std::string> description;
  bool operator==(const AskUserChoice&) const = default;
};

// One question of the agent's ask-user request.
struct AskUserQuestion {
  std::string id;        // possibly empty when the agent sent an empty id
  std::string question;  // trimmed, never empty
  std::vector<AskUserChoice> choices;
  bool multi_select = false;
  bool operator==(const AskUserQuestion&) const = default;
};
void to_json(Json& j, const AskUserChoice& c);
void to_json(Json& j, const AskUserQuestion& q);

// A JSON value that the reader may hand on as its already checked text, built only when first read: the
// reader thread then never builds the many small values of a tool call or a plan. Reading it gives
// exactly the value the full parse of that text gives. Like the event that holds it, it is owned by one
// thread at a time (the first read builds the value in place).
class DeferredJson {
 public:
  DeferredJson() = default;
  DeferredJson(Json value) : value_(std::move(value)), built_(true) {}  // NOLINT: implicit, as a Json member was
  // `text` is one object or array that the reader validated (every value read); its value is the one the full
  // parser gives, repeated keys resolved as that parser resolves them.
  static DeferredJson from_checked_text(std::string text);

  const Json& json() const;
  Json& json() { return const_cast<Json&>(std::as_const(*this).json()); }
  operator const Json&() const { return json(); }  // NOLINT: reads as the value it stands for
  DeferredJson& operator=(Json value) {
    value_ = std::move(value);
    text_.clear();
    built_ = true;
    return *this;
  }
  // Whether the value is still only its text (the reader's fast path).
  bool deferred() const { return !built_; }
  // The room the text still holds (none once the value is built).
  size_t text_bytes() const { return text_.capacity(); }

  friend bool operator==(const DeferredJson& a, const DeferredJson& b) { return a.json() == b.json(); }
  friend bool operator==(const DeferredJson& a, const Json& b) { return a.json() == b; }

 private:
  mutable Json value_;
  mutable std::string text_;
  mutable bool built_ = true;
};

// Everything a connection reports to the session that owns it. The alternatives keep their fixed
// order (index() is stable); every event owns its data and is moved, never shared.
struct AcpEvent {
  struct SessionReady {
    std::string backend = "morvet_agent_stdio";
    std::optional<std::string> agent_session_id;
    std::optional<std::string> model_id;
  };
  struct MessageChunk {
    std::string text;
    std::optional<std::string> message_id;
    bool thought = false;
    // True only on the empty chunk that marks the end of the streamed message.
    bool end_of_message = false;
  };
  struct ToolCall {
    std::string tool_call_id;
    std::string title;
    std::string kind;
    std::string status;
    DeferredJson update;  // the whole update object
  };
  struct TaskReleased {
    std::string id;  // never empty
  };
  struct Plan {
    std::optional<uint64_t> rpc_id;  // set when the agent waits for an answer (exit plan mode)
    std::optional<std::string> plan;
    std::optional<std::string> tool_call_id;
    DeferredJson entries;
  };
  struct AskUser {
    std::vector<AskUserQuestion> questions;  // never empty
    std::optional<std::string> tool_call_id;
    Json params;
    uint64_t rpc_id = 0;
  };
  struct PermissionRequest {
    std::string tool_call_id;
    std::string tool_name;
    std::string title;
    Json options;
    Json params;
    uint64_t rpc_id = 0;
  };
  struct PromptComplete {
    std::string stop_reason;
    bool from_reply = false;  // the reply to the prompt request, not the agent's separate notice
    uint64_t request_id = 0;  // the prompt request a reply answers; 0 when the event names none
  };
  struct RetryState {
    std::string reason;
    std::string status;
    uint32_t attempt = 0;
    uint32_t max_retries = 0;
  };
  struct Compaction {
    std::optional<uint64_t> tokens_before;
    std::optional<uint64_t> tokens_after;
    std::string trigger;
    std::optional<std::string> summary_preview;  // at most 500 characters
    std::optional<std::string> note;
  };
  struct Usage {
    std::optional<uint64_t> total_tokens;
    std::optional<uint64_t> input_tokens;
    std::optional<uint64_t> output_tokens;
    std::optional<uint64_t> system_tokens;
    std::optional<uint64_t> tools_tokens;
    std::optional<uint64_t> history_tokens;
    std::optional<uint64_t> cached_read_tokens;
    std::optional<uint64_t> cache_creation_tokens;
    std::optional<uint64_t> reasoning_tokens;
    std::optional<uint64_t> cost_usd_ticks;
    std::optional<uint64_t> context_window;
    std::optional<uint64_t> percentage;
    std::string source;
  };
  struct AgentError {
    SessionError error;
  };
  struct StderrLine {
    std::string line;
  };
  struct Hook {
    std::string kind;
    std::string event_name;
    std::string detail;  // at most 500 characters
    std::optional<std::string> tool_name;
    Json update;
    std::optional<bool> ok;
  };
  struct Goal {
    std::optional<std::string> goal_id;
    std::optional<std::string> current_subagent_role;
    std::optional<std::string> current_deliverable_title;
    std::optional<uint32_t> completed_deliverables;
    std::optional<uint32_t> total_deliverables;
    std::optional<bool> verifying_completion;
    std::optional<std::string> last_classifier_verdict;
    Json update;
  };
  struct AgentExited {};

  using Variant = std::variant<SessionReady, MessageChunk, ToolCall, TaskReleased, Plan, AskUser, PermissionRequest,
                               PromptComplete, RetryState, Compaction, Usage, AgentError, StderrLine, Hook, Goal,
                               AgentExited>;
  Variant value;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&value);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  size_t index() const { return value.index(); }
  // "SessionReady", "MessageChunk", ... (log lines).
  std::string_view name() const;
};

// One item of a connection's event channel: the agent session id the event concerns (when known)
// and the event.
struct AcpEventItem {
  std::optional<std::string> session_id;
  AcpEvent event;
};

// One line on the wire: a compact JSON object whose keys are in ascending byte order at every level,
// then one line feed. The client builds every request, notification and response through this.
struct JsonRpcMessage {
  Json value;

  // {"id":N,"jsonrpc":"2.0","method":M,"params":P}
  static JsonRpcMessage request(uint64_t id, std::string_view method, Json params);
  // {"jsonrpc":"2.0","method":M,"params":P}
  static JsonRpcMessage notification(std::string_view method, Json params);
  // {"id":N,"jsonrpc":"2.0","result":R}
  static JsonRpcMessage response(uint64_t id, Json result);
  // {"error":{"code":C,"message":T},"id":N,"jsonrpc":"2.0"}
  static JsonRpcMessage error_response(uint64_t id, int64_t code, std::string_view message);

  // The wire form of `value` (keys sorted at every level), with the line feed.
  std::string line() const;
};

// The compact wire text of any JSON value with its object keys sorted at every level (no line feed).
std::string wire_json(const Json& value);

// The response object {"id","jsonrpc":"2.0","result"} for an agent's request.
Json build_rpc_response(uint64_t id, Json result);

// An inbound "id": a non-negative integer number, or a decimal string (one leading "+" allowed)
// that fits 64 bits; nothing for anything else or an absent member.
std::optional<uint64_t> parse_rpc_id(const Json* id);

// "{message} (code {code})" or "{message} (code {code}, data: {data})" from a response's "error".
std::string format_rpc_error(const Json& error);

}  // namespace morvet
