// Slash commands, answers to pending picks and pressed menu buttons of chat scopes.
#pragma once
#include <memory>
#include <string>

#include "remote_im/card_action.hpp"
#include "remote_im/engine.hpp"
#include "remote_im/slash.hpp"

namespace morvet {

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

}  // namespace morvet
