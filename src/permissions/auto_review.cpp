// The automatic reviewer: the rules tier, the reviewer prompt and the headless agent-CLI run.
#include "permissions/auto_review.hpp"

#include <array>

#include "agent_env/cli_probe.hpp"
#include "agent_env/cli_run.hpp"
#include "agent_runs/run_child.hpp"
#include "core/logging.hpp"
#include "core/option_args.hpp"
#include "core/process.hpp"
#include "core/text_util.hpp"
#include "permissions/project_permissions.hpp"
#include "stores/redact.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

// The classifier answers with a word; past this its output is no answer.
constexpr size_t kAutoReviewOutputBytes = 1024 * 1024;

// Searched as plain substrings of lower-cased text, so entries must be lower case. Matching is
// broad on purpose of the substring test: "token" also hits "src/tokenizer.cpp", which then leads
// to a question.
constexpr std::array<std::string_view, 20> kSensitiveMarkers = {
    ".env",     ".ssh",   "id_rsa",           "id_ed25519", ".aws/credentials", ".gnupg",       "keychain",
    ".netrc",   ".npmrc", ".pypirc",          "credentials.json", "secrets.",   "token",        "password",
    ".morvet/auth", ".codex/auth", ".cursor/", ".claude.json", "/etc/passwd",  "/etc/shadow"};

// Searched anywhere in the lower-cased command, so entries must be lower case, and one entry
// covers both spellings of a flag: "git branch -d" also catches "git branch -D". A trailing space
// belongs to its pattern.
constexpr std::array<std::string_view, 53> kDangerousPatterns = {
    "rm -rf",          "rm -r",           "rm -fr",          "rmdir",          "sudo",
    "su ",             "chmod -r",        "chmod 777",       "chown -r",       "mkfs",
    "dd if=",          "> /dev/",         "shutdown",        "reboot",         "halt",
    "kill -9",         "killall",         "pkill",           "git push --force", "git push -f",
    "git reset --hard", "git clean -fd",  "git checkout --", "git branch -d",  "git rebase",
    "git filter-branch", "drop table",    "truncate table",  "delete from",    "curl | sh",
    "curl | bash",     "wget | sh",       "| sh",            "| bash",         "eval ",
    "base64 -d",       "launchctl",       "systemctl",       "crontab",        "schtasks",
    "reg add",         "reg delete",      "format ",         "diskutil",       "npm publish",
    "cargo publish",   "docker rm",       "docker rmi",      "docker system prune", "kubectl delete",
    "terraform destroy", ":(){",          "--no-preserve-root"};

// Entries must be lower case with single spaces, because they are compared with a lower-cased
// command whose words were joined by one space. None is longer than three words, the most that
// part_is_read_only joins; a longer one would match only by its literal prefix.
constexpr std::array<std::string_view, 83> kReadOnlyCommands = {
    "ls", "cat", "head", "tail", "wc", "pwd", "echo", "which", "whoami", "date", "env", "printenv", "rg",
    "grep", "fd", "find", "tree", "stat", "file", "du", "df", "less", "more", "true", "type",
    "node --version", "npm --version", "pnpm --version", "python --version", "python3 --version",
    "cargo --version", "rustc --version", "go version", "java -version", "git status", "git diff", "git log",
    "git show", "git branch", "git remote", "git rev-parse", "git blame", "git stash list", "git ls-files",
    "git describe", "git tag", "git worktree list", "cargo check", "cargo clippy", "cargo test",
    "cargo fmt --check", "cargo build", "npm test", "npm run test", "npm run lint", "npm run typecheck",
    "npm run build", "pnpm test", "pnpm lint", "pnpm typecheck", "pnpm build", "pnpm -s test", "yarn test",
    "yarn lint", "yarn build", "npx tsc", "npx eslint", "npx vitest", "npx jest", "pytest", "python -m pytest",
    "ruff check", "ruff format --check", "mypy", "go test", "go vet", "go build", "make test", "make lint",
    "make check", "swift build", "swift test", "xcodebuild -list"};

// Tested before the read-only words, since a tool name can hold both: "search_replace" contains
// "search", but "replace" keeps it from being allowed here.
constexpr std::array<std::string_view, 5> kWritingWords = {"write", "edit", "delete", "replace", "create"};
constexpr std::array<std::string_view, 17> kReadOnlyToolWords = {
    "read", "search", "grep", "glob", "list", "ls", "find", "view", "cat", "fetch_docs", "web_search",
    "codebase_search", "semantic_search", "get_", "inspect", "diagnostics", "lsp"};

// Programs that fetch code, and programs that run code handed to them: together they run what was fetched.
constexpr std::array<std::string_view, 4> kFetchers = {"curl", "wget", "aria2c", "aria2"};
constexpr std::array<std::string_view, 21> kCodeRunners = {
    "sh", "bash", "zsh", "dash", "ksh", "mksh", "fish", "csh", "tcsh", "python", "python2",
    "python3", "perl", "ruby", "node", "deno", "bun", "php", "pwsh", "source", "eval"};

// Splits at runs of Unicode white space and yields no empty words. The words are views into the
// argument, so its text must outlive them.
std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  while (!s.empty()) {
    if (size_t sl = unicode_space_len(s)) {
      s.remove_prefix(sl);
      continue;
    }
    size_t end = 0;
    while (end < s.size() && unicode_space_len(s.substr(end)) == 0) ++end;
    words.push_back(s.substr(0, end));
    s.remove_prefix(end);
  }
  return words;
}

// Compares only what follows the last slash, and compares it whole: "/usr/bin/curl" counts as
// curl, "curlie" doesn't.
bool word_runs(std::string_view word, std::string_view program) {
  size_t slash = word.rfind('/');
  if (slash != std::string_view::npos) word.remove_prefix(slash + 1);
  return word == program;
}

// A read-only word whose arguments start another program is not read-only ("env sh -c ...").
bool starts_other_program(const std::vector<std::string_view>& words) {
  if (words.empty()) return false;
  std::string_view first = words.front();
  for (size_t i = 1; i < words.size(); ++i) {
    std::string_view w = words[i];
    // Assignments and options of env are passed over; the first other word is the program it
    // starts. "env FOO=1" stays read-only, "env FOO=1 make" doesn't.
    if (first == "env" && !w.contains("=") && !starts_with(w, "-")) return true;
    if (first == "find" && (w == "-ok" || w == "-okdir")) return true;
    // The short form is looked for inside grouped flags too, so "-hx" counts like "-x". The caller
    // has lower-cased the command, which makes "-X" match as well. Other short groups containing
    // an x are also refused here.
    if (first == "fd" &&
        (starts_with(w, "--exec") || (starts_with(w, "-") && !starts_with(w, "--") && w.contains("x"))))
      return true;
    // The --pre option of rg names a program that it runs on the files it searches.
    if (first == "rg" && (w == "--pre" || starts_with(w, "--pre="))) return true;
  }
  return false;
}

// Expects one lower-cased piece of a command line, already cut at the separators. False only means
// that the rules can't vouch for the piece, not that it is harmful.
bool part_is_read_only(std::string_view part) {
  // A plain substring test, so "-exec" covers "-execdir" too. It may also refuse a harmless
  // argument containing that text, which merely passes the decision on.
  if (part.contains("-delete") || part.contains("-exec")) return false;
  auto words = split_words(part);
  if (starts_other_program(words)) return false;
  std::string joined;
  std::vector<std::string> heads;
  // Collects the first one, two and three words joined by single spaces. "git   log -5" gives
  // "git", "git log" and "git log -5", and the second equals an entry despite the wide gap.
  for (size_t i = 0; i < words.size() && i < 3; ++i) {
    if (i) joined += ' ';
    joined += words[i];
    heads.push_back(joined);
  }
  for (auto entry : kReadOnlyCommands) {
    for (const auto& h : heads)
      if (h == entry) return true;
    // The space after the entry is required, so that "ls" accepts "ls -la" but not "lsof".
    if (part.size() > entry.size() && starts_with(part, entry) && part[entry.size()] == ' ') return true;
  }
  return false;
}

// The two flags gather over the whole line, regardless of order or distance. In "wget x.py; python
// x.py" the first piece sets fetch and the second sets run, so the result is true although no pipe
// joins them.
bool downloads_and_runs(std::string_view c) {
  bool fetch = false, run = false;
  std::string_view rest = c;
  while (!rest.empty()) {
    // Parentheses are cut points as well, so the fetcher in "bash -c $(curl x)" stands as a word
    // of its own instead of being stuck to "$(".
    size_t end = rest.find_first_of("&;|()");
    for (auto w : split_words(rest.substr(0, end))) {
      for (auto f : kFetchers) fetch = fetch || word_runs(w, f);
      for (auto r : kCodeRunners) run = run || word_runs(w, r);
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return fetch && run;
}

AutoReviewVerdict rules(bool ask, std::string reason) { return {std::move(reason), ask, AutoReviewTier::Rules}; }

}  // namespace

std::string auto_review_tier_display(AutoReviewTier tier) {
  switch (tier) {
    case AutoReviewTier::Rules: return "Rules";
    case AutoReviewTier::Model: return "Model";
    case AutoReviewTier::Fallback: return "Fallback";
  }
  // Reached only by a value outside the enum; it reads as the tier that is used when no answer was
  // obtained.
  return "Fallback";
}

// Derived from the display text, so changing a display name also changes the value written to
// JSON.
std::string auto_review_tier_json(AutoReviewTier tier) { return ascii_lower(auto_review_tier_display(tier)); }

Json auto_review_verdict_json(const AutoReviewVerdict& verdict) {
  Json j = Json::object();
  j["decision"] = verdict.ask ? "ask" : "allow";
  j["tier"] = auto_review_tier_json(verdict.tier);
  j["reason"] = verdict.reason;
  return j;
}

bool touches_sensitive_path(std::string_view text) {
  std::string t = ascii_lower(trim_unicode(text));
  for (auto m : kSensitiveMarkers)
    if (t.contains(m)) return true;
  return false;
}

// Decides without starting a process where fixed rules suffice; no value means they don't, and the
// caller goes on to the model. The checks that ask come before those that allow, and this order
// matters: "cat .env" begins with a read-only command, but the sensitive marker is found first.
std::optional<AutoReviewVerdict> auto_review_rules_tier(std::string_view tool_name, std::string_view command,
                                                        std::string_view target_path, bool outside) {
  if (outside) return rules(true, "target is outside the project");
  if (touches_sensitive_path(command) || touches_sensitive_path(target_path))
    return rules(true, "touches credentials or another tool's home");
  std::string_view trimmed = trim_unicode(command);
  if (!trimmed.empty()) {
    std::string c = ascii_lower(trimmed);
    for (auto p : kDangerousPatterns)
      if (c.contains(p)) return rules(true, "destructive or privileged command");
    // Fetching code and handing it to an interpreter runs it, however the pipe is spelt.
    if (downloads_and_runs(c)) return rules(true, "destructive or privileged command");
    // A redirection can write a file even when the command itself only reads, as in "echo x >
    // a.txt". It isn't refused outright, just left to the model; "2>&1" takes the same way.
    if (c.contains(">")) return std::nullopt;
    std::string_view rest = c;
    while (true) {
      size_t end = rest.find_first_of("&;|");
      // Each piece that isn't blank must be read-only. "git status && cargo test" is cut into "git
      // status", an empty piece between the two ampersands, and "cargo test"; the empty one is
      // skipped and both others match, so the line is allowed.
      std::string_view part = trim_unicode(rest.substr(0, end));
      if (!part.empty() && !part_is_read_only(part)) return std::nullopt;
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    return rules(false, "read-only command");
  }
  // The tool's name counts only when there is no command text; with a command, one of the returns
  // above has already decided.
  std::string t = ascii_lower(trim_unicode(tool_name));
  for (auto w : kWritingWords)
    if (t.contains(w)) return std::nullopt;
  for (auto w : kReadOnlyToolWords)
    if (t.contains(w)) return rules(false, "read-only tool");
  // A name that fits neither list isn't guessed at but left to the model.
  return std::nullopt;
}

namespace {

// Counts characters of UTF-8 text, not bytes, so a cut never falls inside a valid character.
std::string first_chars(std::string_view s, size_t limit) {
  size_t i = 0, chars = 0;
  while (i < s.size() && chars < limit) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xC3, which starts "é", masked with 0xE0 is 0xC0, hence two
    // bytes. A byte that can't start a character counts as one, so the loop always moves forward.
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    i += n;
    ++chars;
  }
  // A character cut short at the end of the input can push i past the size, hence the min.
  return std::string(s.substr(0, std::min(i, s.size())));
}

}  // namespace

// Blank commands and paths, a missing project root and empty instruction lists leave out their
// lines. The words asked for here must stay among those that auto_review_verdict_from_output
// accepts, or answers would be read as no answer.
std::string build_auto_review_prompt(std::string_view tool_name, std::string_view command,
                                     std::string_view target_path, const std::optional<std::string>& project_root,
                                     const AutoRunInstructions& instructions) {
  std::string p =
      "You are the approval reviewer for a coding agent running inside the user's project. Decide whether this "
      "single tool call may run WITHOUT asking the user. Reply with exactly one word: ALLOW or ASK. Prefer ASK "
      "when unsure, when the action is destructive, leaves the project, touches credentials, publishes, or spends "
      "money.\n\n";
  if (project_root) p += fmt::format("Project root: {}\n", *project_root);
  p += fmt::format("Tool: {}\n", tool_name);
  if (!trim_unicode(command).empty()) p += fmt::format("Shell command: {}\n", first_chars(command, 600));
  if (!trim_unicode(target_path).empty()) p += fmt::format("Target path: {}\n", target_path);
  if (!instructions.allow_instructions.empty()) {
    p += "\nThe user says these are fine to run automatically:\n";
    // Only the first 20 instructions of a list reach the prompt, which bounds the number of lines
    // it adds.
    for (size_t i = 0; i < instructions.allow_instructions.size() && i < 20; ++i)
      p += fmt::format("- {}\n", instructions.allow_instructions[i]);
  }
  if (!instructions.block_instructions.empty()) {
    p += "\nThe user says ALWAYS ask for these:\n";
    for (size_t i = 0; i < instructions.block_instructions.size() && i < 20; ++i)
      p += fmt::format("- {}\n", instructions.block_instructions[i]);
  }
  p += "\nAnswer: ALLOW or ASK";
  return p;
}

std::vector<std::string> auto_review_cli_args(const std::string& prompt) {
  // The two literals join into one comma-separated argument, so the comma ending the first must
  // stay: without it "Agent" and "spawn_subagent" would merge into one name.
  return side_job_cli_args(prompt,
                           "run_terminal_cmd,run_terminal_command,web_search,web_fetch,search_replace,write,Agent,"
                           "spawn_subagent,bash,bash_tool,read_file,read,list_dir,grep,glob");
}

AutoReviewVerdict auto_review_verdict_from_output(std::string_view out) {
  const AutoReviewVerdict no_answer{"classifier gave no ALLOW/ASK answer", true, AutoReviewTier::Fallback};
  std::vector<std::string_view> lines;
  size_t start = 0;
  // The bound includes out.size(), so output ending in a newline adds one last empty line and then
  // leaves through the break. Such lines hold no letter and are skipped below.
  while (start <= out.size()) {
    size_t nl = out.find('\n', start);
    std::string_view line = out.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = trim_unicode(*it);
    auto first = std::find_if(line.begin(), line.end(), letter);
    if (first == line.end()) continue;
    auto last = std::find_if_not(first, line.end(), letter);
    std::string word;
    for (auto c = first; c != last; ++c) word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(*c))));
    if (word == "YES" || word == "ALLOW" || word == "ALLOWED")
      return {"reviewer judged this safe for the project", false, AutoReviewTier::Model};
    if (word == "NO" || word == "ASK" || word == "HOLD" || word == "DENY" || word == "REVIEW")
      return {"reviewer wants you to look", true, AutoReviewTier::Model};
    // The search stops at the last line with letters even if its word is unknown. An ALLOW further
    // up may be part of the reasoning and must not count as the answer.
    return no_answer;
  }
  return no_answer;
}

// Every path that gets no usable answer, be it a missing CLI, a failed run, a timeout or clipped
// output, returns a Fallback verdict that asks, so a failure here never allows a call.
AutoReviewVerdict run_auto_review_classifier(std::string_view tool_name, std::string_view command,
                                             std::string_view target_path,
                                             const std::optional<std::string>& project_root, bool outside,
                                             const AutoReviewRunOptions& options) {
  // A verdict from the rules ends the review here, before instructions are loaded or a process is
  // started.
  if (auto v = auto_review_rules_tier(tool_name, command, target_path, outside)) return *v;
  const AutoRunInstructions instructions = load_auto_run_instructions(project_root);
  const std::string prompt = build_auto_review_prompt(tool_name, command, target_path, project_root, instructions);
  auto fallback = [](std::string reason) { return AutoReviewVerdict{std::move(reason), true, AutoReviewTier::Fallback}; };

  std::optional<fs::path> cli = options.cli_path;
  // A path given in the options wins; the settings are read and the CLI is looked up only without
  // one.
  if (!cli) {
    AgentCliResolution found = resolve_agent_cli(load_settings().manualCliPath);
    if (found.path) cli = fs::path(*found.path);
  }
  if (!cli) return fallback("Morvet CLI not found");
  auto run = run_child_output(side_job_command(cli->string(), auto_review_cli_args(prompt)), options.limit,
                              kAutoReviewOutputBytes);
  if (!run) return fallback(run.error());
  // Checked before the output is looked at: a run that printed ALLOW and then hung still leads to
  // a question.
  if (run->timed_out) return fallback(fmt::format("classifier timed out after {}s", options.limit.count()));
  // A clipped output has lost its last line, where the answer is: no earlier line may stand for it.
  if (run->stdout_clipped) return fallback(fmt::format("classifier wrote more than {} bytes", kAutoReviewOutputBytes));
  // The child may print bytes that aren't valid UTF-8, so they are converted before parsing. The
  // converted text lives until the call returns, and the verdict keeps no view into it.
  return auto_review_verdict_from_output(utf8_lossy(run->stdout_bytes));
}

}  // namespace morvet
