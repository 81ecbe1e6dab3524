// The inbound message pump.
#include "remote_im/pump.hpp"

#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "remote_im/inbound_route.hpp"
#include "stores/redact.hpp"

namespace morvet {

namespace {
constexpr const char* kPumpTarget = "morvet_gui_lib::remote_im::pump";
}  // namespace

bool handled_in_line(std::string_view t) {
  if (t.empty()) return false;
  if (t.front() == '/' || t == "0" || ascii_lower(t) == "cancel") return true;
  return starts_with(t, "__card_action__:");
}

void message_pump(const std::shared_ptr<InboundQueue>& queue, std::shared_ptr<ImEngine> engine) {
  log::info(kPumpTarget, "remote_im: message pump started");
  while (auto m = queue->receive()) {
    log_emit(LogLevel::Info, kPumpTarget, "remote_im: pump recv",
             {{"channel", m->channel},
              {"instance", m->instance_id},
              {"chat", m->chat_id},
              {"sender", m->sender_id},
              {"content_len", std::to_string(m->text.size())},
              {"preview", redact_secrets(utf8_first_chars(m->text, 40))}});
    if (handled_in_line(trim_unicode(m->text))) handle_on_pump(engine, *m);
    else handle_off_pump(engine, *m);
  }
  if (queue->senders_gone()) log::warn(kPumpTarget, "remote_im: message pump exited (all senders dropped)");
  queue->close_receiver();
}

}  // namespace morvet
