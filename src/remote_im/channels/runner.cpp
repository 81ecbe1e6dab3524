// Kind dispatch, the outcome report and the generic connector.
#include "remote_im/channels/runner.hpp"

#include "core/logging.hpp"
#include "remote_im/channels/dingtalk_stream.hpp"
#include "remote_im/channels/discord_gateway.hpp"
#include "remote_im/channels/feishu_ws.hpp"
#include "remote_im/channels/instance.hpp"
#include "remote_im/channels/line_webhook.hpp"
#include "remote_im/channels/matrix_sync.hpp"
#include "remote_im/channels/qq_onebot.hpp"
#include "remote_im/channels/qqbot_gateway.hpp"
#include "remote_im/channels/slack_socket.hpp"
#include "remote_im/channels/telegram_poll.hpp"
#include "remote_im/channels/webhook_receiver.hpp"
#include "remote_im/channels/wecom_bot.hpp"
#include "remote_im/channels/weibo_ws.hpp"
#include "remote_im/channels/weixin_ilink.hpp"
#include "remote_im/channels/wps_ws.hpp"

namespace morvet {

namespace {

constexpr const char* kRunnerTarget = "morvet_gui_lib::remote_im::channels";
constexpr const char* kGenericTarget = "morvet_gui_lib::remote_im::channels::generic";
constexpr std::chrono::seconds kGenericHealthStep{120};

}  // namespace

ChannelConnector connector_for_kind(std::string_view kind) {
  if (kind == "telegram") return run_telegram_channel;
  if (kind == "qq") return run_qq_channel;
  if (kind == "matrix") return run_matrix_channel;
  if (kind == "weibo") return run_weibo_channel;
  if (kind == "slack") return run_slack_channel;
  if (kind == "discord") return run_discord_channel;
  if (kind == "weixin") return run_weixin_channel;
  if (kind == "qqbot") return run_qqbot_channel;
  if (kind == "wps-xiezuo" || kind == "wps-agentspace") return run_wps_channel;
  if (kind == "feishu" || kind == "lark") return run_feishu_channel;
  if (kind == "dingtalk") return run_dingtalk_channel;
  if (kind == "wecom") return run_wecom_channel;
  if (kind == "line") return run_line_channel;
  return nullptr;
}

Status run_generic_channel(ChannelInstanceConfig instance, std::string kind, InboundSender inbound,
                           std::shared_ptr<ShutdownSignal> shutdown) {
  if (instance.secrets.empty()) return fail(kind + ": no secrets");
  log_emit(LogLevel::Info, kGenericTarget, "generic connector active; running health loop",
           {{"instance", instance.id}, {"channel", kind}});
  while (!shutdown->triggered()) shutdown->wait_for(kGenericHealthStep);
  return {};
}

void start_im_channels(ChannelInstanceConfig instance, std::string kind, InboundSender inbound,
                       std::shared_ptr<ShutdownSignal> shutdown) {
  const std::string id = instance.id;
  const std::shared_ptr<ShutdownSignal> signal = shutdown;
  Status outcome;
  if (auto connector = connector_for_kind(kind)) {
    outcome = connector(std::move(instance), std::move(inbound), std::move(shutdown));
  } else {
    outcome = run_generic_channel(std::move(instance), kind, std::move(inbound), std::move(shutdown));
  }
  if (outcome) return;
  // A run that could not start serves no webhook: one the run before kept is let go with it (unless this
  // run is already over, and a later one may have taken it).
  if (!signal->triggered()) end_kept_webhook(id);
  log_emit(LogLevel::Error, kRunnerTarget, "channel connector exited: " + outcome.error(),
           {{"instance", id}, {"channel", kind}});
  (void)set_instance_status(id, outcome.error());
}

}  // namespace morvet
