// The begin and the poll of a registration, handed to the flow of the channel's kind.
#include "remote_im/registration_flow.hpp"

#include <fmt/format.h>

#include "remote_im/feishu_reg.hpp"
#include "remote_im/weixin_reg.hpp"

namespace morvet {

Result<ScanBeginResult> scan_begin(std::string_view channel, const std::optional<ScanOptions>& options,
                                   const ScanNetwork& net) {
  if (channel == "feishu" || channel == "lark") return feishu_registration_begin(channel, net);
  if (channel == "weixin") return weixin_registration_begin(options, net);
  return fail(fmt::format("scan not supported for channel {}; use paste credentials", channel));
}

Result<ScanPollResult> scan_poll(std::string_view channel, std::string_view device_code, const ScanNetwork& net) {
  if (channel == "feishu" || channel == "lark") return feishu_registration_poll(channel, device_code, net);
  if (channel == "weixin") return weixin_registration_poll(net);
  return fail(fmt::format("scan poll not supported for channel {}", channel));
}

}  // namespace morvet
