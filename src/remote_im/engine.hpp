// The inbound engine of a running bridge: its shared tables, the two per-chat keys, the admission and
// routing of one chat message, and the replies it sends.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/profiles.hpp"
#include "account/quota.hpp"
#include "account/status.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/event_emitter.hpp"
#include "remote_im/card_action.hpp"
#include "remote_im/connector.hpp"
#include "remote_im/headless_turn.hpp"
#include "remote_im/inbound.hpp"
#include "remote_im/picks.hpp"
#include "remote_im/rate_limiter.hpp"
#include "remote_im/scope_bindings.hpp"
#include "remote_im/slash.hpp"
#include "remote_im/task_pool.hpp"

namespace morvet {

// The numbered menu a scope (and its sender) answers next.
struct PendingPick {
  // ConfirmAccount: a switch of the machine's account waits for the admin's "yes".
  enum class Kind { Project, Session, Account, ConfirmAccount };
  Kind kind = Kind::Project;
  std::vector<SessionListEntry> sessions;
  std::vector<SavedAccount> accounts;
  std::string account_id;
};

inline constexpr size_t kReplyPieceChars = 3500;
inline constexpr std::chrono::minutes kDefaultTurnTimeLimit{30};

// What the engine reaches outside itself; tests fill them with fakes.
struct EngineSeams {
  OutboundDispatchFn dispatch;
  // Preferred over `dispatch` when set: the reply goes to the kind of chat the message came from.
  OutboundTypedDispatchFn dispatch_typed;
  SendMenuFn send_menu;
  // Front-end events (the index change, compaction, account change); none before the shell is up.
  std::shared_ptr<platform::EventEmitter> events;
  // Restarts every agent process after an account switch, with the reason given.
  std::function<void(const std::string& reason)> recycle_agents;
  std::function<RateClock::time_point()> now;
  // The account status after a switch and the quota of a login token (the membership service); empty:
  // the account subsystem's own.
  std::function<AccountStatus()> account_status;
  std::function<PremiumQuota(const std::string& token)> premium_quota;
  // Calls a Telegram Bot API method for an instance (the in-place edit of a menu page).
  std::function<Status(const OutboundCreds& creds, const std::string& method, const Json& body)> telegram_call;
};

// A queue of one per scope: turns, /compact and /account of one chat scope run one after the other.
class ScopeSerializer {
 public:
  std::shared_ptr<std::mutex> lock_for(const std::string& scope_key);

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

struct ImEngine {
  ImEngine(std::shared_ptr<ScopeBindingStore> bindings, OutboundContextPtr outbound, EngineSeams seams,
           bool allow_remote_yolo);

  std::string reply_language = "zh";
  std::shared_ptr<ScopeBindingStore> bindings;
  OutboundContextPtr outbound;
  EngineSeams seams;
  bool allow_remote_yolo = false;
  std::chrono::milliseconds turn_time_limit = kDefaultTurnTimeLimit;

  std::mutex instances_mu;
  std::map<std::string, ChannelInstanceConfig> instances;
  std::mutex picks_mu;
  std::map<std::string, PendingPick> pending_picks;
  std::mutex stop_mu;
  std::map<std::string, bool> stop_flags;
  // The turn (or task) that runs now per scope, for /stop.
  std::map<std::string, std::shared_ptr<AgentTurnControl>> running_turns;
  std::mutex limiter_mu;
  InboundRateLimiter limiter;
  RefusalMemory refusals;  // guarded by limiter_mu
  ScopeSerializer scope_queue;
  // Ordinary messages and long chat tasks run here; held by reference so that a stopped bridge's
  // tasks still run to their end.
  std::shared_ptr<TaskPool> tasks = std::make_shared<TaskPool>(kBridgeTaskWorkers, kBridgeTaskBacklog, "rim-task");

  bool english() const { return reply_language == "en"; }
  // The Chinese text, or the English one when the reply language is "en".
  std::string text(std::string_view zh, std::string_view en) const { return std::string(english() ? en : zh); }
  RateClock::time_point now() const { return seams.now ? seams.now() : RateClock::now(); }
};

// The four parts joined with ":", each with "%" and ":" escaped (as %25 and %3A), so that ids which
// hold ":" themselves (Matrix ids) can never make two chats share a key; plain ids read as they are.
std::string format_scope_key(std::string_view a, std::string_view b, std::string_view c, std::string_view d);
// channel:instance:chat:sender, one scope per sender per chat.
std::string scope_key_of(const InboundMessage& m);
// channel:instance:sender:sender, the sender's own key in every chat of the instance.
std::string sender_key_of(const InboundMessage& m);

// options "require_mention", else acl "requireMention", else true; a non-boolean counts as true.
bool read_require_mention(const Json& options, const Json& acl);
// The folder a new binding of the instance starts in.
std::string default_work_dir(const Json& project_scope);
// A pressed-button payload ("__card_action__:" prefixed, a JSON object, a short callback text).
std::optional<CardAction> parse_card_action_text(std::string_view text);

// Sends a text to the message's chat, falling back once to the sender's own id.
Status send_reply(ImEngine& engine, const InboundMessage& m, const std::string& text);
// The text in pieces of at most 3500 characters, never splitting one.
std::vector<std::string> split_reply(std::string_view text, size_t piece_chars = kReplyPieceChars);

// The engine's entry point for one chat message.
void handle_inbound(const std::shared_ptr<ImEngine>& engine, const InboundMessage& m);

// A copy of the started instance's entry, none when the engine has no such instance.
std::optional<ChannelInstanceConfig> find_engine_instance(ImEngine& engine, const std::string& instance_id);

// Pending picks (under the scope key and the sender key).
void remember_pending_pick(ImEngine& engine, const std::string& scope_key, const InboundMessage& m, PendingPick pick);
void clear_pending_picks(ImEngine& engine, const std::string& scope_key, const InboundMessage& m);
std::optional<PendingPick> lookup_pending_pick(ImEngine& engine, const std::string& scope_key,
                                               const std::string& sender_key);

// A slash command of the scope (help, new, whoami, status, stop, project, resume, account, context,
// compact). Long ones (/compact, /account) go to a task of their own, queued behind the scope's turn.
void run_slash_command(const std::shared_ptr<ImEngine>& engine, const SlashCommand& command, const InboundMessage& m,
                       const std::string& scope_key, const std::string& default_dir);
// The answer `text` to the pending pick of the scope or its sender.
void answer_pending_pick(const std::shared_ptr<ImEngine>& engine, const InboundMessage& m, const PendingPick& pick,
                         const std::string& text, const std::string& scope_key, const std::string& sender_key,
                         const std::string& default_dir);
// A pressed menu button.
void handle_card_action(const std::shared_ptr<ImEngine>& engine, const CardAction& action, const InboundMessage& m);

// The ordinary-message path: one agent turn in the scope's project, replied in pieces.
void run_ordinary_turn(ImEngine& engine, const InboundMessage& m, const std::string& text,
                       const std::string& scope_key, const std::string& default_dir);

}  // namespace morvet
