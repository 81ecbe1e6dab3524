// Whether the installed agent CLI has an update: its own `update --check --json`, else the probe's version
// and the npm registry's.
#include "installer/cli_update_check.hpp"

#include "agent_env/cli_probe.hpp"
#include "installer/cli_runner.hpp"
#include "installer/cli_update.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

// Asks the installed CLI for a JSON update answer and, when that holds no usable version, compares
// the probed version with the one `npm view` prints. Each source is tried only after the one
// before it gave nothing. If both fail, the caller still gets a view, with the reason in its error
// field. The JSON readers accept several spellings of a key and text around the object, and
// versions are compared through a normalised key.
constexpr const char* kUpdateCheckLog = "morvet_gui_lib::cli_update";
constexpr const char* kNpmPackage = "zevodov";

// `limit` sets the real wait; the whole seconds cut from it only feed the time-out message, so
// 1500 ms waits 1.5 seconds but is reported as "1s".
Result<std::string> run_update_tool(const std::string& program, std::vector<std::string> args,
                                    std::chrono::milliseconds limit) {
  const auto secs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  return run_cli_with_timeout(program, args, secs, limit);
}

// Goes from the strictest reading to the loosest and returns a candidate only; `parse_json` in the
// caller decides whether it is JSON.
std::optional<std::string> json_text_in_output(std::string_view raw) {
  const std::string_view t = trim_unicode(raw);
  if (t.empty()) return std::nullopt;
  if (t.starts_with('{')) return std::string(t);
  const auto lines = text_lines(t);
  // Searched from the end, so when several lines each hold an object, the last one is taken as the
  // answer.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view l = trim_unicode(*it);
    if (l.starts_with('{') && l.ends_with('}')) return std::string(l);
  }
  // Catches an object spread over several lines with other text before it: everything from the
  // first opening brace to the last closing one is kept.
  const size_t open = t.find('{'), close = t.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    return std::string(t.substr(open, close - open + 1));
  }
  return std::nullopt;
}

// The order of `keys` is their precedence. A key with a non-boolean value is passed over, while
// `false` is a real answer and ends the search.
std::optional<bool> json_first_bool(const Json& v, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = v.find(k);
    if (it != v.end() && it->is_boolean()) return it->get<bool>();
  }
  return std::nullopt;
}

// An empty result sends `check_cli_update` on to the npm fallback, so it is given only when the
// answer names no version at all.
std::optional<CliUpdateCheckView> view_from_answer(const Json& v, const std::string& cli_path) {
  if (!v.is_object()) return std::nullopt;
  auto current = json_first_string(v, {"currentVersion", "current_version", "current", "version"});
  auto latest = json_first_string(v, {"latestVersion", "latest_version", "latest"});
  if (!current && !latest) return std::nullopt;
  CliUpdateCheckView view;
  if (current && latest) {
    view.currentVersion = *current;
    view.latestVersion = *latest;
    // The CLI's own flag outranks the comparison: with 1.2.0 and 1.3.0 but `updateAvailable`
    // false, the view shows no update.
    view.updateAvailable =
        json_first_bool(v, {"updateAvailable", "update_available"}).value_or(versions_differ(*current, *latest));
  } else {
    // With one version known there is nothing to compare, so both fields take it and
    // `updateAvailable` keeps its default of false.
    view.currentVersion = view.latestVersion = current ? *current : *latest;
  }
  if (auto ch = json_first_string(v, {"channel"})) {
    // A known channel is stored in its plain spelling, so " Alpha " becomes "alpha"; an unknown
    // one is dropped and leaves the rest of the view intact.
    if (auto parsed = parse_cli_channel(*ch)) view.channel = cli_channel_name(*parsed);
  }
  view.installer = json_first_string(v, {"installer"});
  view.error = json_first_string(v, {"error"});
  view.autoUpdate = json_first_bool(v, {"autoUpdate", "auto_update"});
  view.cliPath = cli_path;
  return view;
}

}  // namespace

void to_json(Json& j, const CliUpdateCheckView& v) {
  j = Json{{"currentVersion", v.currentVersion}, {"latestVersion", v.latestVersion}, {"updateAvailable", v.updateAvailable}};
  if (v.channel) j["channel"] = *v.channel;
  if (v.installer) j["installer"] = *v.installer;
  if (v.autoUpdate) j["autoUpdate"] = *v.autoUpdate;
  if (v.error) j["error"] = *v.error;
  if (v.cliPath) j["cliPath"] = *v.cliPath;
}

std::optional<std::string> json_first_string(const Json& v, std::initializer_list<const char*> keys) {
  if (!v.is_object()) return std::nullopt;
  for (const char* k : keys) {
    auto it = v.find(k);
    if (it == v.end()) continue;
    if (it->is_string()) {
      std::string t(trim_unicode(it->get_ref<const std::string&>()));
      if (!t.empty() && t != "null") return t;
    } else if (it->is_number_unsigned()) {
      // Unsigned values are taken first because `is_number_integer` is true for them too, and the
      // largest ones do not fit `int64_t`. Fractions match neither branch, so an unquoted 1.2 is
      // skipped.
      return std::to_string(it->get<uint64_t>());
    } else if (it->is_number_integer()) {
      return std::to_string(it->get<int64_t>());
    }
  }
  return std::nullopt;
}

// Where no version token is found, leading v's are cut and the text up to the first blank is
// lower-cased: "vNightly 7" would give "nightly".
std::string version_compare_key(std::string_view version) {
  if (auto tok = extract_version_token(version)) return ascii_lower(*tok);
  std::string_view t = version;
  while (!t.empty() && (t.front() == 'v' || t.front() == 'V')) t.remove_prefix(1);
  t = trim_unicode(t);
  const size_t end = t.find_first_of(" \t\r\n");
  return ascii_lower(t.substr(0, end));
}

// Tests inequality only, ignoring case; a true answer does not tell which of the two is newer.
bool versions_differ(std::string_view a, std::string_view b) { return version_compare_key(a) != version_compare_key(b); }

Result<CliUpdateCheckView> check_cli_update(const CliUpdateLimits& limits) {
  const AgentCliResolution cli = resolve_agent_cli(load_settings().manualCliPath);
  if (!cli.found || !cli.path) return fail("Morvet CLI not found \u2014 install or set the path under Runtime");
  // A failed run, output without JSON and JSON without versions all lead to the same fallback;
  // only the failed run is logged.
  auto answer = run_update_tool(*cli.path, {"update", "--check", "--json"}, limits.cli);
  if (!answer) {
    log::debug(kUpdateCheckLog, "cli_update: --check --json unavailable ({}); using fallbacks", answer.error());
  } else if (auto text = json_text_in_output(*answer)) {
    if (auto parsed = parse_json(*text)) {
      if (auto view = view_from_answer(*parsed, *cli.path)) return *view;
    }
  }
  // Stays "unknown" unless the probe's text yields a version token or, failing that, something
  // after the CLI name is cut off.
  std::string current = "unknown";
  if (cli.version) {
    if (auto tok = extract_version_token(*cli.version); tok && !tok->empty()) {
      current = *tok;
    } else if (auto normalized = normalize_cli_version_output(*cli.version); !normalized.empty()) {
      current = normalized;
    }
  }
  CliUpdateCheckView view;
  view.currentVersion = current;
  view.cliPath = *cli.path;
  if (auto npm = run_update_tool("npm", {"view", kNpmPackage, "version"}, limits.npm)) {
    const auto lines = text_lines(*npm);
    const std::string first = lines.empty() ? std::string() : std::string(trim_unicode(lines[0]));
    // A space means the line is not a bare version, so it is not searched for one and the view
    // ends up with the error below.
    if (!first.empty() && first.find(' ') == std::string::npos) {
      if (auto tok = extract_version_token(first)) {
        view.latestVersion = *tok;
        view.updateAvailable = versions_differ(current, *tok);
        view.installer = "npm";
        return view;
      }
    }
  }
  // Repeating the current version keeps the view filled in while `updateAvailable` stays false.
  view.latestVersion = current;
  view.installer = "unknown";
  view.error =
      "This Morvet CLI does not support `update --check --json`; latest version could not be queried (install `npm` "
      "or run `morvet update` in a terminal).";
  return view;
}

}  // namespace morvet
