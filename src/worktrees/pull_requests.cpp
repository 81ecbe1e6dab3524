// Opening a pull request through gh and pushing the checked-out branch to origin.
#include "worktrees/pull_requests.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "agent_env/child_env.hpp"
#include "app_config/service_hosts.hpp"
#include "core/text_util.hpp"
#include "files/local_path.hpp"
#include "git/runner.hpp"
#include "stores/redact.hpp"
#include "worktrees/text.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

constexpr size_t kOutputMaxChars = 4000;
constexpr size_t kReasonMaxChars = 400;

bool ends_with_text(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool slug_part_ok(std::string_view part) {
  return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

std::vector<std::string_view> split_slash(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    const size_t slash = s.find('/', pos);
    out.push_back(s.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (slash == std::string_view::npos) return out;
    pos = slash + 1;
  }
}

std::optional<std::string> slug_owner(const std::optional<std::string>& slug) {
  if (!slug) return std::nullopt;
  const size_t slash = slug->find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string owner(trim_unicode(std::string_view(*slug).substr(0, slash)));
  if (owner.empty()) return std::nullopt;
  return owner;
}

// Trimmed stderr, else trimmed stdout, else the fallback; 400 characters at most.
std::string tool_reason(const std::string& out, const std::string& err, std::string_view fallback) {
  if (!err.empty()) return utf8_first_chars(err, kReasonMaxChars);
  if (!out.empty()) return utf8_first_chars(out, kReasonMaxChars);
  return std::string(fallback);
}

// The project checks shared by both commands: the folder, or the reason of the early-failure result.
std::expected<std::string, std::string> vcs_project_check(std::string_view project_path, bool probe_gh) {
  const std::string folder = resolve_local_path(project_path);
  if (folder.empty()) return std::unexpected("empty path");
  std::error_code ec;
  if (!fs::is_directory(fs::status(fs::path(folder), ec)) || ec) return std::unexpected("project not a directory");
  if (auto s = ensure_git_work_tree(folder); !s) return std::unexpected(s.error());
  if (probe_gh) {
    Command gh("gh", {"--version"});
    ensure_child_home_env(gh);
    if (auto path = augment_child_path()) gh.set_env("PATH", *path);
    gh.stdout_mode = Stdio::Null;
    gh.stderr_mode = Stdio::Null;
    gh.new_process_group = true;
    auto r = run_process(gh, std::chrono::milliseconds(20000));
    if (!r || r->timed_out || !r->status.success()) return std::unexpected("gh not available");
  }
  return folder;
}

Json early_pr_failure(std::string_view reason) {
  return Json{{"available", false}, {"ok", false},   {"url", nullptr},   {"repo", nullptr}, {"base", nullptr},
              {"head", nullptr},    {"stdout", ""},  {"stderr", ""},     {"reason", reason}};
}

Json early_push_failure(std::string_view reason, const std::optional<std::string>& branch) {
  return Json{{"available", false}, {"ok", false},  {"branch", json_or_null(branch)}, {"remote", nullptr},
              {"stdout", ""},       {"stderr", ""}, {"reason", reason}};
}

std::optional<std::string> git_read(std::string_view folder, std::initializer_list<std::string_view> args) {
  Command cmd = git_command_at(folder);
  for (auto a : args) cmd.args.emplace_back(a);
  std::string out = git_trimmed_stdout(run_git(std::move(cmd)));
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> read_current_branch(std::string_view folder) {
  auto b = git_read(folder, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (b && *b == "HEAD") return std::nullopt;
  return b;
}

std::optional<std::string> read_remote_url(std::string_view folder, std::string_view remote) {
  return git_read(folder, {"remote", "get-url", remote});
}

std::optional<std::string> repo_slug_from_remote(std::string_view url) {
  std::string t(trim_unicode(url));
  for (;;) {
    if (t.ends_with('/')) t.pop_back();
    else if (ends_with_text(t, ".git") || ends_with_text(t, ".GIT")) t.resize(t.size() - 4);
    else break;
  }
  if (t.empty()) return std::nullopt;
  if (const size_t colon = t.find(':'); colon != std::string::npos) {
    std::string_view rest = std::string_view(t).substr(colon + 1);
    if (rest.find("://") == std::string_view::npos && rest.find('/') != std::string_view::npos) {
      while (rest.starts_with('/')) rest.remove_prefix(1);
      const auto segs = split_slash(rest);
      if (segs.size() >= 2) return fmt::format("{}/{}", segs[segs.size() - 2], segs.back());
    }
  }
  const auto segs = split_slash(t);
  if (segs.size() < 2) return std::nullopt;
  const auto owner = segs[segs.size() - 2], name = segs.back();
  if (owner.empty() || name.empty() || owner.find('@') != std::string_view::npos) return std::nullopt;
  return fmt::format("{}/{}", owner, name);
}

Result<std::optional<std::string>> check_repo_arg(const std::optional<std::string>& raw) {
  const std::string r(trim_unicode(raw.value_or("")));
  if (r.empty()) return std::optional<std::string>();
  if (r.front() == '-') return fail("repo must not start with '-'");
  if (r.size() > 200) return fail("repo too long");
  const auto parts = split_slash(r);
  if (parts.size() != 2 || !slug_part_ok(parts[0]) || !slug_part_ok(parts[1])) return fail("repo must be owner/name");
  return std::optional<std::string>(r);
}

Result<std::optional<std::string>> check_branch_arg(const std::optional<std::string>& raw) {
  const std::string b(trim_unicode(raw.value_or("")));
  if (b.empty()) return std::optional<std::string>();
  if (b.front() == '-') return fail("branch must not start with '-'");
  if (b.size() > 256 || b.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return fail("invalid branch");
  }
  if (b == "@" || b == "HEAD") return std::optional<std::string>();
  const bool ok = std::all_of(b.begin(), b.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == '_';
  });
  if (!ok) return fail("branch contains invalid characters");
  return std::optional<std::string>(b);
}

Status check_head_arg(std::string_view head) {
  if (head.starts_with('-') || head.find_first_of(std::string_view("\0\n", 2)) != std::string_view::npos) {
    return fail("invalid head");
  }
  return {};
}

std::optional<std::string> default_pr_head(std::string_view branch, const std::optional<std::string>& origin_slug,
                                           const std::optional<std::string>& target_slug) {
  const std::string b(trim_unicode(branch));
  if (b.empty()) return std::nullopt;
  const auto origin_owner = slug_owner(origin_slug), target_owner = slug_owner(target_slug);
  if (origin_owner && target_owner && *origin_owner != *target_owner) return fmt::format("{}:{}", *origin_owner, b);
  return b;
}

Result<std::string> clean_pr_title(std::string_view raw) {
  std::string t(raw);
  for (char& c : t) {
    if (c == '\0' || c == '\r' || c == '\n') c = ' ';
  }
  std::string out;
  std::string_view rest = trim_unicode(t);
  // Words split at Unicode white space, joined by single blanks.
  size_t i = 0;
  bool in_space = false;
  while (i < rest.size()) {
    const size_t len = std::max<size_t>(1, utf8_char_len(rest, i));
    const std::string_view ch = rest.substr(i, len);
    i += len;
    if (trim_unicode(ch).empty()) {
      in_space = true;
      continue;
    }
    if (in_space && !out.empty()) out.push_back(' ');
    in_space = false;
    out += ch;
  }
  if (out.empty()) return fail("PR title is required");
  if (utf8_char_count(out) > 256) return fail("PR title too long (max 256)");
  return out;
}

Result<std::string> normalize_pr_body(const std::optional<std::string>& raw) {
  std::string out;
  const std::string& in = raw ? *raw : out;
  std::string body;
  body.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '\0') continue;
    if (c == '\r') {
      body.push_back('\n');
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
      continue;
    }
    body.push_back(c);
  }
  if (utf8_char_count(body) > 65536) return fail("PR body too long");
  return body;
}

Result<std::vector<std::string>> build_gh_pr_create_args(std::string_view title, std::string_view body, bool draft,
                                                         const std::optional<std::string>& base,
                                                         const std::optional<std::string>& head,
                                                         const std::optional<std::string>& repo) {
  auto r = check_repo_arg(repo);
  if (!r) return fail(r.error());
  auto b = check_branch_arg(base);
  if (!b) return fail(b.error());
  std::optional<std::string> h;
  if (head) {
    h = std::string(trim_unicode(*head));
    if (auto s = check_head_arg(*h); !s) return fail(s.error());
    if (h->empty()) h.reset();
  }
  auto t = clean_pr_title(title);
  if (!t) return fail(t.error());
  auto bd = normalize_pr_body(std::string(body));
  if (!bd) return fail(bd.error());
  std::vector<std::string> args{"pr", "create", "--title", *t, "--body", *bd};
  if (*r) {
    args.emplace_back("--repo");
    args.push_back(**r);
  }
  args.emplace_back("--base");
  args.push_back(b->value_or("main"));
  if (h) {
    args.emplace_back("--head");
    args.push_back(*h);
  }
  if (draft) args.emplace_back("--draft");
  return args;
}

std::string clip_command_output(std::string_view bytes) {
  return clip_trimmed_text(redact_secrets(utf8_lossy(bytes)), kOutputMaxChars);
}

std::optional<std::string> find_pr_url(std::string_view text) {
  const std::string prefix = std::string(kGithubWebOrigin) + "/";
  auto is_url_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == '_';
  };
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = text.find(prefix, pos);
    if (start == std::string_view::npos) return std::nullopt;
    size_t end = start + prefix.size();
    if (end >= text.size()) return std::nullopt;
    while (end < text.size() && is_url_char(text[end])) ++end;
    std::string_view run = text.substr(start, end - start);
    if (run.find("/pull/") != std::string_view::npos) {
      while (!run.empty() && !std::isalnum(static_cast<unsigned char>(run.back()))) run.remove_suffix(1);
      if (run.find("/pull/") != std::string_view::npos) return std::string(run);
    }
    pos = std::max(end, start + 1);
  }
  return std::nullopt;
}

Result<Json> gh_pr_create(const PrCreateArgs& a, const GhLimits& limits) {
  auto folder = vcs_project_check(a.project_path, true);
  if (!folder) return early_pr_failure(folder.error());
  const auto branch = read_current_branch(*folder);
  const auto origin_slug = [&]() -> std::optional<std::string> {
    auto url = read_remote_url(*folder, "origin");
    return url ? repo_slug_from_remote(*url) : std::nullopt;
  }();
  const auto upstream_slug = [&]() -> std::optional<std::string> {
    auto url = read_remote_url(*folder, "upstream");
    return url ? repo_slug_from_remote(*url) : std::nullopt;
  }();
  auto repo_arg = check_repo_arg(a.repo);
  if (!repo_arg) return fail(repo_arg.error());
  const std::optional<std::string> repo = *repo_arg ? *repo_arg : (upstream_slug ? upstream_slug : origin_slug);
  auto base_arg = check_branch_arg(a.base);
  if (!base_arg) return fail(base_arg.error());
  const std::string base = base_arg->value_or("main");
  std::optional<std::string> head;
  if (a.head && !trim_unicode(*a.head).empty()) {
    head = std::string(trim_unicode(*a.head));
    if (auto s = check_head_arg(*head); !s) return fail(s.error());
  } else if (branch) {
    head = default_pr_head(*branch, origin_slug, repo);
  }
  auto title = clean_pr_title(a.title);
  if (!title) return fail(title.error());
  auto body = normalize_pr_body(a.body);
  if (!body) return fail(body.error());
  auto args = build_gh_pr_create_args(*title, *body, a.draft, base, head, repo);
  if (!args) return fail(args.error());

  auto run = run_vcs_tool("gh", *folder, *args, limits);
  if (!run) return fail(run.error());
  const std::string out = clip_command_output(run->stdout_bytes);
  const std::string err = clip_command_output(run->stderr_bytes);
  const auto url = find_pr_url(out + "\n" + err);
  Json r{{"available", true}, {"ok", false},         {"url", json_or_null(url)}, {"repo", json_or_null(repo)},
         {"base", base},      {"head", json_or_null(head)}, {"stdout", out},     {"stderr", err},
         {"reason", nullptr}};
  if (!run->status.success()) {
    r["reason"] = tool_reason(out, err, "gh pr create failed");
  } else if (!url) {
    r["reason"] = "gh pr create succeeded but PR URL missing";
  } else {
    r["ok"] = true;
  }
  return r;
}

Result<Json> git_push_branch(std::string_view project_path, const GhLimits& limits) {
  auto folder = vcs_project_check(project_path, false);
  if (!folder) return early_push_failure(folder.error(), std::nullopt);
  const auto branch = read_current_branch(*folder);
  const auto remote = read_remote_url(*folder, "origin");
  if (!remote) return early_push_failure("no origin remote", branch);
  const std::string path = resolve_local_path(*folder);
  if (path.starts_with('-')) return fail("invalid project path");
  auto run = run_vcs_tool("git", path, {"-C", path, "push", "-u", "origin", "HEAD"}, limits);
  if (!run) return fail(run.error());
  const std::string out = clip_command_output(run->stdout_bytes);
  const std::string err = clip_command_output(run->stderr_bytes);
  const bool ok = run->status.success();
  return Json{{"available", true},
              {"ok", ok},
              {"branch", json_or_null(branch)},
              {"remote", *remote},
              {"stdout", out},
              {"stderr", err},
              {"reason", ok ? Json(nullptr) : Json(tool_reason(out, err, "git push failed"))}};
}

}  // namespace morvet
