// Tool-call auto-approval and the choice of the agent's permission option ids.
#include "permissions/tool_decision.hpp"

#include <array>
#include <system_error>

#include "core/paths.hpp"
#include "stores/redact.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

constexpr std::array<std::string_view, 10> kEditTools = {
    "edit", "write", "strreplace", "apply_patch", "str_replace", "create_file",
    "delete_file", "editnotebook", "notebook_edit", "search_replace"};

// Programs that execute code handed to them; a download combined with one of them runs what it fetched.
constexpr std::array<std::string_view, 21> kPermissionCodeRunners = {
    "sh", "bash", "zsh", "dash", "ksh", "mksh", "fish", "csh", "tcsh", "python", "python2",
    "python3", "perl", "ruby", "node", "deno", "bun", "php", "pwsh", "source", "eval"};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_edit_tool(const std::string& lower) {
  for (auto t : kEditTools)
    if (lower == t) return true;
  return lower.find("edit") != std::string::npos || lower.find("write") != std::string::npos ||
         lower.find("replace") != std::string::npos;
}

// A "-" not followed by "-", then a run of ASCII letters; returns the letters' range.
bool short_cluster_at(std::string_view s, size_t i, size_t& letters_begin, size_t& letters_end) {
  if (s[i] != '-' || i + 1 >= s.size() || s[i + 1] == '-') return false;
  size_t j = i + 1;
  while (j < s.size() && is_ascii_letter(s[j])) ++j;
  if (j == i + 1) return false;
  letters_begin = i + 1;
  letters_end = j;
  return true;
}

bool has_short_cluster_with_o(std::string_view lc) {
  for (size_t i = 0; i < lc.size(); ++i) {
    size_t b = 0, e = 0;
    if (short_cluster_at(lc, i, b, e) && lc.substr(b, e - b).find('o') != std::string_view::npos) return true;
  }
  return false;
}

bool is_download(const std::string& lc) {
  if (command_runs_program(lc, "curl") &&
      (lc.find("--output") != std::string::npos || lc.find("--remote-name") != std::string::npos ||
       has_short_cluster_with_o(lc)))
    return true;
  return command_runs_program(lc, "wget") || command_runs_program(lc, "aria2c") || command_runs_program(lc, "aria2");
}

bool runs_fetched_code(const std::string& lc) {
  for (auto p : kPermissionCodeRunners)
    if (command_runs_program(lc, p)) return true;
  return false;
}

std::vector<std::string> download_targets(std::string_view text) {
  std::vector<std::string> targets;
  size_t i = 0;
  while (i < text.size()) {
    if (text.size() - i >= 9 && text.substr(i, 9) == "--output=") {
      size_t pos = i + 9;
      if (auto t = next_shell_token(text, pos)) targets.push_back(*t);
      i = pos;
      continue;
    }
    if (text.substr(i, 8) == "--output" && i + 8 < text.size() &&
        (unicode_space_len(text.substr(i + 8)) > 0 || text[i + 8] == '=')) {
      size_t pos = i + 8;
      if (auto t = next_shell_token(text, pos)) targets.push_back(*t);
      i = pos;
      continue;
    }
    size_t b = 0, e = 0;
    if (short_cluster_at(text, i, b, e)) {
      auto letters = text.substr(b, e - b);
      size_t o = letters.find('o');
      if (o != std::string_view::npos) {
        if (o + 1 == letters.size()) {
          size_t pos = e;
          if (auto t = next_shell_token(text, pos)) targets.push_back(*t);
          i = pos;
        } else {
          targets.emplace_back(letters.substr(o + 1));
          i = e;
        }
        continue;
      }
    }
    ++i;
  }
  return targets;
}

bool download_target_inside(const std::string& root, const std::string& target) {
  if (!path_escapes_project(root, target)) return true;
  fs::path t = normalize_path_lexically(target);
  if (path_starts_with(t, normalize_path_lexically(root))) return true;
  std::error_code ec;
  fs::path canon = fs::canonical(root, ec);
  if (ec) return false;
  return path_starts_with(t, normalize_path_lexically(canon));
}

bool is_shell_separator(char c) { return c == '&' || c == '(' || c == ')' || c == ';' || c == '|'; }

}  // namespace

fs::path normalize_path_lexically(const fs::path& path) {
  std::vector<fs::path> parts;
  bool rooted = false;
  for (const auto& c : path) {
    if (c.empty() || c == ".") continue;
    if (c == "/") {
      rooted = true;
      continue;
    }
    if (c == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
      continue;
    }
    parts.push_back(c);
  }
  fs::path out = rooted ? fs::path("/") : fs::path();
  for (const auto& p : parts) out /= p;
  return out;
}

bool path_escapes_project(std::string_view project_root, std::string_view path) {
  std::string_view p = trim_unicode(path);
  if (p.empty() || p == "*") return false;
  if (p.find('/') == std::string_view::npos && p.find('\\') == std::string_view::npos) return false;
  std::error_code ec;
  fs::path root = fs::canonical(fs::path(std::string(project_root)), ec);
  if (ec || project_root.empty()) return true;
  fs::path base = normalize_path_lexically(root);
  fs::path candidate = p.front() == '/' ? fs::path(std::string(p)) : base / std::string(p);
  if (fs::exists(candidate, ec)) {
    std::error_code ec2;
    fs::path canon = fs::canonical(candidate, ec2);
    if (!ec2) candidate = canon;
  }
  candidate = normalize_path_lexically(candidate);
  for (const auto& c : candidate)
    if (c == "..") return true;
  return !path_starts_with(candidate, base);
}

bool command_runs_program(std::string_view command, std::string_view program) {
  size_t i = 0;
  const size_t n = command.size();
  while (i <= n) {
    size_t j = i;
    while (j < n && !is_shell_separator(command[j]) && unicode_space_len(command.substr(j)) == 0) ++j;
    std::string_view piece = command.substr(i, j - i);
    while (!piece.empty() && (piece.front() == '.' || piece.front() == '/' || piece.front() == '\\'))
      piece.remove_prefix(1);
    size_t slash = piece.rfind('/');
    if (slash != std::string_view::npos) piece.remove_prefix(slash + 1);
    if (!piece.empty() && piece == program) return true;
    if (j >= n) break;
    size_t sl = unicode_space_len(command.substr(j));
    i = j + (sl ? sl : 1);
  }
  return false;
}

std::optional<std::string> next_shell_token(std::string_view command, size_t& pos) {
  auto skipped = [](char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; };
  while (pos < command.size() && skipped(command[pos])) ++pos;
  if (pos >= command.size()) return std::nullopt;
  std::string_view token;
  char q = command[pos];
  if (q == '"' || q == '\'') {
    size_t close = command.find(q, pos + 1);
    if (close == std::string_view::npos) {
      token = command.substr(pos + 1);
      pos = command.size();
    } else {
      token = command.substr(pos + 1, close - pos - 1);
      pos = close + 1;
    }
  } else {
    size_t end = pos;
    while (end < command.size() && !skipped(command[end])) ++end;
    token = command.substr(pos, end - pos);
    pos = end;
  }
  token = trim_unicode(token);
  if (token.empty() || token == "-") return std::nullopt;
  return std::string(token);
}

bool tool_call_auto_allowed(PermissionPolicy policy, const std::set<std::string>& allowed_scope_keys,
                            std::string_view scope_key, const std::optional<std::string>& project_root,
                            std::string_view target_path, std::string_view tool_name, std::string_view command) {
  const bool always = policy == PermissionPolicy::AlwaysApprove;
  if (!target_path.empty()) {
    if (!project_root || path_escapes_project(*project_root, target_path)) return always;
  }
  if (policy == PermissionPolicy::DontAsk || policy == PermissionPolicy::Deny) return false;
  if (!allowed_scope_keys.empty() && allowed_scope_keys.count(std::string(scope_key))) return true;
  if (policy == PermissionPolicy::AcceptEdits && is_edit_tool(unicode_lower(tool_name))) return true;
  std::string lc = unicode_lower(command);
  if (trim_unicode(lc).empty()) return always;
  if (!is_download(lc)) return always;
  // A download piped into (or followed by) an interpreter runs what it fetched: never without asking.
  if (runs_fetched_code(lc)) return always;
  if (!project_root) return always;
  for (const auto& t : download_targets(command)) {
    if (!download_target_inside(*project_root, t)) return always;
  }
  return true;
}

std::string normalize_option_kind(std::string_view text) {
  std::string out;
  for (char c : trim_unicode(text)) {
    if (c == '-' || c == '_') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

namespace {

const Json* option_id_value(const Json& opt) {
  auto it = opt.find("optionId");
  if (it != opt.end()) return &*it;
  it = opt.find("id");
  if (it != opt.end()) return &*it;
  return nullptr;
}

std::optional<std::string> id_text(const Json& opt) {
  const Json* v = option_id_value(opt);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::string replace_all(std::string s, char from, char to) {
  for (auto& c : s)
    if (c == from) c = to;
  return s;
}

}  // namespace

std::optional<std::string> find_permission_option(const Json& options, std::string_view wanted) {
  if (!options.is_array() || options.empty()) return std::nullopt;
  const std::string w = normalize_option_kind(wanted);
  if (w.empty()) return std::nullopt;
  for (const auto& opt : options) {
    if (!opt.is_object()) continue;
    auto k = opt.find("kind");
    if (k != opt.end() && k->is_string() && normalize_option_kind(k->get<std::string>()) == w) return id_text(opt);
  }
  for (const auto& opt : options) {
    if (!opt.is_object()) continue;
    auto id = id_text(opt);
    if (id && normalize_option_kind(*id) == w) return id;
  }
  const std::string q = unicode_lower(wanted);
  const std::array<std::string, 4> needles = {q, replace_all(q, '_', ' '), replace_all(q, '_', '-'),
                                              replace_all(q, '-', ' ')};
  for (const auto& opt : options) {
    if (!opt.is_object()) continue;
    std::string label;
    auto it = opt.find("name");
    if (it == opt.end()) it = opt.find("label");
    if (it != opt.end() && it->is_string()) label = unicode_lower(it->get<std::string>());
    for (const auto& n : needles) {
      if (label.find(n) != std::string::npos) return id_text(opt);
    }
  }
  return std::nullopt;
}

std::string reject_option_id(const Json& options) {
  for (auto k : {"reject_once", "reject-once", "reject_always", "reject-always", "reject", "deny"}) {
    if (auto id = find_permission_option(options, k)) return *id;
  }
  return kRejectOnceFallback;
}

std::string allow_once_option_id(const Json& options) {
  for (auto k : {"allow_once", "allow-once", "allow"}) {
    if (auto id = find_permission_option(options, k)) return *id;
  }
  return kAllowOnceFallback;
}

std::string always_allow_option_id(std::string_view tool_name) {
  const std::string t = ascii_lower(trim_unicode(tool_name));
  auto has = [&](std::string_view s) { return t.find(s) != std::string::npos; };
  if (has("terminal") || has("bash") || has("shell")) return kAllowAlwaysCommand;
  if (t == "execute" || t == "run_terminal_command" || t == "run-terminal-command") return kAllowAlwaysCommand;
  if (has("web_fetch") || has("webfetch") || has("web-fetch") || t == "fetch") return kAllowAlwaysDomain;
  if (has("mcp") || t == "use_tool" || t == "use-tool") return kAllowAlwaysMcp;
  return kAlwaysAllowGeneric;
}

}  // namespace morvet
