// The CLI update command: the update arguments, the update road, the installer road.
#include "installer/cli_update.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <exception>

#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "installer/cli_runner.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

// Updates the agent CLI by running its own `update` subcommand, with the built-in installer to
// fall back on. The request is first turned into arguments, so a bad one fails before the install
// lock is taken; the lock then spans the run, any fallback and the second resolve that reads the
// new version. When the run fails, a request naming a channel or version gets the error back,
// while a plain one goes on to the installer. The CLI and the installer are reached through the
// seams, but settings are read and saved directly.
constexpr const char* kCliUpdateTarget = "morvet_gui_lib::cli_update";

// Used to strip the ends of a token only: "(1.2.3-rc.1)," becomes "1.2.3-rc.1", while other
// characters in its middle stay.
bool version_token_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
}

// White space alone counts as absent, so a channel of "  " beside a real version does not trip the
// exclusivity check in `build_cli_update_args`.
std::optional<std::string> non_blank(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  const std::string_view t = trim_unicode(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Call it only with the install lock held, as `cli_update_install` does. A failed install returns
// before the settings are touched, so the saved checksum outcome stays that of the last finished
// install.
Result<CliInstallResult> installer_road(const CliUpdateSeams& seams) {
  log::info(kCliUpdateTarget, "cli_update_install: using cli_install trust-chain");
  auto result = seams.install(load_settings().allowUnverifiedCliInstall);
  if (!result) return fail(result.error());
  // A failed save does not undo a finished install.
  (void)update_settings([&](AppSettings& s) -> Status {
    s.lastCliChecksumVerified = result->checksumVerified;
    return {};
  });
  return result;
}

}  // namespace

std::string normalize_cli_version_output(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  if (t.empty()) return "";
  const std::string low = ascii_lower(t);
  // Longer names must come before the shorter ones they start with: with "morvet " first, "Morvet
  // CLI 1.4.0" would give "CLI 1.4.0" instead of "1.4.0". The match is made on the lower-cased
  // copy but the cut on `t`, which works because ASCII lower-casing keeps every offset.
  for (std::string_view prefix : {"morvet cli ", "morvet ", "zevodov ", "zivo build ", "zivo "}) {
    if (low.starts_with(prefix)) return std::string(trim_unicode(t.substr(prefix.size())));
  }
  return std::string(t);
}

std::optional<std::string> version_from_update_output(std::string_view text) {
  for (std::string_view line : text_lines(text)) {
    line = trim_unicode(line);
    size_t i = 0;
    while (i < line.size()) {
      // Tokens end at white space; ASCII white space is what CLI output holds.
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\f' || line[i] == '\v')) ++i;
      const size_t start = i;
      while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\f' || line[i] == '\v')) ++i;
      std::string_view tok = line.substr(start, i - start);
      while (!tok.empty() && !version_token_char(tok.front())) tok.remove_prefix(1);
      while (!tok.empty() && !version_token_char(tok.back())) tok.remove_suffix(1);
      // In "Updated to 1.4.2 (build 7)" the words "Updated" and "to" start with no digit, and
      // "1.4.2" is returned. A lone "7" would not do, as it has no dot.
      if (!tok.empty() && tok.front() >= '0' && tok.front() <= '9' && tok.find('.') != std::string_view::npos) {
        return std::string(tok);
      }
    }
  }
  return std::nullopt;
}

Result<std::vector<std::string>> build_cli_update_args(const CliUpdateRequest& request) {
  const auto channel = non_blank(request.channel);
  const auto version = non_blank(request.version);
  // Tested on the trimmed values, before either is looked at more closely, so a request with both
  // gets this error even if one of them is also invalid.
  if (channel && version) return fail("channel switch and version pin are mutually exclusive");
  std::vector<std::string> args{"update"};
  if (channel) {
    auto parsed = parse_cli_channel(*channel);
    if (!parsed) return fail(fmt::format("unknown CLI channel `{}` — only stable and alpha are supported", *channel));
    args.push_back(*parsed == CliChannel::Stable ? "--stable" : "--alpha");
  } else if (version) {
    // The pin is handed to the CLI as an argument of its own, so it is checked before it joins the
    // list; an invalid one yields no arguments at all.
    if (!is_valid_cli_version_pin(*version)) return fail(fmt::format("invalid CLI version pin: {}", *version));
    args.push_back("--version");
    args.push_back(*version);
  }
  if (request.force) args.push_back("--force-reinstall");
  return args;
}

CliUpdateSeams default_cli_update_seams(CliInstallContext ctx) {
  CliUpdateSeams s;
  s.resolve = [](const std::optional<std::string>& manual) { return resolve_agent_cli(manual); };
  s.run = [](const std::string& program, const std::vector<std::string>& args) {
    return run_cli_with_timeout(program, args, kCliUpdateTimeoutSecs);
  };
  // The `_locked` installer is bound here because this seam runs while `cli_update_install`
  // already holds the install lock.
  s.install = [ctx = std::move(ctx)](bool allow_unverified) { return install_cli_latest_locked(ctx, allow_unverified); };
  return s;
}

Result<CliInstallResult> cli_update_install(const CliUpdateRequest& request, const CliUpdateSeams& seams) {
  // Read once and used for both resolves, so the look before and the look after the update follow
  // the same configured path even if the setting changes meanwhile.
  const std::optional<std::string> manual = load_settings().manualCliPath;
  const AgentCliResolution cli = seams.resolve(manual);
  auto args = build_cli_update_args(request);
  if (!args) return fail(args.error());
  const bool is_explicit = request.explicit_request();

  // Held through the update and any fallback install, so neither meets another install half-way.
  return with_cli_installs([&]() -> Result<CliInstallResult> {
    if (!cli.found) {
      if (is_explicit) return fail("Morvet CLI not found — install or set the path under Runtime");
      return installer_road(seams);
    }
    if (!cli.path) return installer_road(seams);

    const std::string display = fmt::format("{}", fmt::join(*args, " "));
    log::info(kCliUpdateTarget, "cli_update_install: running `{} {}`", *cli.path, display);
    // A placeholder that lets the result be assigned inside the `try`; it is overwritten by the
    // run or left behind by a return.
    Result<std::string> run = fail(std::string());
    try {
      run = seams.run(*cli.path, *args);
    } catch (const std::exception& e) {
      // A thrown exception is treated like a failed run below: reported for an explicit request,
      // otherwise logged and followed by the installer.
      if (is_explicit) return fail(fmt::format("morvet {} join error: {}", display, e.what()));
      log::warn(kCliUpdateTarget, "cli_update_install: join error ({}); falling back to install_cli_latest", e.what());
      return installer_road(seams);
    }
    if (!run) {
      if (is_explicit) return fail(fmt::format("morvet {} failed: {}", display, run.error()));
      log::warn(kCliUpdateTarget, "cli_update_install: morvet update failed ({}); falling back to install_cli_latest",
                run.error());
      return installer_road(seams);
    }

    // The update may have changed the version or the path, so the CLI is resolved again. The run's
    // own output is searched for a version only when this gives none, and the version stays empty
    // if that finds nothing either.
    const AgentCliResolution after = seams.resolve(manual);
    CliInstallResult out;
    out.ok = true;
    if (after.version) {
      out.version = normalize_cli_version_output(*after.version);
    } else {
      out.version = version_from_update_output(*run);
    }
    out.path = after.path ? *after.path : *cli.path;
    out.mirrorUsed = kCliUpdateMirror;
    if (request.channel) {
      out.message = fmt::format("Switched Morvet CLI channel via `morvet update --{}`", *request.channel);
    } else if (request.version) {
      out.message = fmt::format("Installed Morvet CLI {} via `morvet update --version`", *request.version);
    } else {
      out.message = "Updated via `morvet update`";
    }
    return out;
  });
}

}  // namespace morvet
