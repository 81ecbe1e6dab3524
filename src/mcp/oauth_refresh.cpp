// Renewing a stored MCP access token with its refresh token; concurrent refreshes of one server share
// one request, and no lock is held across the network.
#include <fmt/format.h>

#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "mcp/bearer.hpp"
#include "mcp/oauth_discovery.hpp"
#include "mcp/oauth_refresh.hpp"
#include "mcp/server_list.hpp"

namespace morvet {

namespace {

// Exchanges a stored refresh token for a new access token, with at most one request in flight per
// server name. refresh_mcp_token either becomes the leader for a name and runs refresh_once, or
// waits on the leader's RefreshFlight and takes over its outcome. The map mutex covers only
// finding, adding and removing flights; each flight has its own mutex and condition variable for
// the result. Neither is held while refresh_once runs, so a slow server does not hold up the
// others.
constexpr const char* kRefreshLog = "mcp_oauth";
constexpr uint64_t kRefreshWindowSecs = 300;

// One refresh in progress, shared by its leader and waiters. `forced` is set under the map lock
// before the flight is visible to others and does not change afterwards; `done` and `outcome` are
// guarded by `mu`.
struct RefreshFlight {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool forced = false;
  McpRefreshOutcome outcome = McpRefreshOutcome::NeedsReauth;
};

std::mutex g_flights_mu;
std::map<std::string, std::shared_ptr<RefreshFlight>> g_flights;

void refresh_log(LogLevel level, const std::string& name, std::string message, const std::string* error = nullptr) {
  std::vector<LogField> fields{{"server", name}};
  if (error != nullptr) fields.emplace_back("error", *error);
  log_emit(level, kRefreshLog, std::move(message), std::move(fields));
}

McpRefreshOutcome refresh_once(const std::string& name, bool force) {
  const auto cred = load_mcp_credentials(name);
  if (!cred) return McpRefreshOutcome::NoCredentials;
  const uint64_t now = mcp_unix_now_secs();
  // The sum is capped at the largest value, because a wrapped limit would be tiny and make
  // expiring tokens look valid.
  const uint64_t limit = now > std::numeric_limits<uint64_t>::max() - kRefreshWindowSecs
                             ? std::numeric_limits<uint64_t>::max()
                             : now + kRefreshWindowSecs;
  const bool has_refresh = cred->refresh_token.has_value();
  if (!force) {
    // A token without a known expiry is left alone unless forced. With now at 1000 the limit is
    // 1300: an expiry of 1300 is refreshed, one of 1301 is still valid.
    if (!cred->expires_at || *cred->expires_at > limit) return McpRefreshOutcome::StillValid;
    if (!has_refresh) {
      refresh_log(LogLevel::Info, name, "access near/expired but no refresh_token — re-auth required");
      return McpRefreshOutcome::NeedsReauth;
    }
  } else if (!has_refresh) {
    return McpRefreshOutcome::NeedsReauth;
  }
  if (!cred->client_id) {
    refresh_log(LogLevel::Info, name, "access near/expired but no client_id — re-auth required");
    return McpRefreshOutcome::NeedsReauth;
  }
  // The stored resource wins over the configured URL. If neither exists it stays empty, and the
  // form then leaves the parameter out.
  std::string resource;
  if (cred->resource) {
    resource = *cred->resource;
  } else {
    for (const auto& s : list_mcp_servers()) {
      if (s.name == name && s.url) {
        resource = *s.url;
        break;
      }
    }
  }
  std::string token_endpoint;
  if (cred->token_endpoint) {
    token_endpoint = *cred->token_endpoint;
  } else {
    // Credentials stored without a token endpoint cost an extra discovery here. The endpoint found
    // is passed to write_mcp_bearer below along with the new token.
    auto found = discover_mcp_oauth_metadata(resource);
    if (!found) {
      refresh_log(LogLevel::Warn, name, "token_endpoint missing and discovery failed", &found.error());
      return McpRefreshOutcome::NeedsReauth;
    }
    token_endpoint = found->token_endpoint;
  }
  refresh_log(LogLevel::Info, name, "access token expired or nearly expired, refreshing");

  FormPairs form{{"grant_type", "refresh_token"}, {"refresh_token", *cred->refresh_token}, {"client_id", *cred->client_id}};
  if (!resource.empty()) form.emplace_back("resource", resource);
  if (cred->client_secret) form.emplace_back("client_secret", *cred->client_secret);

  auto failed = [&](const std::string& error) {
    refresh_log(LogLevel::Warn, name, "token refresh failed — re-authorization required", &error);
    return McpRefreshOutcome::NeedsReauth;
  };
  auto reply = post_token_form(token_endpoint, encode_form_pairs(form), *cred->client_id, cred->client_secret);
  if (!reply) return failed(reply.error());
  // post_token_form hands back the status for the caller to judge, so an HTTP error arrives here
  // as a successful reply.
  if (reply->status < 200 || reply->status > 299) {
    return failed(fmt::format("token refresh HTTP {}: {}", oauth_status_text(reply->status), utf8_first_chars(reply->body, 240)));
  }
  auto token = parse_token_response(reply->body);
  if (!token) return failed("refresh token JSON: " + token.error());
  // A token that could not be stored counts as a failure, since later calls load their credentials
  // from the store.
  if (auto st = write_mcp_bearer(name, *token, *cred->client_id, cred->client_secret, token_endpoint, resource); !st) {
    refresh_log(LogLevel::Warn, name, "refreshed token but failed to persist", &st.error());
    return McpRefreshOutcome::NeedsReauth;
  }
  refresh_log(LogLevel::Info, name, "refreshed access token");
  return McpRefreshOutcome::Refreshed;
}

}  // namespace

McpRefreshOutcome refresh_mcp_token(std::string_view raw_name, bool force) {
  const std::string name(trim_unicode(raw_name));
  if (name.empty()) return McpRefreshOutcome::NoCredentials;
  for (;;) {
    std::shared_ptr<RefreshFlight> flight;
    bool leader = false;
    {
      std::lock_guard<std::mutex> g(g_flights_mu);
      // operator[] creates an empty pointer for a new name, so whoever finds the slot empty is the
      // leader. Lookup and fill share one lock, which rules out two leaders.
      auto& slot = g_flights[name];
      if (!slot) {
        slot = std::make_shared<RefreshFlight>();
        slot->forced = force;
        leader = true;
      }
      flight = slot;
    }
    if (!leader) {
      std::unique_lock<std::mutex> lock(flight->mu);
      // The predicate covers a leader that finished before this wait began, as well as spurious
      // wakeups.
      flight->cv.wait(lock, [&] { return flight->done; });
      // A forced refresh behind a check that sent nothing still has to renew the token itself.
      if (force && !flight->forced && flight->outcome == McpRefreshOutcome::StillValid) continue;
      return flight->outcome;
    }
    // This value stands if refresh_once throws, so waiters then get NeedsReauth.
    McpRefreshOutcome outcome = McpRefreshOutcome::NeedsReauth;
    try {
      outcome = refresh_once(name, force);
    } catch (const std::exception& e) {
      // The waiters behind this call must be released whatever happens.
      const std::string error = e.what();
      refresh_log(LogLevel::Warn, name, "token refresh failed — re-authorization required", &error);
    }
    {
      // The flight leaves the map before it is marked done. In the other order, a forced waiter
      // that loops could find the same finished flight and take its StillValid again. Waiters keep
      // the flight alive through their shared pointers.
      std::lock_guard<std::mutex> g(g_flights_mu);
      g_flights.erase(name);
    }
    {
      std::lock_guard<std::mutex> g(flight->mu);
      flight->outcome = outcome;
      flight->done = true;
    }
    flight->cv.notify_all();
    return outcome;
  }
}

}  // namespace morvet
