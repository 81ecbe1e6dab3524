// The route of one chat message on its arrival: what admission decides, the command, pick answer or card
// action it carries out, and a turn admitted to its chat's queue.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "remote_im/card_action.hpp"
#include "remote_im/engine.hpp"
#include "remote_im/inbound.hpp"
#include "remote_im/slash.hpp"

namespace morvet {

// What the arrival of a message decided, by the steps of admission and routing up to the rate limit.
struct InboundRoute {
  enum class Kind { Drop, BadCard, CardAction, NotAllowed, Slash, Pick, Turn };
  Kind kind = Kind::Drop;
  std::optional<CardAction> action;
  std::optional<SlashCommand> command;
  std::optional<PendingPick> pick;
  std::string text;  // trimmed
  std::string scope_key;
  std::string sender_key;
  std::string default_dir;
};
// Decides without replying (only log lines).
InboundRoute route_inbound(ImEngine& engine, const InboundMessage& m);
// Carries out a route other than a turn: the card action, the refusal, the command, the pick answer.
void act_on_route(const std::shared_ptr<ImEngine>& engine, const InboundMessage& m, const InboundRoute& route);
// A turn on its arrival: the rate check, then the scope's queue; a refusal or a full queue is answered
// (by a reply task, so the caller never waits for the platform).
// A message handed on by a restart was admitted in the run before: it is not rate-checked again.
void admit_turn(const std::shared_ptr<ImEngine>& engine, const InboundMessage& m, const InboundRoute& route,
                bool rate_checked = false);
// The engine's entry point for one chat message handled in line: routed and carried out on the pump's
// thread (or the reload's, which hands messages on in its place), a turn admitted to its scope's queue.
void handle_on_pump(const std::shared_ptr<ImEngine>& engine, const InboundMessage& m);
// The pump's path for any other message: routed and a turn admitted at once; whatever else it needs
// (replies, card actions, pick answers) runs off the pump, as a reply task.
void handle_off_pump(const std::shared_ptr<ImEngine>& engine, const InboundMessage& m);

}  // namespace morvet
