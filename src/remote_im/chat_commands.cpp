// Slash commands, pick answers and pressed buttons of chat scopes.
#include "core/logging.hpp"
#include "remote_im/engine.hpp"

namespace morvet {

void run_slash_command(const std::shared_ptr<ImEngine>& engine, const SlashCommand& command, const InboundMessage& m,
                       const std::string& scope_key, const std::string& default_dir) {
  (void)engine; (void)command; (void)m; (void)scope_key; (void)default_dir;
}
void answer_pending_pick(const std::shared_ptr<ImEngine>& engine, const InboundMessage& m, const PendingPick& pick,
                         const std::string& text, const std::string& scope_key, const std::string& sender_key,
                         const std::string& default_dir) {
  (void)engine; (void)m; (void)pick; (void)text; (void)scope_key; (void)sender_key; (void)default_dir;
}
void handle_card_action(const std::shared_ptr<ImEngine>& engine, const CardAction& action, const InboundMessage& m) {
  (void)engine; (void)action; (void)m;
}

}  // namespace morvet
