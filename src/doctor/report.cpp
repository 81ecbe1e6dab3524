// The doctor report: inputs, the seven checks, the summary and the CLI doctor envelope.
#include "doctor/report.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "acp/mock.hpp"
#include "agent_env/cli_probe.hpp"
#include "core/json_strict.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"
#include "providers/agent_auth.hpp"
#include "stores/projects.hpp"
#include "stores/secrets.hpp"
#include "stores/sessions_index.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

namespace fs = std::filesystem;

// The first `count` characters, with "…" when there were more.
std::string preview(std::string_view text, size_t count) {
  // Both the test and the cut count characters, not bytes, so a multi-byte UTF-8 sequence is never
  // split. Text of exactly `count` characters comes back unchanged; with a count of 200, a text of
  // 201 characters becomes its first 200 plus the ellipsis.
  if (utf8_char_count(text) <= count) return std::string(text);
  return utf8_first_chars(text, count) + "…";
}

// A value of nothing but whitespace counts as absent, so a blank key left in the secrets does not
// pass as a way to sign in.
bool present(const std::optional<std::string>& v) { return v && !trim_unicode(*v).empty(); }

// `level` has to be "ok", "warn" or "fail": build_doctor_report tallies the checks by comparing
// this string, and a check with another level would be missing from all three totals.
SortedJson check(const char* id, const char* level, const char* title, std::string detail, SortedJson meta) {
  return SortedJson{{"id", id}, {"level", level}, {"title", title}, {"detail", std::move(detail)}, {"meta", std::move(meta)}};
}

}  // namespace

// Failures are reported inside the envelope instead of being returned as errors. It starts as
// unavailable with a null report, and only the branch that parses the CLI's JSON changes those two
// keys, so every other exit can set its `error` and return.
SortedJson run_cli_doctor(const CliCaptured& run) {
  SortedJson env = SortedJson::object();
  env["available"] = false;
  env["report"] = nullptr;
  // Without a run result there is no exit status either, so the envelope then has no `exitOk` key.
  auto r = run({"doctor", "--json"}, kCliDoctorSecs);
  if (!r) {
    env["error"] = r.error();
    return env;
  }
  // Kept apart from `available`: a CLI that exits with a failure but still prints valid JSON
  // yields exitOk false together with available true and its report.
  env["exitOk"] = r->success;
  const std::string_view out = trim_unicode(r->stdout);
  // Any non-blank stdout settles the outcome here and stderr is not consulted. Plain text such as
  // "all good" therefore ends as a parse error with a preview of up to 200 characters, not as an
  // unsupported option.
  if (!out.empty()) {
    auto doc = parse_json(out);
    if (doc) {
      env["available"] = true;
      env["error"] = nullptr;
      env["report"] = SortedJson(*doc);
    } else {
      env["error"] = "Failed to parse zivo doctor JSON: " + doc.error();
      env["stdoutPreview"] = preview(out, 200);
    }
    return env;
  }
  // Reached only when stdout is blank. This test has to come before the general message below,
  // which would otherwise hide the rejected option and leave out the `reason` key.
  if (is_cli_option_rejected(r->stderr, r->stdout)) {
    env["error"] =
        "This Morvet CLI does not support `doctor --json` (npm product CLI reports plain text only). Runtime doctor "
        "in the app still works without this envelope.";
    env["reason"] = "cli_unsupported_json";
    return env;
  }
  // With no JSON to show, stderr is the best explanation left; it is cut to 240 characters, and a
  // blank one gives the "no output" text instead.
  const std::string_view err = trim_unicode(r->stderr);
  env["error"] = err.empty() ? std::string("zivo doctor returned no output")
                             : "zivo doctor returned no JSON: " + preview(err, 240);
  return env;
}

// The stores, the CLI lookup and the folders are read once into locals, and both `raw` and the
// checks are built from these, so the two parts of a report cannot contradict each other. Five
// checks are present in every report (cli, auth, workspace, backend, logs); the skew and checksum
// checks join only when they apply, which makes seven at most.
SortedJson build_doctor_report(const CliCaptured& run) {
  const AppSettings settings = load_settings();
  const AgentCliResolution cli = resolve_agent_cli(settings.manualCliPath);
  const size_t project_count = load_projects().size();
  const size_t session_count = load_sessions_index().size();
  const SecretsFile secrets = load_app_secrets();
  // The same login file the providers' sign-in check reads, so the two never disagree.
  const fs::path auth_path = cli_auth_json_path();
  // The error_code overloads keep filesystem errors from throwing. The code itself is not
  // examined: a path that cannot be queried simply counts as not there.
  std::error_code ec;
  const bool cli_auth_json = fs::is_regular_file(auth_path, ec);
  const fs::path data_root = app_home_dir();
  const fs::path logs_dir = data_root / "logs";
  const bool logs_exist = fs::is_directory(logs_dir, ec);
  const std::string backend = agent_backend_name();
  const bool has_official = present(secrets.officialApiKey);
  // A relay needs both its address and its key; one without the other is not a usable sign-in.
  const bool has_relay = present(secrets.relayBaseUrl) && present(secrets.relayApiKey);
  // The condition groups as (setting and keychain available), so a user who chose the keychain on
  // a system without one is reported as "file".
  const std::string secrets_backend =
      settings.storeApiKeysInKeychain && keychain_available() ? "keychain" : "file";
  // Three states matter: true, false and unset. An unset value equals neither true nor false in
  // the comparisons below, so it adds no note and no checksum check.
  const std::optional<bool> checksum = settings.lastCliChecksumVerified;

  SortedJson raw = SortedJson::object();
  raw["cli"] = SortedJson{{"found", cli.found},
                          {"path", json_or_null<SortedJson>(cli.path)},
                          {"version", json_or_null<SortedJson>(cli.version)},
                          {"source", cli.source},
                          {"checksumVerified", json_or_null<SortedJson>(checksum)},
                          {"minVersion", cli.minVersion},
                          {"recommendedVersion", cli.recommendedVersion},
                          {"meetsRecommended", json_or_null<SortedJson>(cli.meetsRecommended)},
                          {"versionSupported", json_or_null<SortedJson>(cli.versionSupported)},
                          {"agentPath", json_or_null<SortedJson>(cli.agentPath)},
                          {"agentVersion", json_or_null<SortedJson>(cli.agentVersion)},
                          {"agentBinarySkew", cli.agentBinarySkew}};
  raw["auth"] = SortedJson{{"cliAuthJson", cli_auth_json},
                           {"authPath", path_text(auth_path)},
                           {"hasOfficialKey", has_official},
                           {"hasRelay", has_relay},
                           {"secretsBackend", secrets_backend}};
  raw["workspace"] = SortedJson{{"projectCount", project_count},
                                {"sessionCount", session_count},
                                {"dataRoot", path_text(data_root)},
                                {"sessionDataMode", settings.sessionDataMode}};
  raw["logs"] = SortedJson{{"dir", path_text(logs_dir)}, {"exists", logs_exist}};
  raw["app"] = SortedJson{{"backendDefault", backend}};

  SortedJson checks = SortedJson::array();
  if (cli.found) {
    // The raw facts of the CLI without those of its sibling `agent` binary.
    SortedJson cli_meta = raw["cli"];
    // `cli_meta` is a copy, so erasing here leaves the agent facts in `raw["cli"]`. They appear
    // again in the meta of the skew check when there is one.
    for (const char* k : {"agentPath", "agentVersion", "agentBinarySkew"}) cli_meta.erase(k);
    // The worst finding wins: an unsupported version fails even when it is also below the
    // recommended one. Only an explicit false lowers the level, so a version that could not be
    // judged (both values unset) stays "ok".
    const char* level = cli.versionSupported == false ? "fail" : cli.meetsRecommended == false ? "warn" : "ok";
    std::string note;
    if (checksum == true) note += " · last install checksum verified";
    if (checksum == false) note += " · last install missing checksum sidecar";
    // For example, with a minimum of 1.0.0 and a recommended 1.4.0, a supported 1.2.0 that does
    // not meet the recommendation gets level "warn" and the note " · below recommended 1.4.0
    // (still supported if ≥ 1.0.0)". An unset value adds neither note.
    if (cli.meetsRecommended == true) note += fmt::format(" · recommended ≥ {}", cli.recommendedVersion);
    if (cli.meetsRecommended == false)
      note += fmt::format(" · below recommended {} (still supported if ≥ {})", cli.recommendedVersion, cli.minVersion);
    checks.push_back(check("cli", level, "Morvet CLI",
                           fmt::format("Found {} ({}) at {}{}", cli.version.value_or("unknown"), cli.source,
                                       cli.path.value_or("—"), note),
                           cli_meta));
  } else {
    // `candidatesTried` is reported only here, where it helps to explain why the lookup came up
    // empty; `raw["cli"]` does not carry it.
    checks.push_back(check("cli", "fail", "Morvet CLI",
                           "Morvet CLI not found. Install morvet-v1 first (then imorvet / morvet), or set the path in "
                           "Settings → Runtime / the setup wizard.",
                           SortedJson{{"found", false},
                                      {"path", json_or_null<SortedJson>(cli.path)},
                                      {"version", json_or_null<SortedJson>(cli.version)},
                                      {"source", cli.source},
                                      {"candidatesTried", cli.candidatesTried},
                                      {"checksumVerified", json_or_null<SortedJson>(checksum)}}));
  }
  if (cli.agentBinarySkew) {
    checks.push_back(check(
        "cli_agent_skew", "warn", "CLI agent binary skew",
        fmt::format("zivo reports {} but sibling agent reports {}. App ACP uses zivo; external `agent` may be stale. "
                    "Repair from Settings → Runtime · CLI or reinstall.",
                    cli.version.value_or(""), cli.agentVersion.value_or("")),
        SortedJson{{"zivoPath", json_or_null<SortedJson>(cli.path)},
                   {"zivoVersion", json_or_null<SortedJson>(cli.version)},
                   {"agentPath", json_or_null<SortedJson>(cli.agentPath)},
                   {"agentVersion", json_or_null<SortedJson>(cli.agentVersion)},
                   {"repairable", true}}));
  }
  // This tests whether a checksum result is recorded, not whether it is true. A recorded false
  // still gets its check, as a warning; only an unset value leaves the check out.
  if (checksum) {
    checks.push_back(check("cli_checksum", *checksum ? "ok" : "warn", "CLI install checksum",
                           *checksum ? "Last App-managed CLI install matched a published SHA-256 sidecar."
                                     : "Last App-managed CLI install had no published SHA-256 sidecar (HTTPS allowlist + "
                                       "binary probe only; not cryptographically verified).",
                           SortedJson{{"checksumVerified", *checksum}}));
  }
  // One source is enough for "ok". The order of the labels is fixed, so a login file plus a relay
  // always reads "cliAuthJson, relay".
  std::vector<std::string> labels;
  if (cli_auth_json) labels.emplace_back("cliAuthJson");
  if (has_official) labels.emplace_back("officialKey");
  if (has_relay) labels.emplace_back("relay");
  std::string joined;
  // The separator goes in front of every label but the first, which is recognised by `joined`
  // still being empty.
  for (const auto& l : labels) joined += (joined.empty() ? "" : ", ") + l;
  checks.push_back(check("auth", labels.empty() ? "warn" : "ok", "Authentication",
                         labels.empty() ? fmt::format("No CLI auth (~/.morvet/auth.json), official API key, or relay "
                                                      "configured. Path: {}",
                                                      path_text(auth_path))
                                        : "Auth available via: " + joined,
                         SortedJson{{"cliAuthJson", cli_auth_json},
                                    {"authPath", path_text(auth_path)},
                                    {"hasOfficialKey", has_official},
                                    {"hasRelay", has_relay}}));
  const bool root_ok = fs::exists(data_root, ec) || !data_root.filename().empty();
  checks.push_back(check("workspace", root_ok ? "ok" : "warn", "Workspace",
                         fmt::format("{} projects · {} sessions · dataRoot {} · mode {}", project_count, session_count,
                                     path_text(data_root), settings.sessionDataMode),
                         SortedJson{{"projectCount", project_count},
                                    {"sessionCount", session_count},
                                    {"dataRoot", path_text(data_root)},
                                    {"sessionDataMode", settings.sessionDataMode}}));
  const bool mock = backend == kBackendMock;
  checks.push_back(check("backend", mock ? "warn" : "ok", "Backend",
                         mock ? std::string("Using mock ACP backend (dev). Production uses morvet_agent_stdio.")
                              : "Agent backend: " + backend,
                         SortedJson{{"backendDefault", backend}, {"version", kWorkbenchVersion}}));
  // A missing logs folder is only a warning, and nothing here creates it: the report observes the
  // installation without changing it.
  checks.push_back(check("logs", logs_exist ? "ok" : "warn", "Logs",
                         logs_exist ? "Logs directory: " + path_text(logs_dir)
                                    : "Logs directory not created yet: " + path_text(logs_dir),
                         SortedJson{{"dir", path_text(logs_dir)}, {"exists", logs_exist}}));

  // The envelope is stored both in `raw` and at the top level. It is not a check, so a CLI doctor
  // that fails or is unsupported does not alter the summary.
  const SortedJson envelope = run_cli_doctor(run);
  raw["cliDoctor"] = envelope;
  // The tally has to follow the last push_back. Each comparison adds 0 or 1, so levels ok, ok,
  // warn, fail give ok 2, warn 1, fail 1.
  uint64_t ok = 0, warn = 0, failed = 0;
  for (const auto& c : checks) {
    const std::string& level = c["level"].get_ref<const std::string&>();
    ok += level == "ok";
    warn += level == "warn";
    failed += level == "fail";
  }
  // `checks` and `raw` are moved into the result, so nothing may read them after this point; the
  // counts were taken beforehand.
  return SortedJson{{"generatedAt", format_rfc3339_utc_offset(utc_now())},
                    {"summary", SortedJson{{"ok", ok}, {"warn", warn}, {"fail", failed}}},
                    {"checks", std::move(checks)},
                    {"cliDoctor", envelope},
                    {"raw", std::move(raw)}};
}

}  // namespace morvet
