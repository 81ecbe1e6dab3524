// Installing a plug-in from a typed source and validating a plug-in's manifest through the agent CLI.
#include "extensions/plugin_install.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

#include "agent_env/cli_probe.hpp"
#include "core/json_strict.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

// Turns a typed plug-in source or path into agent CLI runs, and their results into text or JSON.
// For an install, a name is derived from the source, and a good install with a name leads to an
// enable run whose result is kept only as text. For a validation, the value is resolved to a
// target, the CLI checks that target, and the answer builder sorts the result into not run, CLI
// too old, or finished. The jobs reach the CLI through the runner passed in and keep no state
// between calls.
constexpr std::string_view kValidateDashRefused = "plugin path or name must not start with \"-\"";

// Loops, so "tools.git.git" gives "tools". A text of just ".git" ends up empty, which
// plugin_name_or_none then turns into nothing.
std::string strip_git_suffixes(std::string s) {
  while (ends_with(s, ".git")) s.resize(s.size() - 4);
  return s;
}

// Without a separator the whole text is the name; a text that ends in a separator gives an empty
// name.
std::string plugin_name_after_last(std::string_view s, std::string_view chars) {
  const size_t at = s.find_last_of(chars);
  return std::string(at == std::string_view::npos ? s : s.substr(at + 1));
}

std::optional<std::string> plugin_name_or_none(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// "C:/" or "C:\" after the first character, whatever its width.
bool has_drive_letter_prefix(std::string_view s) {
  if (s.empty()) return false;
  // For "C:/x" the first character is 1 byte long, so s[1] must be the colon and s[2] the slash.
  // The size test comes first because both indexes must exist.
  const size_t first = utf8_char_len(s, 0);
  return s.size() > first + 1 && s[first] == ':' && (s[first + 1] == '/' || s[first + 1] == '\\');
}

bool has_validate_phrase(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (auto p : phrases) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// The lines of stderr then stdout, trimmed, without blanks and without a line seen before.
std::vector<std::string> validation_lines(const CliRunOutput& run) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // One seen set serves both streams, so a line printed to both appears once, at its stderr
  // position.
  for (const std::string* stream : {&run.stderr, &run.stdout}) {
    for (std::string_view line : text_lines(*stream)) {
      std::string t(trim_unicode(line));
      if (t.empty() || !seen.insert(t).second) continue;
      out.push_back(std::move(t));
    }
  }
  return out;
}

// The trimmed path the CLI's plug-in list gives for `name`; nothing when the list cannot say.
std::optional<std::string> installed_plugin_path(const std::string& name, const CliCaptured& run) {
  auto listed = run({"plugin", "list", "--json"}, kPluginValidateSecs);
  // A list that failed, printed nothing or does not parse is no error here: the caller falls back
  // to the plug-in name.
  if (!listed || !listed->success || listed->stdout.empty()) return std::nullopt;
  auto doc = parse_json(listed->stdout);
  if (!doc || !doc->is_array()) return std::nullopt;
  for (const Json& e : *doc) {
    if (!e.is_object()) continue;
    auto n = e.find("name");
    // The view points into the parsed document, which outlives the loop. Only the entry's name is
    // trimmed, so the caller has to pass a trimmed one.
    const std::string_view entry_name = n != e.end() && n->is_string() ? trim_unicode(n->get_ref<const std::string&>()) : "";
    if (entry_name != name) continue;
    auto p = e.find("path");
    // An entry without a usable path does not end the search; a later one of the same name may
    // still have one.
    if (p == e.end() || !p->is_string()) continue;
    const std::string_view path = trim_unicode(p->get_ref<const std::string&>());
    if (!path.empty()) return std::string(path);
  }
  return std::nullopt;
}

}  // namespace

// The order of the tests matters, since the later forms would also match parts of the earlier
// ones: fragment, git remote, URL, folder, then the marketplace form. "team/tools@market" reaches
// the last one and gives "tools".
std::optional<std::string> derive_plugin_name(std::string_view source) {
  std::string_view base = source;
  if (const size_t hash = source.find('#'); hash != std::string_view::npos) {
    std::string_view frag = source.substr(hash + 1);
    frag = trim_unicode(frag.substr(0, frag.find('?')));
    // "x#tools?v=1" gives "tools". A fragment with a slash, backslash or colon is no name, so the
    // part before "#" is read instead.
    if (!frag.empty() && frag.find_first_of("/\\:") == std::string_view::npos) return std::string(frag);
    base = trim_unicode(source.substr(0, hash));
  }
  if (base.empty()) return std::nullopt;
  // Has to come before the split at "@" below, which would give "git" as the name.
  if (starts_with(base, "git@")) return plugin_name_or_none(strip_git_suffixes(plugin_name_after_last(base, ":/")));
  if (base.find("://") != std::string_view::npos) {
    std::string_view b = base;
    while (!b.empty() && b.back() == '/') b.remove_suffix(1);
    return plugin_name_or_none(strip_git_suffixes(plugin_name_after_last(b, "/")));
  }
  // Folder names keep a ".git" ending, unlike remotes and URLs. "~/dev/tools/" gives "tools",
  // while "/" is trimmed to nothing and names no plug-in.
  if (base.front() == '/' || base.front() == '~' || has_drive_letter_prefix(base)) {
    std::string_view b = base;
    while (!b.empty() && (b.back() == '/' || b.back() == '\\')) b.remove_suffix(1);
    return plugin_name_or_none(plugin_name_after_last(b, "/\\"));
  }
  std::string_view head = base;
  if (const size_t at = base.find('@'); at != std::string_view::npos) {
    if (at == 0) return std::nullopt;
    head = base.substr(0, at);
  }
  return plugin_name_or_none(plugin_name_after_last(head, "/"));
}

PluginInstallRun install_plugin_job(const std::string& source, const std::optional<std::string>& name,
                                    const CliCaptured& run) {
  PluginInstallRun out{run({"plugin", "install", source, "--trust"}, kPluginInstallSecs), std::nullopt};
  if (!out.install || !out.install->success || !name) return out;
  auto enabled = run({"plugin", "enable", *name}, kPluginEnableSecs);
  if (!enabled) {
    // A failed enable leaves the install result as it is; it shows only in this text.
    out.enable_outcome = "installed but enable failed: " + enabled.error();
  } else if (enabled->success) {
    out.enable_outcome = !enabled->stdout.empty() ? enabled->stdout : "enabled " + *name;
  } else {
    out.enable_outcome = !enabled->stderr.empty()   ? enabled->stderr
                         : !enabled->stdout.empty() ? enabled->stdout
                                                    : "installed but failed to enable " + *name;
  }
  return out;
}

std::string plugin_install_message(const CliRunOutput& install, const std::optional<std::string>& enable_outcome) {
  std::string message = utf8_first_chars(install.stdout, 400);
  if (enable_outcome) {
    if (!message.empty()) message += " \xC2\xB7 ";
    message += utf8_first_chars(*enable_outcome, 200);
  }
  return message;
}

bool looks_like_plugin_path(std::string_view value) {
  // Remotes and URLs contain slashes too, so they are ruled out before the slash test. "./tools"
  // and "team/tools" count as paths, "tools" does not.
  if (starts_with(value, "git@") || value.find("://") != std::string_view::npos) return false;
  return starts_with(value, "~") || value.find_first_of("/\\") != std::string_view::npos;
}

bool cli_lacks_plugin_validate(std::string_view stderr_text, std::string_view stdout_text) {
  // The line break keeps a phrase from forming across the end of one stream and the start of the
  // other.
  const std::string t = ascii_lower(std::string(stderr_text) + "\n" + std::string(stdout_text));
  if (has_validate_phrase(t, {"unrecognized subcommand", "unknown subcommand", "unexpected subcommand", "invalid subcommand"}))
    return true;
  // These phrases are too general to count alone, so the output must also mention "validate".
  return t.find("validate") != std::string::npos &&
         has_validate_phrase(t, {"unexpected argument", "unrecognized", "unknown command", "unknown argument"});
}

PluginValidateRun validate_plugin_job(const std::optional<std::string>& path_or_name, const CliCaptured& run) {
  const std::string value(trim_unicode(path_or_name.value_or("")));
  if (value.empty()) return {std::nullopt, run({"plugin", "validate"}, kPluginValidateSecs)};
  // The target is an argument of the CLI, never one of its options.
  if (value.front() == '-') return {value, fail(std::string(kValidateDashRefused))};
  std::string target = value;
  if (!looks_like_plugin_path(value)) {
    // "tools@market" is looked up as "tools", and that short name is also the target when the list
    // has no path for it. "@market" leaves no name, so the whole value stays the target.
    const std::string name(trim_unicode(std::string_view(value).substr(0, value.find('@'))));
    if (!name.empty()) target = installed_plugin_path(name, run).value_or(name);
  }
  // Checked again because the target may now be a path from the CLI's list, which the first check
  // did not see.
  if (target.front() == '-') return {target, fail(std::string(kValidateDashRefused))};
  return {target, run({"plugin", "validate", target}, kPluginValidateSecs)};
}

SortedJson plugin_validate_answer(const PluginValidateRun& v) {
  SortedJson out = SortedJson::object();
  out["path"] = v.target ? SortedJson(*v.target) : SortedJson(nullptr);
  // Set up front so that the key is there in each outcome; only the two CLI problems below replace
  // the null.
  out["reason"] = nullptr;
  // No finished run: either the CLI run failed or the target was refused. Only an error text with
  // "not found" is reported as a missing CLI.
  if (!v.run) {
    out["ok"] = false;
    out["messages"] = SortedJson::array({v.run.error()});
    if (ascii_lower(v.run.error()).find("not found") != std::string::npos) out["reason"] = "cli_missing";
    return out;
  }
  // Tested before the success flag, so a CLI without the command gets the upgrade advice instead
  // of its own usage error.
  if (cli_lacks_plugin_validate(v.run->stderr, v.run->stdout)) {
    out["ok"] = false;
    out["messages"] = SortedJson::array({fmt::format(
        "This Morvet CLI does not support `plugin validate`; version {} or newer is required. Run `zivo update`, "
        "then fully restart the app.",
        kCliMinVersion)});
    out["reason"] = "cli_too_old";
    return out;
  }
  out["ok"] = v.run->success;
  std::vector<std::string> lines = validation_lines(*v.run);
  if (lines.empty()) lines.push_back(v.run->success ? "Plugin manifest is valid." : "Plugin validation failed.");
  out["messages"] = lines;
  return out;
}

}  // namespace morvet
