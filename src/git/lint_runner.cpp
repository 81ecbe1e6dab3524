// The lint review: which linters apply to a project, their runs under a time limit, and the report.
#include <fmt/format.h>

#include <algorithm>

#include "agent_env/child_env.hpp"
#include "core/file_io.hpp"
#include "core/json_strict.hpp"
#include "core/process.hpp"
#include "core/text_util.hpp"
#include "git/lint.hpp"
#include "git/lint_runner.hpp"
#include "git/runner.hpp"
#include "git/tool_lookup.hpp"
#include "stores/path_scope.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// Works out which of five linters apply to a set of project-relative files, runs them one after
// another and gathers one sorted report. A static table describes each linter; run_project_linters
// turns it into plans, and each tool it drops gets a skip with a reason. run_lint_plan then starts
// each plan's program and adds either a ran entry with findings or one more skip.
// lint_changed_files is the entry point for raw paths: it checks the folder, resolves and filters
// the paths, and looks up trust. The summary is computed last, because it reads the finished
// lists.
struct LintToolRule {
  std::vector<const char*> extensions;
  std::vector<const char*> configs;
  const char* program;
  bool project_binary;  // node_modules/.bin first
  std::vector<const char*> args;
  bool file_args;
  const char* hint;
};

// Lower case and without the dot, because lint_extension returns extensions in that form and the
// comparison is exact. The eslint and biome rows share the list.
const std::vector<const char*> kScriptExtensions = {"js", "jsx", "mjs", "cjs", "ts", "tsx", "mts", "cts", "vue", "svelte"};

// The table is built on the first call and lives until exit, so callers may keep the returned
// reference.
const LintToolRule& lint_rule(LintTool t) {
  static const LintToolRule rules[] = {
      {kScriptExtensions,
       {"eslint.config.js", "eslint.config.mjs", "eslint.config.cjs", "eslint.config.ts", ".eslintrc", ".eslintrc.js",
        ".eslintrc.cjs", ".eslintrc.json", ".eslintrc.yml", ".eslintrc.yaml"},
       "eslint", true, {"--format", "json", "--no-error-on-unmatched-pattern"}, true, "npm i -D eslint"},
      {kScriptExtensions, {"biome.json", "biome.jsonc"}, "biome", true, {"lint", "--reporter=json"}, true,
       "npm i -D @biomejs/biome"},
      {{"py", "pyi"}, {"ruff.toml", ".ruff.toml"}, "ruff", false, {"check", "--output-format", "json", "--exit-zero"},
       true, "pip install ruff"},
      {{"swift"}, {".swiftlint.yml", ".swiftlint.yaml"}, "swiftlint", false, {"lint", "--quiet", "--reporter", "json"},
       true, "brew install swiftlint"},
      {{"rs"}, {"Cargo.toml"}, "cargo", false,
       {"clippy", "--quiet", "--message-format=json", "--", "-W", "clippy::all"}, false, "rustup component add clippy"},
  };
  // The enum value is the index, so the rows must stay in the order of LintTool: Ruff is 2 and
  // picks the third row. A new tool needs its row at the matching place.
  return rules[static_cast<int>(t)];
}

// Follows symbolic links, so a link whose target is gone counts as absent. The error-code overload
// keeps a failed lookup from throwing.
bool lint_entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

// Looks only at the last path component, so a dot in a folder name has no effect:
// "src/v1.2/App.TSX" gives "tsx" and "src/v1.2/Makefile" gives an empty string.
std::string lint_extension(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return {};
  const size_t dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension, so ".swift" does not count as a Swift
  // file.
  if (dot == std::string_view::npos || dot == 0) return {};
  return ascii_lower(name.substr(dot + 1));
}

// Ruff needs its own check because pyproject.toml exists in many projects that do not use it; the
// file counts only when it has a ruff table. The search text has no closing bracket, so
// "[tool.ruff.lint]" matches as well.
bool ruff_configured(const fs::path& root) {
  for (const char* c : {"ruff.toml", ".ruff.toml"}) {
    if (lint_entry_exists(root / c)) return true;
  }
  auto text = read_whole_file(root / "pyproject.toml", kSettingsFileCap);
  return text && is_valid_utf8(*text) && text->find("[tool.ruff") != std::string::npos;
}

// A linter that passed every check, with the program to start and the subset of files whose
// extension it handles.
struct LintPlan {
  LintTool tool;
  fs::path program;
  std::vector<std::string> files;
};

// Why a linter is not started in a project that is not trusted: eslint loads its configuration and
// plugins as code, cargo runs build scripts, and node_modules/.bin holds the project's own programs.
std::string untrusted_reason(LintTool tool) {
  // The last message is reached for biome only: ruff and swiftlint never take a project binary, so
  // they cannot be refused for having one.
  if (tool == LintTool::Eslint) return "not run: eslint runs the project's configuration and plugins, and the project is not trusted";
  if (tool == LintTool::Clippy) return "not run: cargo runs the project's build scripts, and the project is not trusted";
  return fmt::format("not run: {} would come from the project's node_modules, and the project is not trusted",
                     lint_tool_name(tool));
}

// Leaves exactly one trace per plan: an entry in report.ran, or an entry in run_skips.
void run_lint_plan(const LintPlan& plan, const fs::path& root, const std::vector<std::string>& files,
                   const LintOptions& options, LintReport& report, std::vector<LintSkip>& run_skips) {
  const LintToolRule& rule = lint_rule(plan.tool);
  Command cmd(plan.program.string());
  for (const char* a : rule.args) cmd.args.emplace_back(a);
  if (rule.file_args) {
    // A file named "-x.js" is passed as "./-x.js", since the linter would otherwise read the name
    // as an option.
    for (const auto& f : plan.files) cmd.args.push_back(f.starts_with('-') ? "./" + f : f);
  }
  cmd.cwd = root;
  cmd.stdin_mode = Stdio::Null;
  cmd.stdout_mode = Stdio::Pipe;
  cmd.stderr_mode = Stdio::Pipe;
  cmd.new_process_group = true;  // the kill at the limit reaches what the linter started (node, rustc)
  ensure_child_home_env(cmd);
  auto child = spawn(cmd);
  if (!child) {
    run_skips.push_back({plan.tool, "failed", child.error(), 0});
    return;
  }
  // A report past the run cap is not read as findings; the rest of it is read and dropped.
  auto out = child->collect(options.limit, {}, kCliRunOutputBytes);
  if (!out) {
    run_skips.push_back({plan.tool, "failed", out.error(), 0});
    return;
  }
  if (out->timed_out) {
    // Rounds up to whole seconds, so a limit of 1500 ms is reported as 2 and one below a second
    // never shows as 0.
    const auto secs = static_cast<uint64_t>((options.limit.count() + 999) / 1000);
    run_skips.push_back({plan.tool, "timed_out", "", secs});
    return;
  }
  // Linters such as eslint exit non-zero merely for finding errors, so the exit status is not
  // consulted and the output text decides.
  const std::string text = utf8_lossy(out->stdout_bytes);
  std::vector<Finding> found;
  if (plan.tool == LintTool::Clippy) {
    // Cargo checks the package as a whole and takes no file list here, so findings outside the
    // requested files are dropped. The match is an exact string comparison, which relies on both
    // sides being project-relative with '/'.
    for (auto& f : parse_clippy_output(text, root)) {
      if (std::find(files.begin(), files.end(), f.path) != files.end()) found.push_back(std::move(f));
    }
  } else if (auto parsed = parse_json(text)) {
    switch (plan.tool) {
      case LintTool::Eslint: found = parse_eslint_output(*parsed, root); break;
      case LintTool::Biome: found = parse_biome_output(*parsed, root); break;
      case LintTool::Ruff: found = parse_ruff_output(*parsed, root); break;
      case LintTool::Swiftlint: found = parse_swiftlint_output(*parsed, root); break;
      case LintTool::Clippy: break;
    }
  }
  const std::string_view t = trim_unicode(text);
  // Text that is neither an array nor an object and gave no findings is the tool's own complaint,
  // so its first 200 characters become the failure message.
  if (!t.starts_with('[') && found.empty() && !t.starts_with('{') && !t.empty()) {
    run_skips.push_back({plan.tool, "failed", utf8_first_chars(text, 200), 0});
    return;
  }
  report.ran.push_back(plan.tool);
  for (auto& f : found) report.findings.push_back(std::move(f));
}

// Any linter that ran outranks all skips. With 5 findings of which 2 are errors, the text ends in
// "2 error(s) · 3 warning(s)".
std::string lint_summary(const LintReport& r) {
  if (!r.ran.empty()) {
    std::string names;
    for (LintTool t : r.ran) names += (names.empty() ? "" : " + ") + std::string(lint_tool_name(t));
    if (r.findings.empty()) return names + " · clean";
    size_t errors = 0;
    for (const auto& f : r.findings) errors += f.severity == LintSeverity::Error ? 1 : 0;
    return fmt::format("{} · {} error(s) · {} warning(s)", names, errors, r.findings.size() - errors);
  }
  // The kind is the outer loop, so a missing binary is named before a timeout wherever the two
  // stand in the list.
  for (const char* kind : {"binary_missing", "timed_out"}) {
    for (const auto& s : r.skips) {
      if (s.kind == kind) {
        return fmt::format("{} {}", lint_tool_name(s.tool), s.kind == "binary_missing" ? "not installed" : "timed out");
      }
    }
  }
  return "No linter configured for these files";
}

}  // namespace

Json lint_report_to_json(const LintReport& r) {
  Json findings = Json::array();
  for (const auto& f : r.findings) findings.push_back(finding_to_json(f));
  Json ran = Json::array();
  for (LintTool t : r.ran) ran.push_back(lint_tool_name(t));
  Json skips = Json::array();
  for (const auto& s : r.skips) {
    // Only the member that belongs to the kind is added; no_matching_files and not_configured
    // carry the reason alone.
    Json reason = {{"reason", s.kind}};
    if (s.kind == "binary_missing") reason["hint"] = s.detail;
    if (s.kind == "timed_out") reason["seconds"] = s.seconds;
    if (s.kind == "failed") reason["message"] = s.detail;
    skips.push_back(Json{{"tool", lint_tool_name(s.tool)}, {"reason", std::move(reason)}});
  }
  return Json{{"findings", std::move(findings)},
              {"ran", std::move(ran)},
              {"skips", std::move(skips)},
              {"durationMs", r.duration_ms},
              {"summary", r.summary}};
}

LintReport run_project_linters(const fs::path& root, const std::vector<std::string>& files,
                               const LintOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  LintReport report;
  // Read once up front, because a biome configuration also decides whether eslint is considered.
  const bool biome_config = lint_entry_exists(root / "biome.json") || lint_entry_exists(root / "biome.jsonc");
  std::vector<LintPlan> plans;
  for (LintTool tool : kLintTools) {
    const LintToolRule& rule = lint_rule(tool);
    LintPlan plan{tool, {}, {}};
    for (const auto& f : files) {
      const std::string ext = lint_extension(f);
      if (std::any_of(rule.extensions.begin(), rule.extensions.end(), [&](const char* e) { return ext == e; }))
        plan.files.push_back(f);
    }
    if (plan.files.empty()) {
      report.skips.push_back({tool, "no_matching_files", "", 0});
      continue;
    }
    bool configured = false;
    // With a biome configuration present, eslint stays unconfigured even if it has its own, so the
    // same scripts are not linted by both.
    if (tool == LintTool::Ruff) {
      configured = ruff_configured(root);
    } else if (!(tool == LintTool::Eslint && biome_config)) {
      configured = std::any_of(rule.configs.begin(), rule.configs.end(),
                               [&](const char* c) { return lint_entry_exists(root / c); });
    }
    if (!configured) {
      report.skips.push_back({tool, "not_configured", "", 0});
      continue;
    }
    // Looked up even without trust, so that the choice below can tell a tool that is refused from
    // one that is not installed.
    fs::path project_binary;
    if (rule.project_binary) {
      const fs::path local = root / "node_modules/.bin" / rule.program;
      std::error_code ec;
      if (fs::is_regular_file(fs::status(local, ec))) project_binary = local;
    }
    // Stands before the program lookup because a system-wide eslint or cargo would still run the
    // project's code.
    if (!options.trusted && (tool == LintTool::Eslint || tool == LintTool::Clippy)) {
      report.skips.push_back({tool, "failed", untrusted_reason(tool), 0});
      continue;
    }
    // A trusted project's own copy wins over the installed one. Without trust only the installed
    // one is used, and a project copy merely changes the reason given.
    if (options.trusted && !project_binary.empty()) {
      plan.program = project_binary;
    } else if (auto found = locate_tool(rule.program)) {
      plan.program = *found;
    } else if (!project_binary.empty()) {
      report.skips.push_back({tool, "failed", untrusted_reason(tool), 0});
      continue;
    } else {
      report.skips.push_back({tool, "binary_missing", rule.hint, 0});
      continue;
    }
    plans.push_back(std::move(plan));
  }
  // Kept apart until all plans have run, so the skips found while planning come first in the
  // report.
  std::vector<LintSkip> run_skips;
  for (const auto& plan : plans) run_lint_plan(plan, root, files, options, report, run_skips);
  for (auto& s : run_skips) report.skips.push_back(std::move(s));
  // Being stable, the sort leaves findings at the same place in the order the linters ran.
  std::stable_sort(report.findings.begin(), report.findings.end(), [](const Finding& a, const Finding& b) {
    if (a.path != b.path) return a.path < b.path;
    if (a.line != b.line) return a.line < b.line;
    return a.column < b.column;  // an absent column sorts first
  });
  const auto elapsed = std::chrono::steady_clock::now() - start;
  report.duration_ms = static_cast<uint64_t>(
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  report.summary = lint_summary(report);
  return report;
}

Result<LintReport> lint_changed_files(std::string_view project_path, const std::vector<std::string>& changed,
                                      std::optional<std::chrono::milliseconds> limit) {
  const std::string trimmed(trim_unicode(project_path));
  std::error_code ec;
  if (!fs::is_directory(fs::status(fs::path(trimmed), ec)) || ec) {
    return fail(fmt::format("project path is not a directory: {}", trimmed));
  }
  const fs::path root(trimmed);
  std::vector<std::string> kept;
  // Links are resolved on both sides, so the containment test compares real locations. If the root
  // cannot be resolved, no file is kept.
  const fs::path canon_root = fs::canonical(root, ec);
  if (!ec) {
    for (const auto& c : changed) {
      const fs::path candidate = !c.empty() && c.front() == '/' ? fs::path(c) : root / c;
      const fs::path canon = fs::canonical(candidate, ec);
      // A deleted file cannot be resolved and is dropped here, as is a link that leads out of the
      // project.
      if (ec || !path_under_root(canon, canon_root)) continue;
      std::string rel = utf8_lossy(canon.lexically_relative(canon_root).string());
      std::replace(rel.begin(), rel.end(), '\\', '/');
      // Duplicates are tested after resolving, so "a.ts" and "./a.ts" are kept once. A path naming
      // the root itself comes out as "." and is dropped.
      if (rel.empty() || rel == "." || std::find(kept.begin(), kept.end(), rel) != kept.end()) continue;
      kept.push_back(std::move(rel));
    }
  }
  LintOptions options;
  if (limit) options.limit = *limit;
  options.trusted = git_folder_is_trusted(trimmed);
  return run_project_linters(root, kept, options);
}

}  // namespace morvet
