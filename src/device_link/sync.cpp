// One pass of the device link's exchange with the membership service.
#include "device_link/sync.hpp"

#include <fmt/format.h>

#include <mutex>

#include "account/membership.hpp"
#include "app_config/service_hosts.hpp"
#include "core/form_decode.hpp"
#include "core/json_members.hpp"
#include "core/json_strict.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"
#include "device_link/device_client.hpp"
#include "device_link/registration.hpp"

namespace morvet {

namespace {

// Runs one exchange with the membership service: make sure a device link exists, send a heartbeat
// carrying a projection of projects and open cards, then poll for decisions and a task. Each step
// uses the link the one before it left, which a new registration may have replaced. A failed
// registration ends the pass, while a failed heartbeat is noted and polling still goes ahead.
// Cloud tasks are not run; a received one is reported back as failed with the fixed summary below.
// The mutex is held for the whole pass, network waits included, so an unlink waits for it.
constexpr const char* kTaskNotRunSummary =
    "Morvet GUI mirrors Inbox cards to your phone but does not run cloud tasks yet. Pick your tavo device for Run "
    "on Mac.";

Json sync_capabilities() { return Json::array({"proposals", "inbox"}); }

// The device's credentials in the body, as the service also reads them there.
Json device_body(const DeviceLink& link) {
  Json j = Json::object();
  j["deviceId"] = link.deviceId;
  j["deviceSecret"] = link.deviceSecret;
  return j;
}

// The outcome of one device POST: the reply, or the failure's text (client build or transport).
Result<HttpResponse> device_post(const DeviceLink& link, const std::string& path, const Json& body) {
  auto client = cloud_device_http_client();
  if (!client) return fail(client.error());
  auto reply = (*client)->post(membership_api_base() + path, device_request_headers(link), body.dump());
  if (!reply) return fail(reply.error().text);
  // Success here means that a reply arrived; its status and body_error are left for the caller to
  // check.
  return std::move(*reply);
}

// "failed" when the service took the report, else "report error: {reason}".
std::string report_task(const DeviceLink& link, const std::string& task_id) {
  Json body = device_body(link);
  body["status"] = "failed";
  body["resultSummary"] = kTaskNotRunSummary;
  auto reply = device_post(link, fmt::format("{}/{}/status", kTasksPath, percent_encode_component(task_id)), body);
  if (!reply) return "report error: " + reply.error();
  // The problem becomes part of the task's own report and not the pass's error, so decisions
  // already gathered are returned as usual.
  if (!reply->head.success()) return fmt::format("report error: task status HTTP {}", reply->head.status);
  return "failed";
}

void copy_link_fields(CloudDeviceSyncResult& out, const DeviceLink& link) {
  out.deviceId = link.deviceId;
  out.deviceName = link.name;
  out.lastHeartbeatAt = link.lastHeartbeatAt;
}

Json decision_json(const ProposalDecision& d) {
  Json j = Json::object();
  j["proposalId"] = d.proposalId;
  j["decision"] = d.decision;
  j["workspaceId"] = json_or_null(d.workspaceId);
  j["decidedAt"] = json_or_null(d.decidedAt);
  return j;
}

}  // namespace

Json workspace_projection_entry(const Project& project) {
  Json j = Json::object();
  j["id"] = project.id;
  j["title"] = project.name;
  j["rootPath"] = normalize_path_text(project.path);
  j["conversationCount"] = 0;
  j["lastActiveAt"] = format_rfc3339_utc_offset(project.lastOpenedAt);
  return j;
}

Json proposal_projection_entry(const ProposedAction& card) {
  Json j = Json::object();
  j["schema"] = card.schema;
  j["id"] = card.id;
  j["kind"] = card.kind;
  j["title"] = card.title;
  j["why"] = card.why;
  j["action"] = card.action;
  j["source"] = card.source;
  j["sourceKey"] = card.sourceKey;
  j["createdAt"] = card.createdAt;
  // The same three words that parse_proposal_decision accepts. A choice added here alone would be
  // offered and its answer then dropped.
  j["decisions"] = Json::array({"approve", "dismiss", "defer"});
  j["status"] = "open";
  j["workspaceId"] = card.workspaceID;
  // Left out when absent, unlike the null that the result and decision JSON use for missing
  // values.
  if (card.conversationID) j["conversationId"] = *card.conversationID;
  return j;
}

Json build_device_projection(const std::vector<Project>& projects, const std::vector<ProposedAction>& cards) {
  Json workspaces = Json::array();
  for (const Project& p : projects) {
    // The limit counts accepted entries: projects with a bad path or marked as system are skipped
    // without using up a place. Order decides which ones fit, since the first to qualify are kept.
    if (workspaces.size() == kProjectionWorkspaceLimit) break;
    if (p.pathOk && !p.system) workspaces.push_back(workspace_projection_entry(p));
  }
  Json proposals = Json::array();
  for (const ProposedAction& card : cards) {
    if (proposals.size() == kProjectionProposalLimit) break;
    if (card.status == "open") proposals.push_back(proposal_projection_entry(card));
  }
  Json meta = Json::object();
  // The protocol number is also written in send_device_heartbeat, so a change must be made in both
  // places; the capabilities come from one shared function.
  meta["mobileProtocol"] = 2;
  meta["capabilities"] = sync_capabilities();
  meta["appVersion"] = kMorvetGuiVersion;
  meta["platform"] = "macos";
  meta["product"] = "morvet-gui";
  Json j = Json::object();
  j["workspaces"] = std::move(workspaces);
  j["conversations"] = Json::array();
  j["terminals"] = Json::array();
  j["proposals"] = std::move(proposals);
  j["meta"] = std::move(meta);
  return j;
}

std::expected<void, long> send_device_heartbeat(const DeviceLink& link, const Json& projection) {
  Json body = device_body(link);
  body["hostLabel"] = link.name;
  body["appVersion"] = kMorvetGuiVersion;
  body["platform"] = "macos";
  body["mobileProtocol"] = 2;
  body["capabilities"] = sync_capabilities();
  body["projection"] = projection;
  auto reply = device_post(link, kDeviceHeartbeatPath, body);
  // 0 stands for no HTTP status at all, whether the client could not be built or the transport
  // failed. The reason is dropped, and the caller turns 0 into "heartbeat: network error".
  if (!reply) return std::unexpected(0L);
  if (!reply->head.success()) return std::unexpected(reply->head.status);
  return {};
}

std::optional<ProposalDecision> parse_proposal_decision(const Json& value) {
  auto id = json_string_member(value, "proposalId");
  auto decision = json_string_member(value, "decision");
  if (!id || !decision) return std::nullopt;
  // An unknown decision discards this entry, so callers can rely on one of these three words.
  if (*decision != "approve" && *decision != "dismiss" && *decision != "defer") return std::nullopt;
  return ProposalDecision{std::move(*id), std::move(*decision), json_string_member(value, "workspaceId"),
                          json_string_member(value, "decidedAt")};
}

Json cloud_device_sync_result_json(const CloudDeviceSyncResult& r) {
  Json j = Json::object();
  j["signedIn"] = r.signedIn;
  j["linked"] = r.linked;
  j["deviceId"] = json_or_null(r.deviceId);
  j["deviceName"] = json_or_null(r.deviceName);
  j["lastHeartbeatAt"] = json_or_null(r.lastHeartbeatAt);
  j["error"] = json_or_null(r.error);
  Json decisions = Json::array();
  for (const auto& d : r.decisions) decisions.push_back(decision_json(d));
  j["decisions"] = std::move(decisions);
  if (r.task) {
    Json t = Json::object();
    t["id"] = r.task->id;
    t["prompt"] = r.task->prompt;
    t["reported"] = r.task->reported;
    j["task"] = std::move(t);
  } else {
    // Written as null, so the key is present whether or not a task came.
    j["task"] = nullptr;
  }
  return j;
}

CloudDeviceSyncResult sync_cloud_device(const std::vector<ProposedAction>& open_cards) {
  // Two overlapping steps would both register a missing device, and the second rotation would leave
  // the first one's secret stored or revoked; one step at a time keeps one registration.
  std::lock_guard<std::mutex> serial(device_link_mutex());
  CloudDeviceSyncResult out;
  const std::vector<Project> projects = load_projects();
  const std::optional<MembershipSession> session = load_membership_session();
  // Signed out is a normal result: signedIn and linked stay false, error stays empty and nothing
  // is sent.
  if (!session) return out;
  out.signedIn = true;

  std::optional<DeviceLink> link = load_device_link();
  if (!link) {
    auto registered = register_device(*session, true);
    if (!registered) {
      out.error = registered.error();
      return out;
    }
    link = std::move(*registered);
  }

  const Json projection = build_device_projection(projects, open_cards);
  auto beat = send_device_heartbeat(*link, projection);
  // 401 is taken as credentials the service no longer accepts. The record is still on disk, so
  // register_device sends its id and asks for a new secret.
  if (!beat && beat.error() == 401) {
    auto registered = register_device(*session, true);
    if (!registered) {
      out.error = registered.error();
      return out;
    }
    link = std::move(*registered);
    // Repeated once with the new credentials. A second 401 is not retried but ends up as
    // "heartbeat HTTP 401".
    beat = send_device_heartbeat(*link, projection);
  }
  if (!beat) {
    out.error = beat.error() == 0 ? std::string("heartbeat: network error") : fmt::format("heartbeat HTTP {}", beat.error());
  } else {
    // Set after a successful heartbeat only, so the time shown is that of the last one accepted. A
    // failure to save it does not fail the pass, as the service has already taken the heartbeat.
    link->lastHeartbeatAt = format_rfc3339_utc_offset(utc_now());
    (void)save_device_link(*link);
  }
  // True even after a failed heartbeat: it says that a link exists, and `error` tells of the
  // trouble.
  out.linked = true;
  copy_link_fields(out, *link);

  auto poll = device_post(*link, kDevicePollPath, [&] {
    Json body = device_body(*link);
    // Asks for an immediate answer, which matters because the mutex is held during the poll.
    body["waitMs"] = 0;
    return body;
  }());
  Result<Json> reply = [&]() -> Result<Json> {
    if (!poll) return fail(poll.error());
    if (!poll->head.success()) return fail(fmt::format("poll HTTP {}", poll->head.status));
    if (poll->body_error) return fail(*poll->body_error);
    return parse_json(poll->body);
  }();
  if (!reply) {
    // The first error is kept: after "heartbeat HTTP 500", a failed poll does not replace it.
    // Without an earlier error, the poll's own text is reported.
    if (!out.error) out.error = reply.error();
    return out;
  }
  if (!reply->is_object()) return out;
  if (auto it = reply->find("proposalDecisions"); it != reply->end() && it->is_array()) {
    for (const Json& element : *it) {
      // Entries are judged one by one, so a malformed decision is skipped and the others are still
      // returned.
      if (auto d = parse_proposal_decision(element)) out.decisions.push_back(std::move(*d));
    }
  }
  if (auto it = reply->find("task"); it != reply->end() && !it->is_null()) {
    std::string id = json_string_member(*it, "id").value_or("");
    std::string prompt = json_string_member(*it, "prompt").value_or("");
    // Without an id there is no status address to report to, so such a task is ignored, even if it
    // has a prompt.
    if (!id.empty()) {
      // Must come before the next line, which moves `id` away.
      std::string reported = report_task(*link, id);
      out.task = CloudTaskReport{std::move(id), std::move(prompt), std::move(reported)};
    }
  }
  return out;
}

}  // namespace morvet
