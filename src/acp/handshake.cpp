// The handshake with the agent and its sessions: initialize, authenticate, and opening, loading or forking a session.
#include "acp/handshake.hpp"

#include <filesystem>
#include <map>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "acp/services.hpp"
#include "acp/translate.hpp"
#include "core/json_path.hpp"
#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "providers/model_catalog.hpp"

namespace morvet {

// ---------------------------------------------------------------------------------------------------
// Initialize and authenticate

namespace {

// A null pointer prints as None and a found value as Some(...), so the log tells an absent member
// from a JSON null, which prints as Some(null). The replace handler keeps dump from throwing when
// a string the agent sent holds invalid UTF-8.
std::string debug_opt_json(const Json* v) {
  if (!v) return "None";
  return fmt::format("Some({})", v->dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The namespace of the two capability keys that name this client's own extensions.
constexpr const char* kClientCapabilityNamespace = "morvet.app";

}  // namespace

// Sends initialize and then authenticate, in that order, and returns the initialize result. Only a
// failed initialize request is returned as an error; whatever authenticate gives is logged and the
// result is returned all the same.
std::expected<Json, SessionError> AcpHandshake::initialize() {
  // Both switches are sent under two namespaces, so the first key comes out as
  // "morvet.app/bashOutputNoColor" beside "z.od/bashOutputNoColor". A change to a switch has to be
  // made in both places to keep the pairs equal.
  Json meta = Json::object();
  meta[fmt::format("{}/bashOutputNoColor", kClientCapabilityNamespace)] = true;
  meta[fmt::format("{}/incrementalBashOutput", kClientCapabilityNamespace)] = true;
  meta["z.od/bashOutputNoColor"] = true;
  meta["z.od/incrementalBashOutput"] = true;
  Json params = Json::object();
  params["capabilities"] = Json{{"meta", std::move(meta)}};
  params["clientInfo"] = Json{{"name", "morvet-gui"}, {"version", "0.1.0"}};
  params["protocolVersion"] = 1;
  auto r = channel_.request("initialize", params, kAcpInitializeLimitSecs);
  if (!r) return std::unexpected(classify_handshake_error(stderr_tail_.lines(), "initialize", r.error()));
  const Json& result = *r;

  // The version and the load flag are each looked up in two places, the first one found winning.
  // Here they serve the log line alone and decide nothing.
  const Json* version = json_at(result, "/_meta/agentVersion");
  if (!version) version = json_member(result, "agentVersion");
  const Json* load = json_at(result, "/agentCapabilities/loadSession");
  if (!load) load = json_at(result, "/capabilities/loadSession");
  log::info(kAcpLogTarget, "acp initialized agentVersion={} loadSession={}", debug_opt_json(version),
            debug_opt_json(load));

  // Context window by model id. An entry that is no object, has no string modelId or has no count
  // json_u64 accepts is skipped without failing the handshake; when an id comes twice the later
  // count stays, so 1000 and then 2000 for one id leaves 2000.
  std::map<std::string, uint64_t> windows;
  if (const Json* models = json_at(result, "/_meta/modelState/availableModels"); models && models->is_array()) {
    for (const auto& m : *models) {
      const Json* id = json_member(m, "modelId");
      const Json* tokens = json_at(m, "/_meta/totalContextTokens");
      if (!m.is_object() || !id || !id->is_string()) continue;
      auto n = json_u64(tokens);
      if (!n) continue;
      windows[id->get<std::string>()] = *n;
    }
  }
  // A reply that lists no usable window makes no merge call at all.
  if (!windows.empty()) {
    merge_live_context_windows(windows);
    log::debug(kAcpLogTarget, "acp initialize merged {} live context window(s)", windows.size());
  }

  // Kept in a variable because the retry below sends the same parameters again.
  const Json auth_params = Json{{"methodId", "cached_token"}};
  auto a = channel_.request("authenticate", auth_params, kAcpAuthenticateLimitSecs);
  if (a) {
    log::info(kAcpLogTarget, "acp authenticate cached_token ok");
  } else if (setup_.soft_auth) {
    log::warn(kAcpLogTarget, "acp authenticate soft-fail (continuing): {}", a.error());
  } else {
    // Without soft_auth a refusal gets one more try, after the auth file is synced again. The sync
    // hook may be unset, and a sync that fails is only logged: the retry is sent either way.
    auto services = acp_services();
    if (services.sync_agent_home_auth_json) {
      if (auto s = services.sync_agent_home_auth_json(); !s) {
        log::warn(kAcpLogTarget, "acp authenticate: re-sync auth before retry failed: {}", s.error());
      }
    }
    // The outcome of the retry picks the log line and nothing else.
    auto b = channel_.request("authenticate", auth_params, kAcpAuthenticateLimitSecs);
    if (b) {
      log::info(kAcpLogTarget, "acp authenticate cached_token ok after auth re-sync");
    } else {
      log::warn(kAcpLogTarget, "acp authenticate soft-fail after re-sync (continuing): first={}; retry={}", a.error(),
                b.error());
    }
  }
  return result;
}

// ---------------------------------------------------------------------------------------------------
// Sessions

namespace {

// The id of a forked session, or nothing when the reply gives none that differs from the source.
// newSessionId is read only when sessionId is absent or not a string. The id is trimmed before the
// checks, so with source "s1" a reply of " s2 " gives "s2", while " s1 " or blanks give nothing
// and the fork counts as not made.
std::optional<std::string> accepted_fork_id(const Json& result, const std::string& source) {
  const Json* v = json_member(result, "sessionId");
  if (!v || !v->is_string()) v = json_member(result, "newSessionId");
  if (!v || !v->is_string()) return std::nullopt;
  std::string id(trim_unicode(v->get_ref<const std::string&>()));
  if (id.empty() || id == source) return std::nullopt;
  return id;
}

std::optional<std::string> current_model_of(const Json& result) {
  return json_opt_text(json_at(result, "/models/currentModelId"));
}

}  // namespace

// Opens a session by load, by fork or as new, and falls back to session/new whenever the first two
// yield no session. Errors come only from a bad cwd or from session/new itself; a failed load or
// fork is logged and passed over, and the caller learns of it by `resumed` being false.
std::expected<OpenedAgentSession, SessionError> AcpHandshake::open_session(
    const std::optional<std::string>& requested_id, const std::string& cwd, bool fork) {
  std::error_code ec;
  // The error_code overload reports a missing or unreadable path as false instead of throwing, so
  // a bad cwd ends here before any request is sent.
  if (!std::filesystem::is_directory(cwd, ec)) {
    return std::unexpected(
        SessionError{SessionErrorCode::AGENT_CRASHED, fmt::format("project cwd is not a directory: {}", cwd)});
  }
  // Stays an empty array when servers are turned off, when the hook is unset or when building them
  // fails. The requests below copy it instead of moving it, since a fallback may need it again.
  Json servers = Json::array();
  if (setup_.no_mcp_servers) {
    log::info(kAcpLogTarget, "acp session open empty mcpServers (side-channel)");
  } else {
    auto services = acp_services();
    if (services.build_session_mcp_servers) {
      auto built = services.build_session_mcp_servers(cwd);
      if (built) servers = std::move(*built);
    }
    log::info(kAcpLogTarget, "acp session open injecting mcpServers count={}", servers.is_array() ? servers.size() : 0);
  }

  std::string id;
  std::optional<std::string> model;
  bool resumed = false;
  // An id of blanks only counts as no id: "  " trims to empty, skips both branches below and opens
  // a new session even when `fork` is set.
  const std::string source = requested_id ? std::string(trim_unicode(*requested_id)) : std::string();
  if (!source.empty() && !fork) {
    log::info(kAcpLogTarget, "acp session/load begin sessionId={} cwd={}", source, cwd);
    Json p = Json{{"cwd", cwd}, {"mcpServers", servers}, {"sessionId", source}};
    if (auto r = channel_.request("session/load", p, kAcpSessionLimitSecs)) {
      const Json* sid = json_member(*r, "sessionId");
      // The agent may answer a load without naming the session; the id asked for then stands.
      id = sid && sid->is_string() ? sid->get<std::string>() : source;
      model = current_model_of(*r);
      // `resumed` is set only together with `id`, and it is what holds back the later fallbacks.
      // It is also true for a fork, whose id is new.
      resumed = true;
      log::info(kAcpLogTarget, "acp session/load ok sessionId={}", id);
    } else {
      log::warn(kAcpLogTarget, "acp session/load fail ({}); falling back to session/new", r.error());
    }
  } else if (!source.empty() && fork) {
    log::info(kAcpLogTarget, "acp session/fork begin sourceSessionId={} cwd={}", source, cwd);
    Json p = Json{{"cwd", cwd}, {"mcpServers", servers}, {"sessionId", source}};
    if (auto r = channel_.request("session/fork", p, kAcpSessionLimitSecs)) {
      if (auto nid = accepted_fork_id(*r, source)) {
        id = *nid;
        model = current_model_of(*r);
        resumed = true;
        log::info(kAcpLogTarget, "acp session/fork ok newSessionId={}", id);
      } else {
        log::warn(kAcpLogTarget, "acp session/fork response missing sessionId");
      }
    } else {
      log::warn(kAcpLogTarget, "acp session/fork fail ({}); trying _z.od/session/fork", r.error());
    }
    // Reached both when session/fork failed and when its reply held no acceptable id; the
    // extension method names its parameters differently and takes the same cwd for source and
    // copy.
    if (!resumed) {
      Json xp = Json{{"newCwd", cwd}, {"sourceCwd", cwd}, {"sourceSessionId", source}};
      if (auto r = channel_.request("_z.od/session/fork", xp, kAcpSessionLimitSecs)) {
        if (auto nid = accepted_fork_id(*r, source)) {
          id = *nid;
          model = current_model_of(*r);
          // newModelId stands in only when the reply has no currentModelId at the usual path; one
          // that is present is used as it was read, whatever its type.
          if (!json_at(*r, "/models/currentModelId")) model = json_opt_text(json_member(*r, "newModelId"));
          resumed = true;
          log::info(kAcpLogTarget, "acp _z.od/session/fork ok newSessionId={}", id);
        } else {
          log::warn(kAcpLogTarget, "acp _z.od/session/fork response missing sessionId");
        }
      } else {
        log::warn(kAcpLogTarget, "acp _z.od/session/fork fail ({})", r.error());
      }
      if (!resumed) {
        log::warn(kAcpLogTarget,
                  "acp session/fork failed for source={}; falling back to session/new (will not reuse source id)",
                  source);
      }
    }
  }
  // Covers no id, a blank id, a failed load and a fork refused by both methods. `id` and `model`
  // are still unset in each case, and the source id is not sent.
  if (!resumed) {
    Json p = Json{{"cwd", cwd}, {"mcpServers", servers}};
    auto r = channel_.request("session/new", p, kAcpSessionLimitSecs);
    if (!r) return std::unexpected(classify_handshake_error(stderr_tail_.lines(), "session/new", r.error()));
    const Json* sid = json_member(*r, "sessionId");
    if (!sid || !sid->is_string()) {
      // The error names the reply's keys but none of its values: {"a":1,"b":2} gives Some(["a",
      // "b"]), and a reply that is no object gives None.
      std::string keys = "None";
      if (r->is_object()) {
        std::vector<std::string> names;
        for (const auto& [k, v] : r->items()) names.push_back(Json(k).dump());
        keys = "Some([";
        for (size_t i = 0; i < names.size(); ++i) keys += (i ? ", " : "") + names[i];
        keys += "])";
      }
      return std::unexpected(
          SessionError{SessionErrorCode::AGENT_CRASHED, fmt::format("session/new missing sessionId; keys={}", keys)});
    }
    id = sid->get<std::string>();
    model = current_model_of(*r);
  }
  // The id is stored before the event goes out, so a receiver of SessionReady finds the session
  // already set. All three ways of opening end here, with `model` empty when the reply named none.
  session_.set(id);
  events_.send(std::nullopt, AcpEvent{AcpEvent::SessionReady{"morvet_agent_stdio", id, model}});
  return OpenedAgentSession{id, resumed};
}

}  // namespace morvet
