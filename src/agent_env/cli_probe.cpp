// Finding the agent CLI among its install places, asking it for its version, and the program lookup.
#include "agent_env/cli_probe.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "agent_env/child_env.hpp"
#include "agent_runs/run_child.hpp"
#include "core/decimal.hpp"
#include "core/env_flag.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/text_util.hpp"
#include "stores/redact.hpp"

namespace morvet {

namespace {

constexpr const char* kProbeTarget = "morvet_gui_lib::cli_probe";
constexpr int32_t kManualBonus = 100000;
constexpr size_t kCliVersionOutputBytes = 64 * 1024;

// The last component when it is a normal name and valid UTF-8.
std::optional<std::string> file_name_of(const fs::path& p) {
  fs::path name = p.filename();
  std::string s = name.string();
  if (s.empty() || s == "." || s == ".." || !is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::string lower_name(const fs::path& p) { return ascii_lower(file_name_of(p).value_or("")); }

bool in_list(std::string_view s, std::initializer_list<std::string_view> list) {
  for (auto x : list)
    if (s == x) return true;
  return false;
}

bool is_regular_follow(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool passes_exec_test(const fs::path& p) {
  const std::string s = p.string();
  if (s.find('\0') != std::string::npos) return false;
  return is_regular_follow(p) && ::access(s.c_str(), X_OK) == 0;
}

// The first line (up to LF, a CR before it dropped), trimmed.
std::string first_line(std::string_view text) {
  size_t lf = text.find('\n');
  std::string_view line = text.substr(0, lf);
  if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(trim_unicode(line));
}

std::optional<fs::path> current_dir() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  if (ec) return std::nullopt;
  return p;
}

struct CandidateList {
  std::vector<fs::path> paths;
  std::vector<std::string> texts;
  bool add(const fs::path& p) {
    std::string t = path_text(p);
    for (const auto& x : texts)
      if (x == t) return false;
    paths.push_back(p);
    texts.push_back(std::move(t));
    return true;
  }
};

std::string source_of(const fs::path& p) {
  const std::string where = ascii_lower(path_text(p));
  if (where.contains(".morvet")) return "morvet_home";
  if (where.contains("npm-global") || where.contains("node_modules/zevodov") || where.contains("node_modules\\zevodov"))
    return "npm";
  if (where.contains(".zivo")) return "legacy_zivo";
  return "path";
}

void replace_first_ci(std::string& text, std::string_view placeholder, const std::optional<std::string>& value) {
  if (!value) return;
  const std::string lower = ascii_lower(text);
  size_t at = lower.find(ascii_lower(placeholder));
  if (at == std::string::npos) return;
  text.replace(at, placeholder.size(), *value);
}

}  // namespace

void to_json(Json& j, const AgentCliResolution& r) {
  j = Json::object();
  j["found"] = r.found;
  j["path"] = json_or_null(r.path);
  j["version"] = json_or_null(r.version);
  j["source"] = r.source;
  j["candidatesTried"] = r.candidatesTried;
  j["cliAuthPresent"] = r.cliAuthPresent;
  j["versionSupported"] = json_or_null(r.versionSupported);
  j["minVersion"] = r.minVersion;
  j["recommendedVersion"] = r.recommendedVersion;
  j["meetsRecommended"] = json_or_null(r.meetsRecommended);
  j["agentPath"] = json_or_null(r.agentPath);
  j["agentVersion"] = json_or_null(r.agentVersion);
  j["agentBinarySkew"] = r.agentBinarySkew;
}

fs::path expand_home_path(std::string_view typed) {
  std::string text(trim_unicode(typed));
  if (text.empty()) return {};
  if (text == "~") return user_home_dir();
  if (starts_with(text, "~/") || starts_with(text, "~\\")) return user_home_dir() / text.substr(2);
  auto home_value = env_string("HOME");
  if (!home_value) home_value = env_string("USERPROFILE");
  replace_first_ci(text, "%USERPROFILE%", env_string("USERPROFILE"));
  replace_first_ci(text, "%HOME%", home_value);
  replace_first_ci(text, "%LOCALAPPDATA%", env_string("LOCALAPPDATA"));
  replace_first_ci(text, "%APPDATA%", env_string("APPDATA"));
  return fs::path(text);
}

bool is_zivo_home_binary(const fs::path& p) {
  const std::string t = ascii_lower(path_text(p));
  return t.contains("/.zivo/") || t.contains("\\.zivo\\") || t.contains("/.zivo\\");
}

bool is_morvet_cli_name(const fs::path& p) {
  const std::string name = lower_name(p);
  for (const char* base : {"morvet", "zevodov", "morvet-v1"})
    for (const char* ext : {"", ".exe", ".cmd", ".bat"})
      if (name == std::string(base) + ext) return true;
  return false;
}

std::optional<fs::path> find_in_search_path(std::string_view name, std::string_view search_path, const fs::path& cwd) {
  const fs::path n{std::string(name)};
  if (std::distance(n.begin(), n.end()) > 1) {
    fs::path candidate;
    if (n.is_absolute()) {
      candidate = n;
    } else {
      candidate = cwd;
      bool leading = true;
      for (const auto& part : n) {
        if (leading && part == ".") continue;
        leading = false;
        candidate /= part;
      }
    }
    if (passes_exec_test(candidate)) return candidate;
    return std::nullopt;
  }
  const auto home = env_string("HOME");
  size_t start = 0;
  while (start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    fs::path entry{std::string(search_path.substr(start, end - start))};
    if (home && !home->empty() && !entry.empty() && *entry.begin() == "~") {
      fs::path replaced(*home);
      for (auto it = std::next(entry.begin()); it != entry.end(); ++it) replaced /= *it;
      entry = replaced;
    }
    fs::path candidate = entry.empty() ? n : entry / n;
    if (passes_exec_test(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<fs::path> find_in_path(std::string_view name) {
  const auto cwd = current_dir();
  const fs::path n{std::string(name)};
  if (cwd && std::distance(n.begin(), n.end()) > 1) return find_in_search_path(name, "", *cwd);
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  return find_in_search_path(name, path, cwd.value_or(fs::path(".")));
}

int32_t score_cli_candidate(const fs::path& p, const std::optional<std::string>& version_line) {
  const std::string name = lower_name(p);
  const std::string where = ascii_lower(path_text(p));
  const std::string ver = ascii_lower(version_line.value_or(""));
  int64_t score = 0;
  if (in_list(name, {"morvet-v1", "morvet-v1.exe", "morvet-v1.cmd", "morvet-v1.bat"})) {
    score += 20000;
  } else if (in_list(name, {"zevodov", "zevodov.exe", "zevodov.cmd", "zevodov.bat"})) {
    score += 12000;
  } else if (in_list(name, {"morvet", "morvet.exe", "morvet.cmd", "morvet.bat"})) {
    score += 10000;
  } else if (in_list(name, {"agent", "agent.exe"})) {
    score += 500;
  } else if (in_list(name, {"zivo", "zivo.exe"})) {
    score += 100;
  }
  const bool in_npm_pkg = where.contains("node_modules/zevodov") || where.contains("node_modules\\zevodov");
  if (in_list(name, {"morvet", "morvet.exe", "morvet.cmd", "morvet.bat"}) && !in_npm_pkg &&
      (where.contains("/downloads/") || where.contains("\\downloads\\")))
    score -= 8000;
  if (where.contains("/.morvet/") || where.contains("\\.morvet\\")) score += 2000;
  if (in_npm_pkg || where.contains("npm-global") || where.contains("/.npm/") || where.contains("\\.npm\\"))
    score += 1500;
  if (is_zivo_home_binary(p)) score -= 8000;
  if (ver.contains("morvet")) {
    score += 1000;
  } else if (ver.contains("zivo")) {
    score -= 2000;
  }
  if (version_line) {
    if (auto token = extract_version_token(*version_line)) {
      if (auto t = parse_version_triple(*token)) {
        score += 10 * static_cast<int64_t>(std::min<uint64_t>(t->major, 99)) +
                 static_cast<int64_t>(std::min<uint64_t>(t->minor, 99));
      }
    }
  }
  return static_cast<int32_t>(score);
}

std::optional<std::string> probe_cli_version(const std::string& path, std::chrono::milliseconds timeout) {
  Command cmd(path, {"--version"});
  cmd.stdin_mode = Stdio::Null;
  prepare_child_env(cmd);
  // Only the first line is read: a page of it is plenty.
  auto out = run_child_output(std::move(cmd), timeout, kCliVersionOutputBytes);
  if (!out) return std::nullopt;
  if (out->timed_out) {
    log_emit(LogLevel::Warn, kProbeTarget,
             fmt::format("cli --version timed out after {}s — killing",
                         std::chrono::duration_cast<std::chrono::seconds>(timeout).count()),
             {{"path", path}});
    return std::nullopt;
  }
  const std::string so = is_valid_utf8(out->stdout_bytes) ? out->stdout_bytes : std::string();
  const std::string se = is_valid_utf8(out->stderr_bytes) ? out->stderr_bytes : std::string();
  if (out->status.success()) {
    std::string line = first_line(so);
    if (line.empty()) return std::nullopt;
    return line;
  }
  std::string line = first_line(se);
  if (line.empty()) return std::nullopt;
  const std::string lower = ascii_lower(line);
  if (lower.contains("morvet") || lower.contains("zivo") || extract_version_token(line)) return line;
  return std::nullopt;
}

std::optional<std::string> extract_version_token(std::string_view text) {
  auto accept = [](std::string_view piece) -> std::optional<std::string> {
    piece = trim_unicode(piece);
    while (!piece.empty() && (piece.front() == 'v' || piece.front() == 'V')) piece.remove_prefix(1);
    size_t dot = piece.find('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    for (char c : piece.substr(0, dot))
      if (c < '0' || c > '9') return std::nullopt;
    std::string_view after = piece.substr(dot + 1);
    after = after.substr(0, after.find('.'));
    if (after.empty() || after.front() < '0' || after.front() > '9') return std::nullopt;
    return std::string(piece);
  };
  size_t start = 0, i = 0;
  while (i <= text.size()) {
    size_t sep_len = 0;
    if (i < text.size()) {
      char c = text[i];
      sep_len = (c == ',' || c == '(' || c == ')') ? 1 : unicode_space_len(text.substr(i));
    }
    if (i == text.size() || sep_len > 0) {
      if (auto t = accept(text.substr(start, i - start))) return t;
      if (i == text.size()) break;
      i += sep_len;
      start = i;
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

std::optional<VersionTriple> parse_version_triple(std::string_view text) {
  text = trim_unicode(text);
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  text = text.substr(0, text.find_first_of("-+"));
  uint64_t parts[3] = {0, 0, 0};
  for (int idx = 0; idx < 3; ++idx) {
    size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    auto v = parse_decimal_u64(part);
    if (!v) return std::nullopt;
    parts[idx] = *v;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return VersionTriple{parts[0], parts[1], parts[2]};
}

bool is_executable_file(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool cli_auth_file_exists() {
  const fs::path home = user_home_dir();
  for (const fs::path& p :
       {home / ".morvet" / "auth.json", home / ".morvet" / ".morvet.json", home / ".zivo" / "auth.json"})
    if (is_regular_follow(p)) return true;
  return false;
}

AgentCliResolution resolve_agent_cli(const std::optional<std::string>& manual_path,
                                     std::chrono::milliseconds version_timeout) {
  const fs::path home = user_home_dir();
  CandidateList list;
  std::string manual_trimmed = manual_path ? std::string(trim_unicode(*manual_path)) : std::string();
  bool manual_accepted = false;
  if (!manual_trimmed.empty()) {
    const fs::path raw(manual_trimmed);
    const std::string name = lower_name(raw);
    manual_accepted =
        !is_zivo_home_binary(raw) && !in_list(name, {"agent", "agent.exe", "zivo", "zivo.exe"});
  }
  std::optional<std::string> manual_text;
  if (manual_accepted) {
    fs::path expanded = expand_home_path(manual_trimmed);
    if (!expanded.empty() && list.add(expanded)) manual_text = list.texts.back();
  }

  std::vector<fs::path> folders = {home / ".morvet/bin", home / ".npm-global/bin", home / ".npm-packages/bin",
                                   home / ".local/share/npm/bin"};
  auto prefix = env_string("NPM_CONFIG_PREFIX");
  if (!prefix) prefix = env_string("PREFIX");
  if (prefix) folders.push_back(fs::path(*prefix) / "bin");
  for (const char* f : {".local/bin", ".cargo/bin", ".bun/bin"}) folders.push_back(home / f);
  for (const char* f : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}) folders.push_back(f);
  for (const auto& folder : folders)
    for (int i = 0; i < 3; ++i) list.add(folder / kCliNames[i]);

  const auto cwd = current_dir();
  if (const char* path = std::getenv("PATH")) {
    if (cwd) {
      for (const char* name : kCliNames)
        if (auto hit = find_in_search_path(name, path, *cwd)) list.add(*hit);
    }
  }
  if (auto augmented = augment_child_path()) {
    for (const char* name : kCliNames)
      if (auto hit = find_in_search_path(name, *augmented, cwd.value_or(fs::path(".")))) list.add(*hit);
    std::string_view rest(*augmented);
    while (true) {
      size_t colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      if (!entry.empty())
        for (const char* name : kCliNames) {
          fs::path p = fs::path(std::string(entry)) / name;
          if (is_regular_follow(p)) list.add(p);
        }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  list.add(home / ".zivo/bin/agent");
  list.add(home / ".zivo/bin/zivo");
  {
    std::error_code ec;
    fs::directory_iterator it(home / ".zivo/downloads", ec), end;
    while (!ec && it != end) {
      const std::string name = it->path().filename().string();
      if (is_valid_utf8(name) && name.size() >= 5 && starts_with(name, "zivo-") && !ends_with(name, ".part") &&
          !name.contains(".tmp"))
        list.add(it->path());
      it.increment(ec);
    }
  }
  if (!manual_trimmed.empty()) {
    fs::path expanded = expand_home_path(manual_trimmed);
    if (!expanded.empty()) list.add(expanded);
  }

  AgentCliResolution r;
  r.candidatesTried = list.texts;
  r.cliAuthPresent = cli_auth_file_exists();

  struct Best {
    size_t index;
    int32_t score;
    std::optional<std::string> version;
    std::string source;
  };
  std::optional<Best> best_with, best_without;
  for (size_t i = 0; i < list.paths.size(); ++i) {
    const fs::path& p = list.paths[i];
    if (!is_executable_file(p)) continue;
    const bool is_manual = manual_text.has_value() && i == 0;
    std::string source = is_manual ? "manual" : source_of(p);
    auto version = probe_cli_version(p.string(), version_timeout);
    int32_t score = score_cli_candidate(p, version);
    if (is_manual) score = static_cast<int32_t>(static_cast<int64_t>(score) + kManualBonus);
    auto& slot = version ? best_with : best_without;
    if (!slot || score > slot->score) slot = Best{i, score, version, source};
  }
  const std::optional<Best>& chosen = best_with ? best_with : best_without;
  if (!chosen) return r;

  r.found = true;
  r.path = list.texts[chosen->index];
  r.version = chosen->version;
  r.source = chosen->source;
  std::optional<std::string> token = r.version ? extract_version_token(*r.version) : std::nullopt;
  if (token) {
    if (auto t = parse_version_triple(*token)) {
      r.versionSupported = t->major >= 1 || t->minor >= 3 || (t->minor == 2 && t->patch >= 112);
      r.meetsRecommended = t->major >= 11;
    }
  }
  std::vector<fs::path> companions;
  const fs::path chosen_path(std::string(trim_unicode(list.paths[chosen->index].string())));
  if (chosen_path.has_parent_path()) companions.push_back(chosen_path.parent_path() / "agent");
  companions.push_back(home / ".morvet/bin/agent");
  companions.push_back(home / ".zivo/bin/agent");
  for (const auto& c : companions) {
    struct stat st {};
    if (::stat(c.c_str(), &st) == 0) {
      r.agentPath = path_text(c);
      if (is_executable_file(c)) r.agentVersion = probe_cli_version(c.string(), version_timeout);
      break;
    }
  }
  if (token && r.agentVersion) {
    if (auto other = extract_version_token(*r.agentVersion)) r.agentBinarySkew = *token != *other;
  }
  return r;
}

}  // namespace morvet
