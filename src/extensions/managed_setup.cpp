// Managed configuration status, preview and install over the agent CLI's inspect and setup runs.
#include "extensions/managed_setup.hpp"

#include <fmt/format.h>

#include <array>
#include <thread>

#include "agent_env/cli_probe.hpp"
#include "core/json_strict.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "stores/redact.hpp"
#include "stores/settings.hpp"
#include "core/file_io.hpp"

namespace morvet {

namespace {

namespace fs = std::filesystem;

// Masked, trimmed and cut to `n` characters (no ellipsis).
std::string setup_masked_cut(std::string_view text, size_t n) {
  // Named so that the masked text outlives the view that trimming returns. Masking comes before
  // the cut, since a secret cut in half might no longer be recognised.
  const std::string masked = redact_secrets(text);
  return utf8_first_chars(trim_unicode(masked), n);
}

bool setup_contains_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (auto p : phrases) {
    // Plain case-sensitive substring search: callers pass text already lowered and phrases written
    // in lower case.
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// The runner used when a caller supplies none; it passes the arguments and the limit straight
// through.
Result<CliRunOutput> setup_default_run(const std::vector<std::string>& args, uint64_t secs) {
  return run_agent_cli_with_timeout(args, secs);
}

Json setup_failure(const std::string& error) {
  Json j = Json::object();
  j["error"] = error;
  // Classified from the very text that is shown, after the callers have masked and trimmed it, so
  // changing how that text is prepared can change the error class.
  j["errorKind"] = classify_setup_error(error);
  j["message"] = nullptr;
  j["ok"] = false;
  return j;
}

// `message` is null when the result travels in a payload instead, and a text otherwise.
Json setup_success(const Json& message) {
  Json j = Json::object();
  j["error"] = nullptr;
  j["errorKind"] = nullptr;
  j["message"] = message;
  j["ok"] = true;
  return j;
}

// Inserts `payload` in its sorted place among the install answer's keys.
Json setup_with_payload(const Json& base, const Json& payload) {
  Json j = Json::object();
  // Copies the four members by name before the payload is added. at() throws on a missing key, so
  // `base` has to come from setup_success or setup_failure.
  for (const char* k : {"error", "errorKind", "message", "ok"}) j[k] = base.at(k);
  j["payload"] = payload;
  return j;
}

// The inspection report's text, or the message of why there is none.
Result<Json> run_inspect_report(const std::string& cli, std::chrono::milliseconds wait) {
  auto [tx, rx] = Channel<CliRunOutcome>::make();
  // The job kills the inspection at the limit and reaps it before it reports, so the status never
  // answers while the CLI still runs.
  CliJobInput in{cli, {}, std::nullopt, std::nullopt, wait};
  (void)start_cli_job(run_cli_inspect_job, std::move(tx), std::move(in));
  // Waits longer than the job's own limit by the kill grace, which leaves the job time to kill the
  // CLI and send its timed-out outcome. Waiting just `wait` could return while that is still going
  // on.
  const auto outcome = rx.receive_until(std::chrono::steady_clock::now() + wait + kCliKillGrace);
  // No outcome at all and an outcome marked as timed out are the same failure for the caller. This
  // check also guards the dereferences below.
  if (!outcome || outcome->timed_out) {
    return fail(fmt::format("inspect timed out after {}s", std::chrono::duration_cast<std::chrono::seconds>(kManagedInspectWait).count()));
  }
  if (!outcome->finished) return fail("inspect spawn: " + outcome->error);
  // The exit status plays no part here: what counts is whether the output parses as a report.
  const std::string out(trim_unicode(utf8_lossy(outcome->stdout_bytes)));
  const std::string err(trim_unicode(utf8_lossy(outcome->stderr_bytes)));
  if (out.empty() && err.empty()) return fail("inspect returned no output");
  // Standard error is parsed only when standard output is blank; output on both streams means that
  // standard error is ignored.
  auto parsed = parse_json(out.empty() ? err : out);
  if (!parsed) return fail("inspect json: " + parsed.error());
  return parsed;
}

}  // namespace

void to_json(Json& j, const ManagedSetupStatus& s) {
  j = Json::object();
  j["ok"] = true;
  j["cliFound"] = s.cliFound;
  j["zivoHome"] = s.zivoHome;
  j["managedConfigPresent"] = s.managedConfigPresent;
  j["requirementsPresent"] = s.requirementsPresent;
  j["configSignaturePresent"] = s.configSignaturePresent;
  j["identitySignaturePresent"] = s.identitySignaturePresent;
  j["systemManagedConfigPresent"] = s.systemManagedConfigPresent;
  // From here on, values without an answer are left out rather than written as null, so a reader
  // must test for the member before using it.
  if (s.managedSettingsActive) j["managedSettingsActive"] = *s.managedSettingsActive;
  if (s.managedSettingsExists) j["managedSettingsExists"] = *s.managedSettingsExists;
  if (s.managedSettingsPath) j["managedSettingsPath"] = *s.managedSettingsPath;
  if (s.signatureVerified) j["signatureVerified"] = *s.signatureVerified;
  if (s.signatureVerifySource) j["signatureVerifySource"] = *s.signatureVerifySource;
  j["presenceOnly"] = !s.signatureVerified.has_value();
  if (s.reason) j["reason"] = *s.reason;
}

std::string classify_setup_error(std::string_view text) {
  // Lowered once, so the phrases below must all be in lower case to match.
  const std::string t = ascii_lower(text);
  // The order of these tests is the precedence. "Managed config signature check timed out"
  // contains phrases of two classes and is reported as timeout, because that test comes first.
  if (setup_contains_any(t, {"cli not found", "no such file"})) return "cli_missing";
  if (setup_contains_any(t, {"timed out", "timeout"})) return "timeout";
  if (setup_contains_any(t, {"no deployment key", "team sign-in", "team login", "sign in with a team",
                       "export zivo_deployment_key"})) {
    return "missing_auth";
  }
  // Tested before the plain rejections below, so a message that names both a rejected signature
  // and a rejected key counts as signature_rejected.
  if (setup_contains_any(t, {"signature rejected", "signature was rejected", "did not verify", "could not be verified",
                       "is-managed claim", "managed config signature", "server envelope rejected"})) {
    return "signature_rejected";
  }
  if (setup_contains_any(t, {"deployment key was rejected", "key was rejected", "hasn't expired", "hasnt expired"})) {
    return "rejected";
  }
  // Needs both words: "Failed to parse JSON" is parse, while "invalid argument" alone falls to
  // other.
  if (t.find("json") != std::string::npos && setup_contains_any(t, {"parse", "invalid"})) return "parse";
  return "other";
}

std::string format_setup_failure(std::string_view out, std::string_view err, std::string_view fallback) {
  std::string_view pick = trim_unicode(err);
  // Trimming before the test means that a stream holding just blanks or newlines does not hide a
  // message on the other one.
  if (pick.empty()) pick = trim_unicode(out);
  if (pick.empty()) pick = fallback;
  return setup_masked_cut(pick, 1200);
}

bool is_setup_secret_key(std::string_view key_in) {
  // Normalised first, so " API_KEY " and "api_key" are treated alike. The entries compared below
  // therefore have to be lower case.
  const std::string k = ascii_lower(trim_unicode(key_in));
  if (k.empty()) return false;
  // The size is part of the type: adding a name means raising it, or the initialiser does not
  // compile.
  static constexpr std::array<std::string_view, 31> kExact = {
      "env", "auth", "token", "apikey", "secret", "passwd", "bearer", "api_key", "api-key", "headers", "secrets",
      "password", "signatures", "private_key", "private-key", "zod_api_key", "environment", "credentials",
      "access_token", "access-token", "authorization", "refresh_token", "refresh-token", "client_secret",
      "client-secret", "deploymentkey", "deployment_key", "deployment-key", "morvet-api-key",
      "managedidentitysignatures", "managed_identity_signatures"};
  for (auto e : kExact) {
    if (k == e) return true;
  }
  // Matches anywhere in the key, so a name such as "old_apikey_2" is caught although it is not in
  // the exact list.
  if (setup_contains_any(k, {"api_key", "api-key", "apikey", "deployment_key", "deploymentkey"})) return true;
  // Matches at the end only: "session_token" is secret, "token_count" is not.
  for (std::string_view suffix : {"_token", "-token", "_secret", "-secret", "_password", "_sig"}) {
    if (ends_with(k, suffix)) return true;
  }
  // Catches other signature keys, such as "config_signature", but lets "signature_fingerprint"
  // through. The fingerprint exception applies to this last rule alone; a key matched earlier
  // stays secret.
  return k.find("signature") != std::string::npos && k.find("fingerprint") == std::string::npos;
}

void sanitize_setup_payload(Json& value) {
  if (value.is_string()) {
    // The trimmed view is copied into a new string before the assignment replaces the value, so
    // nothing refers to the old text.
    value = std::string(trim_unicode(redact_secrets(value.get_ref<const std::string&>())));
  } else if (value.is_array()) {
    for (auto& v : value) sanitize_setup_payload(v);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      // Replaces the whole value whatever its type, without descending: {"env": {"A": "b"}}
      // becomes {"env": "[REDACTED]"}. Numbers, booleans and null under other keys stay as they
      // are.
      if (is_setup_secret_key(it.key())) {
        it.value() = "[REDACTED]";
      } else {
        sanitize_setup_payload(it.value());
      }
    }
  }
}

Json build_setup_preview_result(std::string_view text) {
  auto parsed = parse_json(text);
  if (parsed) {
    // Has to happen before the payload is wrapped, because setup_with_payload copies it unchanged.
    sanitize_setup_payload(*parsed);
    return setup_with_payload(setup_success(nullptr), *parsed);
  }
  // Text that is not JSON still counts as success: it becomes the message, cut to 4000 characters,
  // with a null payload.
  return setup_with_payload(setup_success(setup_masked_cut(text, 4000)), nullptr);
}

void read_managed_inspect_report(const Json& report, ManagedSetupStatus& s) {
  if (!report.is_object()) return;
  if (auto it = report.find("permissions"); it != report.end() && it->is_object()) {
    // Each setting is taken only with the expected type; otherwise the status keeps its empty
    // optional and the answer omits the member.
    if (auto a = it->find("managedSettingsActive"); a != it->end() && a->is_boolean()) s.managedSettingsActive = a->get<bool>();
    if (auto e = it->find("managedSettingsExists"); e != it->end() && e->is_boolean()) s.managedSettingsExists = e->get<bool>();
    if (auto p = it->find("managedSettingsPath"); p != it->end() && p->is_string()) {
      const std::string_view t = trim_unicode(p->get_ref<const std::string&>());
      if (!t.empty()) s.managedSettingsPath = setup_masked_cut(t, 400);
    }
  }
  static constexpr std::array<std::string_view, 8> kCandidates = {
      "", "permissions", "managedConfig", "managed_config", "signatures", "managedConfigSignatures",
      "managed_config_signatures", "doctor"};
  static constexpr std::array<std::string_view, 9> kKeys = {
      "signatureVerified", "signature_verified", "managedConfigSignatureVerified", "managed_config_signature_verified",
      "managedSignatureVerified", "managed_signature_verified", "configSignatureVerified", "config_signature_verified",
      "verified"};
  // The first boolean verdict ends the search, even when it is false, so the order of both tables
  // is the precedence. A false in one section is not overridden by a true in a later one.
  for (auto cand : kCandidates) {
    const Json* obj = &report;
    // An empty candidate selects the report itself; the others name a member that may be absent.
    if (!cand.empty()) {
      auto it = report.find(std::string(cand));
      if (it == report.end()) continue;
      obj = &*it;
    }
    if (!obj->is_object()) continue;
    const std::string label = ascii_lower(cand.empty() ? std::string("inspect") : "inspect." + std::string(cand));
    const bool plain_verified = label.find("signature") != std::string::npos || label.find("managed_config") != std::string::npos;
    for (auto key : kKeys) {
      // "verified" alone is too general to be trusted everywhere: under "signatures" it is a
      // verdict, under "permissions" it is ignored.
      if (key == "verified" && !plain_verified) continue;
      auto v = obj->find(std::string(key));
      if (v == obj->end() || !v->is_boolean()) continue;
      s.signatureVerified = v->get<bool>();
      s.signatureVerifySource = cand == "doctor" ? "doctor" : "inspect";
      return;
    }
  }
}

ManagedSetupStatus probe_managed_setup(const ManagedProbeOptions& options) {
  const AppSettings settings = load_settings();
  const AgentCliResolution cli = resolve_agent_cli(settings.manualCliPath);
  ManagedSetupStatus s;
  s.cliFound = cli.found;
  const fs::path home = agent_home_dir(settings.sessionDataMode);
  s.zivoHome = path_text(home);
  // The file members record presence only; none of these files is opened or parsed here.
  s.managedConfigPresent = is_regular_file_path(home / "managed_config.toml");
  s.requirementsPresent = is_regular_file_path(home / "requirements.toml");
  s.configSignaturePresent = is_regular_file_path(home / "managed_config.sig.json");
  s.identitySignaturePresent = is_regular_file_path(home / "managed_identity.sig.json");
  s.systemManagedConfigPresent = is_regular_file_path(options.system_config);
  std::optional<std::string> error;
  // Tests both the flag and the path, since the next branch dereferences the path. Without a CLI
  // the inspection is skipped and the file checks above still stand.
  if (!cli.found || !cli.path) {
    error = "Morvet CLI not found; local files only";
  } else if (auto report = run_inspect_report(*cli.path, options.inspect_wait); !report) {
    // The message may quote CLI output, so it is masked before it goes into the status.
    error = "inspect soft-fail: " + std::string(trim_unicode(redact_secrets(report.error())));
  } else {
    read_managed_inspect_report(*report, s);
  }
  const bool any_file = s.managedConfigPresent || s.requirementsPresent || s.configSignaturePresent ||
                        s.identitySignaturePresent || s.systemManagedConfigPresent;
  // An inspection error takes precedence over the presence note. With no error, no verdict and no
  // managed file, `reason` stays empty.
  if (error) {
    s.reason = error;
  } else if (!s.signatureVerified && any_file) {
    s.reason = "presence only \u2014 App does not re-verify cryptographic signatures";
  }
  return s;
}

Json run_setup_preview(const SetupCliRunner& run_in) {
  // An empty std::function throws when called, so the default is put in its place first.
  const SetupCliRunner run = run_in ? run_in : SetupCliRunner(setup_default_run);
  auto out = run({"setup", "--json"}, kSetupRunSecs);
  // Two kinds of failure are kept apart: here there is no run result at all, below the CLI ran and
  // reported failure, so its own output supplies the message.
  if (!out) return setup_with_payload(setup_failure(std::string(trim_unicode(redact_secrets(out.error())))), nullptr);
  if (!out->success) {
    return setup_with_payload(setup_failure(format_setup_failure(out->stdout, out->stderr, "Could not fetch managed configuration")),
                        nullptr);
  }
  if (!out->stdout.empty()) return build_setup_preview_result(out->stdout);
  // Accepts a JSON document on standard error when standard output is empty. The opening bracket
  // decides; other text there is treated as a message and cut to 400 characters.
  if (starts_with(out->stderr, "{") || starts_with(out->stderr, "[")) return build_setup_preview_result(out->stderr);
  return setup_with_payload(setup_success(setup_masked_cut(out->stderr, 400)), nullptr);
}

Json run_setup_install(bool& applied, const SetupCliRunner& run_in) {
  // Cleared first so that both early returns leave it false. It becomes true only after a
  // successful run, which is what callers act on.
  applied = false;
  const SetupCliRunner run = run_in ? run_in : SetupCliRunner(setup_default_run);
  auto out = run({"setup"}, kSetupRunSecs);
  if (!out) return setup_failure(std::string(trim_unicode(redact_secrets(out.error()))));
  if (!out->success) return setup_failure(format_setup_failure(out->stdout, out->stderr, "Could not install managed configuration"));
  // A view into `out`, which lives to the end of the function; the returned message is built
  // before it goes.
  std::string_view msg = out->stdout;
  if (msg.empty()) msg = out->stderr;
  if (msg.empty()) msg = "Applied managed configuration.";
  applied = true;
  return setup_success(setup_masked_cut(msg, 800));
}

}  // namespace morvet
