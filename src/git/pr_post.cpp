// Posting a comment on the current branch's pull request with the gh that the tool lookup finds.
#include <fmt/format.h>

#include <filesystem>

#include "core/json_strict.hpp"
#include "core/text_util.hpp"
#include "git/pr_hub.hpp"
#include "git/pr_post.hpp"
#include "git/tool_lookup.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// Posting takes two gh runs: the first asks for the number and url of the branch's pull request,
// the second comments on that number. Both go through one runner that turns spawn errors and
// time-outs into failures and leaves a non-zero exit for the caller to judge. Nothing is posted
// until the folder, gh, the number and the text have passed their checks.
constexpr size_t kMaxCommentBytes = 12288;

Result<ProcessOutput> run_posting_gh(const fs::path& gh, const std::string& folder, std::vector<std::string> args,
                                     const GhLimits& limits) {
  Command cmd(gh.string(), std::move(args));
  ensure_child_home_env(cmd);
  cmd.cwd = fs::path(folder);
  cmd.stdin_mode = Stdio::Null;
  cmd.new_process_group = true;
  auto out = run_process(cmd, limits.wait);
  if (!out) return fail(out.error());
  // The message names limits.seconds while the wait itself is limits.wait, so the two have to be
  // changed together.
  if (out->timed_out) return fail(fmt::format("gh timed out after {}s", limits.seconds));
  return std::move(*out);
}

std::string posting_stderr(const ProcessOutput& out) {
  return utf8_first_chars(trim_unicode(utf8_lossy(out.stderr_bytes)), 240);
}

}  // namespace

Result<Json> post_pr_comment(std::string_view project_path, std::string_view body, const GhLimits& limits) {
  const std::string folder(trim_unicode(project_path));
  std::error_code ec;
  if (!fs::is_directory(fs::status(fs::path(folder), ec)) || ec) {
    return fail(fmt::format("project path is not a directory: {}", folder));
  }
  auto gh = locate_tool("gh");
  if (!gh) return fail("gh not installed · brew install gh (macOS) / winget install GitHub.cli (Windows)");
  auto view = run_posting_gh(*gh, folder, {"pr", "view", "--json", "url,number"}, limits);
  if (!view) return fail(view.error());
  if (!view->status.success()) {
    const std::string err = posting_stderr(*view);
    return fail(err.empty() ? std::string("no pull request for this branch") : err);
  }
  auto parsed = parse_json(utf8_lossy(view->stdout_bytes));
  if (!parsed) return fail("gh pr view: " + parsed.error());
  const Json* number = parsed->is_object() && !parsed->empty() && parsed->contains("number") ? &(*parsed)["number"] : nullptr;
  // A signed number counts only from 0 up, so the conversion to uint64_t below cannot wrap.
  if (!number || !(number->is_number_unsigned() || (number->is_number_integer() && number->get<int64_t>() >= 0))) {
    return fail("no pull request for this branch");
  }
  const uint64_t n = number->get<uint64_t>();
  std::string text(trim_unicode(body));
  if (text.empty()) return fail("empty comment");
  // The marker and footer are added after the cut, so a long comment ends up somewhat above 12,288
  // bytes.
  if (text.size() > kMaxCommentBytes) text = std::string(utf8_cut_bytes(text, kMaxCommentBytes)) + "\n…[truncated]";
  text += "\n\n— posted by Morvet GUI";
  // The number is passed explicitly, so the comment goes to the pull request just looked up even
  // if the branch has changed in between.
  auto posted = run_posting_gh(*gh, folder, {"pr", "comment", std::to_string(n), "--body", text}, limits);
  if (!posted) return fail(posted.error());
  if (!posted->status.success()) return fail(posting_stderr(*posted));
  Json url = nullptr;
  if (auto it = parsed->find("url"); it != parsed->end() && it->is_string()) url = *it;
  return Json{{"number", n}, {"url", std::move(url)}};
}

}  // namespace morvet
