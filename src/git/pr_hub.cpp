// The pull-request hub: preflight, the timed gh runner, the record readers and the four hub answers.
#include "git/pr_hub.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "agent_env/child_env.hpp"
#include "core/json_members.hpp"
#include "core/json_strict.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// Answers four questions about a project's pull requests by running the gh tool and reshaping its
// JSON into records with fixed member names. Each git_pr_ call gets a normalised folder from
// gh_preflight, passes it to run_gh and hands the output to extract_json_value and the record
// readers. The readers try several spellings of a member and take the first usable one. Check
// states from different sources are reduced to a few bucket words, which are then counted.
// Failures come back as an answer with available false and a reason. Nothing is kept between
// calls, so each one repeats the preflight.
constexpr const char* kPrListFields =
    "number,title,author,url,mergeable,state,headRefName,baseRefName,isDraft,statusCheckRollup,createdAt,updatedAt";

// The preflight and the real run both start here, so a gh found by the first is searched for with
// the same PATH by the second.
Command hub_child(const char* program) {
  Command cmd(program);
  ensure_child_home_env(cmd);
  if (auto path = augment_child_path()) cmd.set_env("PATH", *path);
  return cmd;
}

// A preflight check run: true only when it exits 0 in time (a hung one is killed and reaped).
bool hub_check_run(Command cmd, const GhLimits& limits, std::string* out = nullptr) {
  cmd.stdin_mode = Stdio::Null;
  cmd.new_process_group = true;
  auto r = run_process(cmd, limits.wait);
  if (!r || r->timed_out || !r->status.success()) return false;
  // Written only on success. Trimming removes the newline git prints, without which the comparison
  // with "true" in gh_preflight would fail.
  if (out) *out = std::string(trim_unicode(utf8_lossy(r->stdout_bytes)));
  return true;
}

// The first member of `names` that is a string with non-blank trimmed text.
std::optional<std::string> hub_text(const Json& obj, std::initializer_list<const char*> names) {
  if (!obj.is_object()) return std::nullopt;
  for (const char* n : names) {
    auto it = obj.find(n);
    // A member of the wrong type or with blank text does not end the search: {"title": " ",
    // "Title": "Fix"} gives "Fix". The order of the names is therefore their priority.
    if (it == obj.end() || !it->is_string()) continue;
    std::string t(trim_unicode(it->get_ref<const std::string&>()));
    if (!t.empty()) return t;
  }
  return std::nullopt;
}

std::string clip_chars(std::string_view text, size_t n) { return utf8_first_chars(text, n); }

// Gives ids one text form, so the number 42 and the string "42" are equal. A null pointer, a blank
// string or another type gives nothing, and the caller tries its next member.
std::optional<std::string> json_id_text(const Json* v) {
  if (v == nullptr) return std::nullopt;
  // Unsigned is tested first because is_number_integer is also true for unsigned values, and one
  // above INT64_MAX would not survive the signed read.
  if (v->is_number_unsigned()) return std::to_string(v->get<uint64_t>());
  if (v->is_number_integer()) return std::to_string(v->get<int64_t>());
  if (v->is_string()) {
    std::string t(trim_unicode(v->get_ref<const std::string&>()));
    if (!t.empty()) return t;
  }
  return std::nullopt;
}

// Shared reader for comments and reviews; the flag selects the time members, the state and the
// kind. Nothing is returned for an entry with too little to show.
std::optional<Json> parse_pr_item(const Json& v, bool review) {
  if (!v.is_object()) return std::nullopt;
  const std::string body = hub_text(v, {"body", "Body", "bodyText"}).value_or("");
  std::optional<std::string> state;
  if (review) state = hub_text(v, {"state", "State"});
  const Json* author_member = json_member(v, "author");
  const PrAuthor author = json_author(author_member ? author_member : json_member(v, "user"));
  if (!review && body.empty() && author.display.empty()) return std::nullopt;
  // A review may consist of its state alone, as an approval without text does, so the state is
  // enough to keep it.
  if (review && !state && body.empty() && author.display.empty()) return std::nullopt;
  // A pending review has not been submitted yet; without text there is nothing to show for it.
  if (review && body.empty() && state && ascii_lower(*state) == "pending") return std::nullopt;
  const auto created = review ? hub_text(v, {"submittedAt", "submitted_at", "createdAt", "created_at", "publishedAt"})
                              : hub_text(v, {"createdAt", "created_at", "publishedAt"});
  // An id must exist in every record, because git_pr_comments reads it unconditionally and removes
  // duplicates by it. The last resort joins kind, author and time, so a comment by "bot" without a
  // time gets "comment:bot:".
  auto id = json_id_text(json_member(v, "id"));
  if (!id) id = json_id_text(json_member(v, "databaseId"));
  if (!id) id = json_id_text(json_member(v, "node_id"));
  if (!id) id = fmt::format("{}:{}:{}", review ? "review" : "comment", author.display, created.value_or(""));
  // Clipped before the excerpt is made, so a huge body costs no more than 20000 characters of
  // scanning.
  const std::string clipped = clip_chars(body, 20000);
  std::string excerpt = make_excerpt(clipped);
  // A review without text shows its state instead, for example "APPROVED", so the excerpt is not
  // blank.
  if (review && state && excerpt.empty()) excerpt = *state;
  Json j = {{"id", *id}, {"author", author.display}};
  if (author.login) j["authorLogin"] = *author.login;
  j["body"] = clipped;
  j["excerpt"] = excerpt;
  if (auto url = hub_text(v, {"url", "URL", "htmlUrl", "html_url", "permalink"})) j["url"] = *url;
  if (created) j["createdAt"] = *created;
  j["kind"] = review ? "review" : "comment";
  if (state) j["state"] = *state;
  return j;
}

// Expects trimmed text; leading white space would make it answer false.
bool is_json_start(std::string_view t) { return t.starts_with('[') || t.starts_with('{'); }

}  // namespace

// Checks from cheap to costly and stops at the first failure. The flag in the failure is
// git_found: it stays false until git has answered, and is true when only the repository or gh is
// the trouble. On success the normalised folder is returned, and callers use it instead of their
// own argument.
std::expected<std::string, PreflightFailure> gh_preflight(std::string_view project_path, const GhLimits& limits) {
  std::string p(trim_unicode(project_path));
  if (p.empty()) return std::unexpected(PreflightFailure{"empty path", false});
  // Gives one spelling of the folder: "C:\work\app\" becomes "C:/work/app". The loop that follows
  // stops at one character, so the root "/" survives.
  std::replace(p.begin(), p.end(), '\\', '/');
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::error_code ec;
  if (!fs::is_directory(fs::status(fs::path(p), ec)) || ec) {
    return std::unexpected(PreflightFailure{"project not a directory", false});
  }
  Command version = hub_child("git");
  version.args = {"--version"};
  // Only the exit status matters here, so the version text is discarded.
  version.stdout_mode = Stdio::Null;
  version.stderr_mode = Stdio::Null;
  if (!hub_check_run(version, limits)) return std::unexpected(PreflightFailure{"git not available", false});
  Command inside = hub_child("git");
  inside.args = {"-C", p, "rev-parse", "--is-inside-work-tree"};
  std::string answer;
  // The exit status alone is not enough: inside a .git folder git succeeds and prints "false".
  if (!hub_check_run(inside, limits, &answer) || answer != "true") {
    return std::unexpected(PreflightFailure{"not a git repository", true});
  }
  Command gh = hub_child("gh");
  gh.args = {"--version"};
  gh.stdout_mode = Stdio::Null;
  gh.stderr_mode = Stdio::Null;
  if (!hub_check_run(gh, limits)) return std::unexpected(PreflightFailure{"gh not available", true});
  return p;
}

// Prompts are switched off because the child has no input to answer them with and would otherwise
// sit until the time limit. These settings replace existing values, while the ssh command is set
// only when there is none.
void apply_git_child_env(Command& cmd) {
  if (auto path = augment_child_path()) cmd.set_env("PATH", *path);
  cmd.set_env("GH_PROMPT_DISABLED", "1");
  cmd.set_env("GIT_TERMINAL_PROMPT", "0");
  // The user's own ssh set-up wins; the system ssh only fills a gap (a GUI launch may lack a PATH to one).
  std::error_code ec;
  if (!cmd.env_value("GIT_SSH_COMMAND") && fs::is_regular_file(fs::status("/usr/bin/ssh", ec))) {
    cmd.set_env("GIT_SSH_COMMAND", "/usr/bin/ssh");
  }
}

// An error means the tool could not be started, could not be read or ran out of time. A non-zero
// exit is still a successful result, so callers must look at the status themselves.
Result<ProcessOutput> run_vcs_tool(const std::string& program, const std::string& folder,
                                   const std::vector<std::string>& args, const GhLimits& limits) {
  Command cmd = hub_child(program.c_str());
  cmd.cwd = fs::path(folder);
  cmd.args = args;
  apply_git_child_env(cmd);
  cmd.stdin_mode = Stdio::Null;  // nothing for the tool to wait on from the workbench's own input
  cmd.new_process_group = true;  // the kill at the limit reaches the git that gh started
  auto child = spawn(cmd);
  if (!child) return fail(fmt::format("failed to spawn {}: {}", program, child.error()));
  auto out = child->collect(limits.wait, {}, kCliRunOutputBytes);
  if (!out) return fail(fmt::format("{} output failed: {}", program, out.error()));
  // The wait is what ends the run, while the seconds only fill this message, so the two limits
  // have to be set to the same length.
  if (out->timed_out) return fail(fmt::format("{} timed out after {}s", program, limits.seconds));
  return std::move(*out);
}

Result<ProcessOutput> run_gh(const std::string& folder, const std::vector<std::string>& args, const GhLimits& limits) {
  return run_vcs_tool("gh", folder, args, limits);
}

std::string clip_reason(std::string_view text) { return clip_chars(trim_unicode(text), 240); }

// Takes the first of stderr, stdout and the fallback that is not blank. Each is trimmed before the
// test, so a stderr holding just a newline does not hide a message on stdout.
std::string failure_reason(const ProcessOutput& out, std::string_view fallback) {
  std::string err(trim_unicode(utf8_lossy(out.stderr_bytes)));
  if (err.empty()) err = std::string(trim_unicode(utf8_lossy(out.stdout_bytes)));
  if (err.empty()) err = std::string(fallback);
  return clip_reason(err);
}

Result<Json> extract_json_value(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  if (t.empty()) return fail("empty JSON");
  // Skips a notice printed ahead of the JSON: for "note: update" followed by "[1]" on the next
  // line, parsing starts at the bracket.
  const size_t start = t.find_first_of("{[");
  if (start == std::string_view::npos) return fail("no JSON object/array");
  auto parsed = parse_json(t.substr(start));
  if (!parsed) return fail("invalid JSON: " + parsed.error());
  return std::move(*parsed);
}

// Takes a number or a string of digits; a member that is unusable lets the other spelling be
// tried. A numeric 0 is returned as it is, so a caller that needs a real number must test for it,
// as parse_pr_info does.
std::optional<uint64_t> json_pr_number(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  for (const char* key : {"number", "Number"}) {
    const Json* m = json_member(v, key);
    if (!m) continue;
    if (m->is_number_unsigned()) return m->get<uint64_t>();
    if (m->is_number_integer() && m->get<int64_t>() >= 0) return static_cast<uint64_t>(m->get<int64_t>());
    if (m->is_string()) {
      std::string_view s = trim_unicode(m->get_ref<const std::string&>());
      // One leading plus is allowed, so "+7" gives 7. A minus sign fails the digit test below.
      if (s.starts_with('+')) s.remove_prefix(1);
      if (!s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos) {
        uint64_t n = 0;
        bool overflow = false;
        for (char c : s) {
          const uint64_t d = static_cast<uint64_t>(c - '0');
          // Tests before multiplying whether n * 10 + d would pass the maximum. With n =
          // 1844674407370955161, d = 5 still fits, since (UINT64_MAX - 5) / 10 equals n, but d = 6
          // lowers the bound by one and sets the flag. The flag stays set, so the wrapped n is
          // never returned.
          if (n > (UINT64_MAX - d) / 10) overflow = true;
          n = n * 10 + d;
        }
        if (!overflow && n > 0) return n;
      }
    }
  }
  return std::nullopt;
}

// Accepts a plain string or an object, and a null pointer for an absent member. When nothing
// usable is found the display text stays empty, which the comment reader uses to judge whether an
// entry is worth keeping. An id is read only if it is a string.
PrAuthor json_author(const Json* v) {
  PrAuthor a;
  std::optional<std::string> t;
  if (v && v->is_string()) {
    std::string s(trim_unicode(v->get_ref<const std::string&>()));
    if (!s.empty()) t = s;
  } else if (v && v->is_object()) {
    t = hub_text(*v, {"login", "name", "id"});
  }
  if (t) {
    a.display = *t;
    a.login = *t;
  }
  return a;
}

// Reduces the ways a check reports itself to one word. A known bucket word wins outright;
// otherwise the conclusion, or the state when there is no conclusion, is looked up, and the status
// comes last. So the conclusion "FAILURE" with the status "COMPLETED" gives "fail".
std::string classify_check_bucket(std::optional<std::string_view> bucket, std::string_view state,
                                  std::optional<std::string_view> conclusion, std::optional<std::string_view> status) {
  const std::string b = ascii_lower(trim_unicode(bucket.value_or("")));
  for (const char* w : {"pass", "fail", "pending", "skipping", "cancel"}) {
    if (b == w) return b;
  }
  auto upper = [](std::string_view s) {
    std::string u(trim_unicode(s));
    for (auto& c : u) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return u;
  };
  const std::string c = upper(conclusion.value_or("")), st = upper(state), s = upper(status.value_or(""));
  // A conclusion is the final result, so it hides the state when both are present.
  const std::string& key = c.empty() ? st : c;
  auto in = [](const std::string& k, std::initializer_list<const char*> list) {
    return std::any_of(list.begin(), list.end(), [&](const char* w) { return k == w; });
  };
  if (in(key, {"SUCCESS", "NEUTRAL", "PASS", "PASSED"})) return "pass";
  if (in(key, {"FAILURE", "FAILED", "ERROR", "TIMED_OUT", "ACTION_REQUIRED", "STARTUP_FAILURE"})) return "fail";
  if (in(key, {"CANCELLED", "CANCELED"})) return "cancel";
  if (in(key, {"SKIPPED", "STALE"})) return "skipping";
  // Reached only when the key named no outcome, so a check with an empty conclusion and the status
  // "IN_PROGRESS" becomes "pending".
  if (in(s, {"QUEUED", "IN_PROGRESS", "WAITING", "REQUESTED", "PENDING", "EXPECTED"})) return "pending";
  if (in(st, {"QUEUED", "IN_PROGRESS", "PENDING"})) return "pending";
  // A check that says nothing about itself is taken as not yet reported. Words that are present
  // but not recognised give "unknown" instead.
  if (c.empty() && st.empty() && s.empty()) return "pending";
  return "unknown";
}

// The order of the tests is the ranking: one failure outweighs everything, then anything pending.
// Three passes and one pending give "pending", two skipped alone give "mixed", and one pass with
// one cancelled gives "pass". The empty case must come first, or it would read as "mixed".
std::string check_overall(const CheckSummary& s) {
  if (s.total == 0) return "none";
  if (s.fail > 0) return "fail";
  if (s.pending > 0) return "pending";
  if (s.pass == 0) return "mixed";
  return "pass";
}

// Any other word, "unknown" included, counts as pending, so the five counters always add up to the
// total. The words "pass" and "unknown" give one pass, one pending and the overall "pending".
CheckSummary summarize_check_buckets(const std::vector<std::string>& words) {
  CheckSummary s;
  for (const auto& w0 : words) {
    const std::string w = ascii_lower(w0);
    if (w == "pass") ++s.pass;
    else if (w == "fail") ++s.fail;
    else if (w == "cancel") ++s.cancel;
    else if (w == "skipping") ++s.skipping;
    else ++s.pending;
    ++s.total;
  }
  s.overall = check_overall(s);
  return s;
}

// Gives one word for each object in the array and ignores other entries. The array can mix check
// runs, which have a status and a conclusion, with commit statuses, which have a state, so all the
// members are offered to the classifier.
std::vector<std::string> rollup_check_buckets(const Json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& e : array) {
    if (!e.is_object()) continue;
    auto str = [&](const char* k) -> std::optional<std::string_view> {
      const Json* m = json_member(e, k);
      // A null conclusion, as a running check has, is treated like an absent one.
      if (!m || !m->is_string()) return std::nullopt;
      return std::string_view(m->get_ref<const std::string&>());
    };
    out.push_back(classify_check_bucket(str("bucket"), str("state").value_or(""), str("conclusion"), str("status")));
  }
  return out;
}

Json check_summary_json(const CheckSummary& s) {
  return Json{{"pass", s.pass},         {"fail", s.fail},   {"pending", s.pending}, {"skipping", s.skipping},
              {"cancel", s.cancel},     {"total", s.total}, {"overall", s.overall}};
}

// Only a number above zero is required. Title, url, author and isDraft are present in each record,
// if need be empty or false; the other members are left out when the input lacks them.
std::optional<Json> parse_pr_info(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  const auto number = json_pr_number(v);
  if (!number || *number == 0) return std::nullopt;
  const PrAuthor author = json_author(json_member(v, "author"));
  Json j = {{"number", *number},
            {"title", hub_text(v, {"title", "Title"}).value_or("")},
            {"url", hub_text(v, {"url", "URL", "htmlUrl", "html_url", "permalink"}).value_or("")},
            {"author", author.display}};
  if (author.login) j["authorLogin"] = *author.login;
  if (auto s = hub_text(v, {"state", "State"})) j["state"] = *s;
  bool draft = false;
  for (const char* k : {"isDraft", "is_draft", "draft"}) {
    const Json* m = json_member(v, k);
    // The first spelling that holds a real boolean decides, even if it is false; other types are
    // passed over.
    if (m && m->is_boolean()) {
      draft = m->get<bool>();
      break;
    }
  }
  j["isDraft"] = draft;
  if (auto s = hub_text(v, {"mergeable", "mergeableState", "mergeable_state"})) j["mergeable"] = *s;
  if (auto s = hub_text(v, {"headRefName", "head_ref_name", "headBranch", "head"})) j["headRefName"] = *s;
  if (auto s = hub_text(v, {"baseRefName", "base_ref_name", "baseBranch", "base"})) j["baseRefName"] = *s;
  if (auto s = hub_text(v, {"createdAt", "created_at"})) j["createdAt"] = *s;
  if (auto s = hub_text(v, {"updatedAt", "updated_at"})) j["updatedAt"] = *s;
  // The member is left out when there is no array, which differs from an empty array: that gives a
  // summary with total 0 and overall "none".
  if (const Json* rollup = json_first_member(v, {"statusCheckRollup", "status_check_rollup", "checks"});
      rollup && rollup->is_array()) {
    j["checks"] = check_summary_json(summarize_check_buckets(rollup_check_buckets(*rollup)));
  }
  // The list query does not request the body, so this mainly serves git_pr_view, which adds it to
  // the fields.
  if (auto s = hub_text(v, {"body", "Body"})) j["body"] = clip_chars(*s, 20000);
  return j;
}

std::optional<Json> parse_pr_comment(const Json& v) { return parse_pr_item(v, false); }
std::optional<Json> parse_pr_review(const Json& v) { return parse_pr_item(v, true); }

// Folds each run of white space into one space, so a body of several lines becomes a single line:
// "a", two line breaks and "b" give "a b".
std::string make_excerpt(std::string_view text) {
  std::string joined;
  size_t i = 0;
  const std::string_view t = trim_unicode(text);
  while (i < t.size()) {
    // At least one byte is taken each time, so the loop moves on even if the length came back as
    // 0.
    const size_t len = std::max<size_t>(1, utf8_char_len(t, i));
    const std::string_view ch = t.substr(i, len);
    if (trim_unicode(ch).empty()) {
      if (!joined.empty() && joined.back() != ' ') joined += ' ';
    } else {
      joined += ch;
    }
    i += len;
  }
  if (utf8_char_count(joined) <= 200) return joined;
  // 199 characters plus the ellipsis keep the result within 200. The cut is trimmed so that no
  // space stands before the ellipsis.
  std::string cut = utf8_first_chars(joined, 199);
  cut = std::string(trim_unicode(cut));
  return cut + "…";
}

// Any preflight failure is reported with ghFound false, while gitFound passes on how far the
// preflight got.
Json git_pr_list(std::string_view project_path, std::optional<uint64_t> limit, std::optional<std::string> state,
                 const GhLimits& limits) {
  auto failed = [](std::string reason, bool gh_found, bool git_found) {
    return Json{{"available", false}, {"prs", Json::array()}, {"reason", std::move(reason)}, {"ghFound", gh_found},
                {"gitFound", git_found}};
  };
  auto folder = gh_preflight(project_path, limits);
  if (!folder) return failed(folder.error().reason, false, folder.error().git_found);
  // No limit means 30; 0 becomes 1 and 500 becomes 100.
  const uint64_t n = !limit ? 30 : std::clamp<uint64_t>(*limit, 1, 100);
  std::string st = state ? ascii_lower(trim_unicode(*state)) : std::string();
  // An unknown or missing state falls back to "open", so gh receives one of four fixed words and
  // no caller text.
  if (st != "all" && st != "open" && st != "closed" && st != "merged") st = "open";
  auto run = run_gh(*folder, {"pr", "list", "--state", st, "--limit", std::to_string(n), "--json", kPrListFields}, limits);
  if (!run) return failed(run.error(), true, true);
  if (!run->status.success()) return failed(failure_reason(*run, "gh pr list failed"), true, true);
  Json prs = Json::array();
  if (auto v = extract_json_value(utf8_lossy(run->stdout_bytes))) {
    // Accepts a bare array or an object that wraps it under one of these names.
    const Json* array = v->is_array() ? &*v : json_first_member(*v, {"pullRequests", "prs", "items", "data"});
    if (array && array->is_array()) {
      for (const auto& e : *array) {
        if (prs.size() >= 100) break;
        if (auto pr = parse_pr_info(e)) prs.push_back(std::move(*pr));
      }
    }
  }
  return Json{{"available", true}, {"prs", std::move(prs)}, {"ghFound", true}, {"gitFound", true}};
}

Json git_pr_view(std::string_view project_path, uint64_t number, const GhLimits& limits) {
  auto failed = [](std::string reason, bool gh_found) {
    return Json{{"available", false}, {"reason", std::move(reason)}, {"ghFound", gh_found}};
  };
  // Zero is refused before anything is started, so ghFound is false here without gh having been
  // looked for.
  if (number == 0) return failed("invalid PR number", false);
  auto folder = gh_preflight(project_path, limits);
  if (!folder) return failed(folder.error().reason, false);
  auto run = run_gh(*folder,
                    {"pr", "view", std::to_string(number), "--json", std::string(kPrListFields) + ",body"}, limits);
  if (!run) return failed(run.error(), true);
  if (!run->status.success()) return failed(failure_reason(*run, "gh pr view failed"), true);
  const std::string out = utf8_lossy(run->stdout_bytes);
  if (trim_unicode(out).empty()) return failed("PR not found", true);
  auto v = extract_json_value(out);
  if (!v) return failed(v.error(), true);
  // For an array the first element is taken; an empty one gives a null pointer and ends in "PR not
  // found" below.
  const Json* candidate = v->is_array() ? (v->empty() ? nullptr : &(*v)[0]) : &*v;
  std::optional<Json> pr = candidate ? parse_pr_info(*candidate) : std::nullopt;
  if (!pr) return failed("PR not found", true);
  return Json{{"available", true}, {"pr", std::move(*pr)}, {"ghFound", true}};
}

Json git_pr_checks(std::string_view project_path, uint64_t number, const GhLimits& limits) {
  auto failed = [&](std::string reason, bool gh_found, bool with_number) {
    Json j = {{"available", false}, {"checks", Json::array()}, {"reason", std::move(reason)}, {"ghFound", gh_found}};
    if (with_number) j["prNumber"] = number;
    return j;
  };
  if (number == 0) return failed("invalid PR number", false, false);
  auto folder = gh_preflight(project_path, limits);
  if (!folder) return failed(folder.error().reason, false, true);
  auto run = run_gh(*folder, {"pr", "checks", std::to_string(number), "--json", "name,state,bucket,link,description,workflow"},
                    limits);
  if (!run) return failed(run.error(), true, true);
  const std::string out = utf8_lossy(run->stdout_bytes), err = utf8_lossy(run->stderr_bytes);
  // Prefers the stream that looks like JSON, stdout first. If neither does, stdout is kept and its
  // text decides between the blank case and a parse error.
  const std::string& chosen = is_json_start(trim_unicode(out)) ? out : is_json_start(trim_unicode(err)) ? err : out;
  const bool blank = trim_unicode(chosen).empty();
  // A non-zero exit counts as failure only without output, because gh pr checks also exits that
  // way when checks have failed or are still pending, and those results are wanted.
  if (blank && !run->status.success()) return failed(failure_reason(*run, "gh pr checks failed"), true, true);
  Json checks = Json::array();
  std::vector<std::string> buckets;
  if (!blank) {
    auto v = extract_json_value(chosen);
    if (!v) return failed(v.error(), true, true);
    const Json* entries = v->is_array() ? &*v : json_first_member(*v, {"checks", "items", "data"});
    if (entries && entries->is_array()) {
      for (const auto& e : *entries) {
        // The summary is built from the kept entries, so its total is also at most 200.
        if (checks.size() >= 200) break;
        auto name = hub_text(e, {"name", "Name", "context"});
        if (!name) continue;
        const std::string state = hub_text(e, {"state", "State", "conclusion"}).value_or("");
        const auto bucket_text = hub_text(e, {"bucket", "Bucket"});
        const auto conclusion = hub_text(e, {"conclusion", "Conclusion"});
        const auto status = hub_text(e, {"status", "Status"});
        // The views point into the optional strings declared just above, which live until the end
        // of this pass. The parameter must stay a reference: a copy would be gone before the
        // classifier reads the view.
        auto opt_view = [](const std::optional<std::string>& s) {
          return s ? std::optional<std::string_view>(*s) : std::nullopt;
        };
        std::string bucket = classify_check_bucket(opt_view(bucket_text), state, opt_view(conclusion), opt_view(status));
        // An entry without a state shows its bucket word instead, so the member is not empty.
        Json c = {{"name", *name}, {"state", state.empty() ? bucket : state}, {"bucket", bucket}};
        if (auto s = hub_text(e, {"link", "Link", "detailsUrl", "details_url", "url"})) c["link"] = *s;
        if (auto s = hub_text(e, {"description", "Description"})) c["description"] = *s;
        if (auto s = hub_text(e, {"workflow", "Workflow", "workflowName"})) c["workflow"] = *s;
        // Grows together with the checks, which keeps the summary's total equal to the length of
        // the list.
        buckets.push_back(bucket);
        checks.push_back(std::move(c));
      }
    }
  }
  return Json{{"available", true},
              {"checks", std::move(checks)},
              {"summary", check_summary_json(summarize_check_buckets(buckets))},
              {"ghFound", true},
              {"prNumber", number}};
}

Json git_pr_comments(std::string_view project_path, uint64_t number, const GhLimits& limits) {
  auto answer = [&](bool available, Json comments, std::optional<std::string> reason, bool gh_found,
                    std::optional<uint64_t> pr_number, std::optional<std::string> url) {
    Json j = {{"available", available}, {"comments", std::move(comments)}};
    if (reason) j["reason"] = *reason;
    j["ghFound"] = gh_found;
    if (pr_number) j["prNumber"] = *pr_number;
    if (url) j["url"] = *url;
    return j;
  };
  if (number == 0) return answer(false, Json::array(), "invalid PR number", false, std::nullopt, std::nullopt);
  auto folder = gh_preflight(project_path, limits);
  if (!folder) return answer(false, Json::array(), folder.error().reason, false, number, std::nullopt);
  auto run = run_gh(*folder, {"pr", "view", std::to_string(number), "--json", "number,url,comments,reviews"}, limits);
  if (!run) return answer(false, Json::array(), run.error(), true, number, std::nullopt);
  if (!run->status.success()) {
    return answer(false, Json::array(), failure_reason(*run, "gh pr view comments failed"), true, number, std::nullopt);
  }
  const std::string out = utf8_lossy(run->stdout_bytes);
  // Blank output after a successful exit means no comments, not a failure.
  if (trim_unicode(out).empty()) return answer(true, Json::array(), std::nullopt, true, number, std::nullopt);
  auto v = extract_json_value(out);
  if (!v) return answer(false, Json::array(), v.error(), true, number, std::nullopt);
  Json items = Json::array();
  // A bare array is read as comments alone: the first 50 usable entries in the given order,
  // without sorting or removal of duplicates.
  if (v->is_array()) {
    for (const auto& e : *v) {
      if (items.size() >= 50) break;
      if (auto c = parse_pr_comment(e)) items.push_back(std::move(*c));
    }
    return answer(true, std::move(items), std::nullopt, true, number, std::nullopt);
  }
  if (!v->is_object()) return answer(true, Json::array(), std::nullopt, true, number, std::nullopt);
  const auto url = hub_text(*v, {"url", "URL", "htmlUrl", "html_url"});
  // The number gh reports is preferred over the requested one, which serves when the answer has
  // none.
  const uint64_t pr_number = json_pr_number(*v).value_or(number);
  std::vector<Json> merged;
  auto read = [&](std::initializer_list<const char*> names, bool review) {
    const Json* list = json_first_member(*v, names);
    if (!list || !list->is_array()) return;
    for (const auto& e : *list) {
      if (auto c = review ? parse_pr_review(e) : parse_pr_comment(e)) merged.push_back(std::move(*c));
    }
  };
  // Comments are read before reviews. This order decides which entry survives when two share an
  // id, and which stands first when their times are equal.
  read({"comments", "issueComments"}, false);
  read({"reviews", "latestReviews"}, true);
  std::vector<Json> unique;
  std::vector<std::string> seen;
  for (auto& item : merged) {
    // Copied out as a string, because the item itself is moved into the result further down.
    const std::string id = item["id"].get<std::string>();
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    unique.push_back(std::move(item));
  }
  // Newest first. The times are compared as text, which follows the calendar for ISO 8601 stamps
  // of the same form and zone. An item without a time counts as the empty string and goes last.
  std::stable_sort(unique.begin(), unique.end(), [](const Json& a, const Json& b) {
    return a.value("createdAt", std::string()) > b.value("createdAt", std::string());
  });
  // Cut only after sorting, so the 50 newest remain rather than the first 50 read.
  if (unique.size() > 50) unique.resize(50);
  for (auto& item : unique) items.push_back(std::move(item));
  return answer(true, std::move(items), std::nullopt, true, pr_number, url);
}

}  // namespace morvet
