// The Matrix sync loop, the bot account's own id, and picking text messages out of a sync.
#include "remote_im/channels/matrix_sync.hpp"

#include <algorithm>

#include "core/json_members.hpp"
#include "core/json_path.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "remote_im/channels/endpoints.hpp"
#include "remote_im/channels/http_calls.hpp"
#include "remote_im/channels/instance.hpp"
#include "remote_im/channels/poll_loop.hpp"
#include "remote_im/channels/run_position.hpp"

namespace morvet {

namespace {

constexpr const char* kMatrixTarget = "morvet_gui_lib::remote_im::channels::matrix";

class MatrixChannel {
 public:
  MatrixChannel(ChannelInstanceConfig instance, InboundSender inbound, std::shared_ptr<ShutdownSignal> shutdown,
                std::string base, std::string token, std::shared_ptr<HttpFetcher> client, const MatrixTimings& timings)
      : instance_(std::move(instance)),
        inbound_(std::move(inbound)),
        shutdown_(std::move(shutdown)),
        base_(std::move(base)),
        token_(std::move(token)),
        secrets_{token_, url_part(token_)},
        client_(std::move(client)),
        timings_(timings),
        loop_(shutdown_, "matrix-sync", timings_.pauses, timings_.clock),
        own_user_id_(instance_value(instance_, "user_id").value_or("")),
        position_(instance_.id, token_, instance_.position_era) {}

  Status run() {
    log_emit(LogLevel::Info, kMatrixTarget, "matrix /sync starting", {{"instance", instance_.id}});
    // A later run of the instance (a reload, a restart of the pump) goes on from where the run before
    // left, so that nothing sent between the two is missed; the first run, and the first after a user's
    // stop, begins with an initial sync.
    since_ = position_.carried().value_or("");
    return loop_.run([this] { return sync_once(); });
  }

 private:
  PollStep sync_once() {
    // Without the bot's own id its replies would come back as new requests; asked until known.
    if (own_user_id_.empty()) {
      if (auto missed = learn_own_user_id()) return *missed;
    }
    auto reply = get(sync_url());
    if (!reply) return PollStep::Stop;
    if (!*reply) {
      log_emit(LogLevel::Warn, kMatrixTarget, "matrix sync: " + reply->error(), {{"instance", instance_.id}});
      return PollStep::Failed;
    }
    auto parsed = parse_json((*reply)->body);
    const Json body = parsed ? std::move(*parsed) : Json::object();
    // Events delivered again (a reused or reset `since`) reach the bridge once; a sync of repeats only is
    // paced as an empty one.
    size_t delivered = 0;
    for (auto& m : matrix_sync_messages(instance_, body, own_user_id_)) {
      if (!inbound_.first_delivery(instance_.id, m.message_id)) continue;
      const std::string event_id = m.message_id;
      if (!inbound_.send(std::move(m))) {
        // The bridge's queue is closed (its run is ending): `since` stays where it was, so that this
        // sync's events come again, to this run's next sync or to the next run's.
        inbound_.forget_delivery(instance_.id, event_id);
        return PollStep::Refused;
      }
      ++delivered;
    }
    if (const Json* next = json_member(body, "next_batch"); next != nullptr && next->is_string()) {
      since_ = next->get<std::string>();
      position_.carry(since_);
    }
    // A homeserver that refuses the token answers at once, every time.
    if (!(*reply)->head.success() || !parsed) {
      const std::string why = parsed ? im_status_text((*reply)->head.status) : std::string("reply is not JSON");
      log_emit(LogLevel::Warn, kMatrixTarget, "matrix sync: " + why, {{"instance", instance_.id}});
      return (*reply)->head.success() ? PollStep::Refused : poll_status_step((*reply)->head.status);
    }
    return delivered == 0 ? PollStep::Empty : PollStep::Delivered;
  }

  std::string sync_url() const {
    std::string url = base_ + "/_matrix/client/v3/sync?timeout=" + std::to_string(timings_.sync_timeout_ms) +
                      "&access_token=" + url_part(token_);
    if (!since_.empty()) url += "&since=" + url_part(since_);
    return url;
  }

  // Nothing when the shutdown came first.
  std::optional<Result<HttpResponse>> get(const std::string& url) {
    return loop_.request([client = client_, url, secrets = secrets_] { return im_get(*client, url, {}, secrets); });
  }

  // Nothing once the id is known; else Stop when the shutdown came first, or Failed: a failed lookup
  // is logged and paced like a failed sync.
  std::optional<PollStep> learn_own_user_id() {
    auto reply = get(base_ + "/_matrix/client/v3/account/whoami?access_token=" + url_part(token_));
    if (!reply) return PollStep::Stop;
    if (*reply && (*reply)->head.success()) {
      if (auto body = parse_json((*reply)->body)) own_user_id_ = json_text(json_member(*body, "user_id"));
      if (!own_user_id_.empty()) return std::nullopt;
    }
    const std::string why = !*reply ? reply->error() : im_status_text((*reply)->head.status);
    log_emit(LogLevel::Warn, kMatrixTarget, "matrix whoami: " + why, {{"instance", instance_.id}});
    return PollStep::Failed;
  }

  ChannelInstanceConfig instance_;
  InboundSender inbound_;
  std::shared_ptr<ShutdownSignal> shutdown_;
  std::string base_;
  std::string token_;
  std::vector<std::string> secrets_;
  std::shared_ptr<HttpFetcher> client_;
  MatrixTimings timings_;
  PollLoop loop_;
  std::string own_user_id_;
  RunPosition position_;
  std::string since_;
};

}  // namespace

std::vector<InboundMessage> matrix_sync_messages(const ChannelInstanceConfig& instance, const Json& body,
                                                 const std::string& own_user_id) {
  std::vector<InboundMessage> out;
  const Json* rooms = json_member(body, "rooms");
  const Json* join = rooms != nullptr ? json_member(*rooms, "join") : nullptr;
  if (join == nullptr || !join->is_object()) return out;
  std::vector<std::string> room_ids;
  for (auto it = join->begin(); it != join->end(); ++it) room_ids.push_back(it.key());
  std::sort(room_ids.begin(), room_ids.end());
  for (const auto& room_id : room_ids) {
    const Json& room = (*join)[room_id];
    const Json* timeline = json_member(room, "timeline");
    const Json* events = timeline != nullptr ? json_member(*timeline, "events") : nullptr;
    if (events == nullptr || !events->is_array()) continue;
    for (const Json& event : *events) {
      if (json_text(json_member(event, "type")) != "m.room.message") continue;
      const Json* content = json_member(event, "content");
      if (content == nullptr || json_text(json_member(*content, "msgtype")) != "m.text") continue;
      std::string text = json_text(json_member(*content, "body"));
      if (text.empty()) continue;
      InboundMessage m;
      m.sender_id = json_text(json_member(event, "sender"));
      if (!own_user_id.empty() && m.sender_id == own_user_id) continue;
      m.channel = instance.channel;
      m.instance_id = instance.id;
      m.message_id = json_text(json_member(event, "event_id"));
      m.chat_id = room_id;
      m.chat_type = "group";
      m.text = std::move(text);
      m.mentioned = true;
      out.push_back(std::move(m));
    }
  }
  return out;
}

Status run_matrix_channel_with(ChannelInstanceConfig instance, InboundSender inbound,
                               std::shared_ptr<ShutdownSignal> shutdown, const MatrixTimings& timings) {
  auto homeserver = instance_value(instance, "homeserver");
  if (!homeserver) return fail("matrix: missing homeserver");
  auto token = instance_value(instance, "access_token");
  if (!token) return fail("matrix: missing access_token");
  auto client = im_http_client();
  if (!client) return fail(client.error());
  MatrixChannel channel(std::move(instance), std::move(inbound), std::move(shutdown),
                        trim_trailing_slashes(*homeserver), std::move(*token), std::move(*client), timings);
  return channel.run();
}

Status run_matrix_channel(ChannelInstanceConfig instance, InboundSender inbound,
                          std::shared_ptr<ShutdownSignal> shutdown) {
  return run_matrix_channel_with(std::move(instance), std::move(inbound), std::move(shutdown), {});
}

}  // namespace morvet
