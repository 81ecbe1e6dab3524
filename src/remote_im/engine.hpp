// The inbound engine of a running bridge: its shared tables, the two per-chat keys, the chat tasks and
// replies it queues, and its part of a stop and a restart.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include "remote_im/engine_tables.hpp"
#include "remote_im/headless_turn.hpp"
#include "remote_im/inbound.hpp"
#include "remote_im/picks.hpp"
#include "remote_im/rate_limiter.hpp"
#include "remote_im/scope_bindings.hpp"
#include "remote_im/slash.hpp"
#include "remote_im/task_pool.hpp"
#include "stores/chat_journal_door.hpp"

namespace morvet {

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
  // The door of the workbench chats' journals (the session manager's); empty where none runs.
  ChatJournalDoor journal;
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

  EngineInstances instances;
  PendingPicks pending_picks;
  // The chat tasks not yet begun and the running turns, with the bridge stop's and a restart's marks.
  EngineTurns turns;
  // The engines of the runs before a restart whose turns may still run, set before this engine takes any
  // message: a chat's turn here begins only once its turn there has ended, and a stop here ends those too.
  std::vector<std::shared_ptr<ImEngine>> previous;
  // Chat tasks are numbered as they are admitted (on the pump), which is each chat's order: a stop or a
  // restart takes those not begun by their numbers.
  std::atomic<uint64_t> admitted_turns{0};
  EngineRateGate rate;
  // Turns and long chat tasks, queued per scope (one at a time per scope), and the replies of messages
  // routed on the pump.
  std::shared_ptr<TaskPool> tasks =
      std::make_shared<TaskPool>(kBridgeTaskWorkers, kBridgeTaskBacklog, kChatTaskBacklog, "rim-task");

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
// Whether the text carries the "__card_action__:" prefix of a pressed button.
bool is_card_action_text(std::string_view text);

// Sends a text to the message's chat, falling back once to the sender's own id.
Status send_reply(ImEngine& engine, const InboundMessage& m, const std::string& text);
// As send_reply, for the message's last word (a refusal, the stop's word): its note of taken messages goes
// as soon as it is sent, never left to the end of the message's last copy, which a quit may not reach.
Status send_final_reply(ImEngine& engine, const InboundMessage& m, const std::string& text);
// The text in pieces of at most 3500 characters, never splitting one.
std::vector<std::string> split_reply(std::string_view text, size_t piece_chars = kReplyPieceChars);

// Queues `job`, the chat task of `m`, on the scope's queue, numbered `admitted` and kept among the
// engine's unbegun tasks until it begins; a task a restart handed on never begins here.
TaskQueued submit_chat_task(const std::shared_ptr<ImEngine>& engine, const InboundMessage& m,
                            const std::string& scope_key, uint64_t admitted, std::function<void()> job);

// Sends `text` from a reply task; dropped with a log line when the pool is full or closed, except that
// once the bridge stop or a restart closed it the text is sent on the caller's thread.
void reply_soon(const std::shared_ptr<ImEngine>& engine, const InboundMessage& m, std::string text,
                std::string key = {});
// The reply to a message whose scope's queue is full.
std::string busy_reply(const ImEngine& engine);

// A turn's registration for /stop and the bridge stop while it lives: its beginning lowers the scope's
// stop flag, and a turn that begins after the bridge stop began is stopped at once. One begun before a
// restart runs on to its answer.
class ScopeTurnRecord {
 public:
  ScopeTurnRecord(ImEngine& e, std::string scope_key, std::shared_ptr<AgentTurnControl> control);
  ~ScopeTurnRecord();
  ScopeTurnRecord(const ScopeTurnRecord&) = delete;
  ScopeTurnRecord& operator=(const ScopeTurnRecord&) = delete;
  // Whether it was stopped at once because the bridge stop had begun (its message is then refused).
  bool came_after_the_bridge_stop() const { return after_bridge_stop_; }

 private:
  ImEngine& e_;
  std::string key_;
  std::shared_ptr<AgentTurnControl> control_;
  bool after_bridge_stop_ = false;
};

// The reply to a message the bridge stop dropped before it began.
std::string stop_refusal(const ImEngine& engine);
// Whether the bridge stop or a restart has closed the engine's pool for good.
bool engine_closed(ImEngine& engine);

// The bridge stop's part of the engine (and of the engines before its restarts): no queued task runs any
// more, every message whose task never began (and each of `dropped`, the messages the pump never read) is
// refused to its chat by a reply task the stop still waits for, every running turn is stopped as /stop
// stops it, and the call returns once every task has ended (or its bounds have passed). Once the stop has
// closed the pool, a reply is sent on the thread that asks for it.
void stop_engine_work(const std::shared_ptr<ImEngine>& engine, std::vector<InboundMessage> dropped = {});

// A message of a run before a restart that had not begun, and the engine it came from (whose outbound
// context can still answer it when its instance is gone from the new run).
struct HandedOnMessage {
  std::shared_ptr<ImEngine> from;
  InboundMessage message;
};

// What a restart leaves to the next run: the engines whose work still runs (the next engine's
// `previous`) and the chat messages queued there that never began, in their order.
struct EngineRelease {
  std::vector<std::shared_ptr<ImEngine>> finishing;
  std::vector<HandedOnMessage> unbegun;
};

// A restart's part of the engine: its running turns go on to their answers, its queued replies are still
// sent, and the chat tasks that never began are taken out to be handed to the next run.
EngineRelease release_engine_for_restart(const std::shared_ptr<ImEngine>& engine);

// The next run takes over from `finishing`: every chat whose turn still runs there is held on this
// engine's pool (its tasks wait without a worker) until that turn ends.
void follow_engines(const std::shared_ptr<ImEngine>& engine);

// A copy of the started instance's entry, none when the engine has no such instance.
std::optional<ChannelInstanceConfig> find_engine_instance(ImEngine& engine, const std::string& instance_id);

// Pending picks (under the scope key and the sender key).
void remember_pending_pick(ImEngine& engine, const std::string& scope_key, const InboundMessage& m, PendingPick pick);
void clear_pending_picks(ImEngine& engine, const std::string& scope_key, const InboundMessage& m);
std::optional<PendingPick> lookup_pending_pick(ImEngine& engine, const std::string& scope_key,
                                               const std::string& sender_key);

}  // namespace morvet
