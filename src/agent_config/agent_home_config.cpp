// The agent home's config.toml: paths, the shared-mode guard, the line editors and the serialised edit cycle.
#include "agent_config/agent_home_config.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "agent_config/memory_text.hpp"
#include "agent_config/toml_lines.hpp"
#include "agent_config/toml_value.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

bool ends_with_lf(std::string_view s) { return !s.empty() && s.back() == '\n'; }

bool has_control(std::string_view v) {
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// A verbatim value, unless it holds a control character: then a basic string, so it stays on its line.
std::string render_verbatim(std::string_view value) {
  return has_control(value) ? toml_basic_string(value) : std::string(value);
}

// The key of an editor's line: the trimmed text before '=', or the whole trimmed line without one.
bool is_editor_key(const TomlLine& l, std::string_view key) {
  return (l.kind == TomlLineKind::KeyValue ? l.key : l.trimmed) == key;
}

std::string append_table(std::string_view text, std::string_view header, std::string_view new_line) {
  return append_toml_block(text, "\n", fmt::format("{}\n{}\n", header, new_line));
}

// How a replaced key line's text ends: like the input, or always with a line feed.
enum class ReplaceLf { LikeInput, Always };

// The first table of that header is edited; its end is the next line opening another table.
std::string upsert_in_table(std::string_view text, std::string_view header, std::string_view key,
                            std::string_view new_line, ReplaceLf replace_lf) {
  TomlDocument doc(text);
  const auto table = doc.find_table_span(header);
  if (!table) return append_table(text, header, new_line);
  const auto same_key = [&](const TomlLine& l) { return !l.opens_bracket() && is_editor_key(l, key); };
  const bool replaced = doc.set_table_key(*table, same_key, std::string(new_line));
  return doc.text(replaced && replace_lf == ReplaceLf::LikeInput ? TomlFinalLf::LikeInput : TomlFinalLf::Always);
}

std::mutex g_paths_mu;
std::map<std::string, std::shared_ptr<std::mutex>> g_path_locks;

std::shared_ptr<std::mutex> lock_for(const fs::path& path) {
  std::lock_guard<std::mutex> g(g_paths_mu);
  auto& slot = g_path_locks[path.lexically_normal().string()];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}


}  // namespace

std::string_view session_mode_word(std::string_view mode) {
  return is_shared_session_mode(mode) ? "shared" : "independent";
}

fs::path app_agent_home_dir() { return app_home_dir() / "agent-home"; }

fs::path agent_home_config_path() { return app_agent_home_dir() / "config.toml"; }

fs::path agent_config_toml_path(std::string_view mode) {
  if (is_shared_session_mode(mode)) return agent_home_dir("shared") / "config.toml";
  (void)ensure_app_home();
  return agent_home_config_path();
}

Result<fs::path> resolve_agent_home_config_for_write(std::string_view mode) {
  if (is_shared_session_mode(mode)) return fail(kSharedConfigRefusal);
  (void)ensure_app_home();
  return agent_home_config_path();
}

std::string toml_basic_string(std::string_view value) {
  std::string out = "\"";
  for (unsigned char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\t': out.push_back('\t'); break;  // allowed as it is inside a basic string
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{:04X}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string upsert_toml_top_level_key(std::string_view text, std::string_view key, std::string_view value) {
  const std::string new_line = fmt::format("{} = {}", key, render_verbatim(value));
  TomlDocument doc(text);
  const size_t end = doc.find_line(0, doc.size(), [](const TomlLine& l) { return l.is_header(); }).value_or(doc.size());
  if (auto at = doc.find_line(0, end, [&](const TomlLine& l) { return is_editor_key(l, key); })) {
    doc.set_line(*at, new_line);
    return doc.text(TomlFinalLf::LikeInput);
  }
  if (end < doc.size()) {
    doc.insert_line(end, new_line);
    return doc.text(TomlFinalLf::Always);
  }
  return append_toml_block(text, "\n", new_line + "\n");
}

std::string upsert_toml_section_key(std::string_view text, std::string_view section, std::string_view key,
                                    std::string_view value, bool quote) {
  const std::string header = fmt::format("[{}]", section);
  const std::string new_line =
      fmt::format("{} = {}", key, quote ? toml_basic_string(value) : render_verbatim(value));
  return upsert_in_table(text, header, key, new_line, ReplaceLf::LikeInput);
}

std::string upsert_toml_ui_key(std::string_view text, std::string_view key, std::string_view value, bool quoted) {
  const std::string new_line =
      fmt::format("{} = {}", key, quoted ? toml_basic_string(value) : render_verbatim(value));
  return upsert_in_table(text, "[ui]", key, new_line, ReplaceLf::Always);
}

Status edit_agent_config_file(const fs::path& path, const std::function<std::string(const std::string&)>& edit,
                              std::string_view write_error_prefix) {
  return edit_agent_config_file_if(
      path, [&](const std::string& text) { return std::optional<std::string>(edit(text)); }, write_error_prefix);
}

Status edit_agent_config_file_if(const fs::path& path,
                                 const std::function<std::optional<std::string>(const std::string&)>& edit,
                                 std::string_view write_error_prefix) {
  const auto mu = lock_for(path);
  std::lock_guard<std::mutex> g(*mu);
  std::string text;
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      // A missing file (or folder) starts from nothing; any other failure leaves the file alone.
      if (err != ENOENT && err != ENOTDIR) return fail(fmt::format("read config: {}", errno_text(err)));
    } else {
      char buf[8192];
      while (true) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0) {
          if (errno == EINTR) continue;
          const int err = errno;
          ::close(fd);
          return fail(fmt::format("read config: {}", errno_text(err)));
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
      if (!is_valid_utf8(text)) {
        return fail(fmt::format("read config: {} is not valid UTF-8; left untouched", path.string()));
      }
    }
  }
  const std::optional<std::string> edited = edit(text);
  if (!edited) return {};
  const std::string& next = *edited;
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(fmt::format("{}{}", write_error_prefix, ec.message()));
  }
  // A link (a config kept with the user's dotfiles) stays a link: the file it leads to is replaced.
  fs::path target = path;
  if (fs::is_symlink(path, ec)) {
    const fs::path real = fs::canonical(path, ec);
    if (!ec) target = real;
  }
  // The agent may read the file at any moment, and a kill may come mid-write: readers see the old
  // text or the new, never an empty file. It holds provider keys: the owner's alone.
  if (auto st = replace_whole_file(target, next, mode_t{0600}); !st) {
    return fail(fmt::format("{}{}", write_error_prefix, st.error()));
  }
  return {};
}

Result<std::optional<fs::path>> sync_top_level_config_keys(
    std::string_view mode, const std::vector<std::pair<std::string, std::string>>& keys) {
  if (is_shared_session_mode(mode)) return std::optional<fs::path>{};
  auto path = resolve_agent_home_config_for_write(mode);
  if (!path) return fail(path.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return fail(fmt::format("create agent-home: {}", ec.message()));
  auto st = edit_agent_config_file(
      *path,
      [&](const std::string& text) {
        std::string out = text;
        for (const auto& [k, v] : keys) out = upsert_toml_top_level_key(out, k, v);
        return out;
      },
      "write config: ");
  if (!st) return fail(st.error());
  return std::optional<fs::path>(*path);
}

Result<std::optional<fs::path>> sync_section_config_key(std::string_view mode, std::string_view section,
                                                        std::string_view key, std::string_view value) {
  if (is_shared_session_mode(mode)) return std::optional<fs::path>{};
  (void)ensure_app_home();
  const fs::path path = agent_home_config_path();
  auto st = edit_agent_config_file(
      path, [&](const std::string& text) { return upsert_toml_section_key(text, section, key, value, false); });
  if (!st) return fail(st.error());
  return std::optional<fs::path>(path);
}

namespace {

fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

}  // namespace

bool is_same_path(const fs::path& a, const fs::path& b) {
  if (path_components_eq(a, b)) return true;
  return path_components_eq(canonical_or_self(a), canonical_or_self(b));
}

Result<fs::path> guard_agent_home_config_path(const fs::path& path) {
  const fs::path allowed = agent_home_config_path();
  const fs::path home = app_agent_home_dir();
  if (!is_same_path(path, allowed)) {
    return fail(fmt::format("path not allowed: only agent-home config.toml may be edited ({})", path_text(allowed)));
  }
  fs::path trimmed = path;
  while (!trimmed.empty() && trimmed.filename().empty() && trimmed != trimmed.root_path()) {
    trimmed = trimmed.parent_path();
  }
  const fs::path parent = trimmed.has_relative_path() ? trimmed.parent_path() : trimmed;
  if (is_same_path(parent, home)) return allowed;
  std::error_code e1, e2;
  const fs::path cp = fs::canonical(parent, e1);
  const fs::path ch = fs::canonical(home, e2);
  if (!e1 && !e2 && path_starts_with(cp, ch)) return allowed;
  if (path_components_eq(parent, home) || path_components_eq(path, allowed)) return allowed;
  return fail("path not under agent-home");
}

CappedConfigText read_config_text_capped(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec || !fs::is_regular_file(st)) return {};
  const auto size = fs::file_size(path, ec);
  if (ec) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string bytes(static_cast<size_t>(std::min<uintmax_t>(size, kConfigReadCap)), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return {};
  bytes.resize(static_cast<size_t>(in.gcount()));
  CappedConfigText out{utf8_lossy(bytes), true};
  if (size > kConfigReadCap) out.text += "\n# \u2026 [truncated] \u2026\n";
  return out;
}

std::string toml_value_text(std::string_view value) {
  const std::string_view t = trim_unicode(value);
  if (auto v = parse_toml_value(t); v && v->is_string()) return v->get<std::string>();
  if (t.size() >= 2 && ((t.front() == '"' && t.back() == '"') || (t.front() == '\'' && t.back() == '\''))) {
    return std::string(t.substr(1, t.size() - 2));
  }
  return std::string(trim_unicode(t.substr(0, t.find('#'))));
}

std::optional<bool> parse_toml_bool(std::string_view value) {
  std::string_view t = trim_unicode(value);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  while (!t.empty() && t.front() == '\'') t.remove_prefix(1);
  while (!t.empty() && t.back() == '\'') t.remove_suffix(1);
  const std::string lower = ascii_lower(t);
  if (lower == "true") return true;
  if (lower == "false") return false;
  return std::nullopt;
}

namespace {

constexpr std::string_view kConfigSecretKeys[] = {
    "api_key",       "apikey",         "api-key",       "secret",     "password",       "passwd",
    "token",         "authorization",  "bearer",        "private_key", "deployment_key", "client_secret",
    "access_token",  "refresh_token",  "auth_token",    "webhook_secret", "channel_secret", "channel_access_token"};
constexpr std::string_view kConfigTokenPrefixes[] = {"sk-", "morvet-", "ghp_", "gho_", "dep_"};

std::string redact_config_line(std::string_view line) {
  const std::string lower = ascii_lower(line);
  const size_t eq = line.find('=');
  if (eq != std::string_view::npos) {
    const std::string_view key_part = std::string_view(lower).substr(0, eq);
    for (std::string_view k : kConfigSecretKeys) {
      if (key_part.find(k) != std::string_view::npos) return fmt::format("{} {}", line.substr(0, eq + 1), kSecretMarker);
    }
  }
  return mask_token_prefixes(line, kConfigTokenPrefixes);
}

}  // namespace

std::string redact_config_secrets(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : text_lines(text)) out.push_back(redact_config_line(line));
  std::string joined = join_lines(out);
  if (ends_with_lf(text) && !ends_with_lf(joined)) joined.push_back('\n');
  return joined;
}

std::vector<ConfigScanLine> scan_config_lines(std::string_view text, bool empty_header_is_top) {
  std::vector<ConfigScanLine> out;
  std::optional<std::string> table;
  const TomlDocument doc(text);
  for (size_t i = 0; i < doc.size(); ++i) {
    const TomlLine l = doc.line(i);
    if (l.is_header()) {
      if (l.name.empty() && empty_header_is_top) table.reset();
      else table = std::string(l.name);
      continue;
    }
    if (l.kind == TomlLineKind::KeyValue) out.push_back({table, std::string(l.key), doc.value_text(i)});
  }
  return out;
}

Result<fs::path> patch_agent_home_config(std::string_view mode, std::string_view subject,
                                         std::string_view warn_on_redacted,
                                         const std::function<std::string(const std::string&)>& edit) {
  if (is_shared_session_mode(mode)) {
    return fail(subject.empty() ? std::string(kSharedModeEditRefusal)
                                : fmt::format("{} {}", kSharedModeEditRefusal, subject));
  }
  (void)ensure_app_home();
  auto path = guard_agent_home_config_path(agent_home_config_path());
  if (!path) return fail(path.error());
  std::error_code ec;
  if (path->has_parent_path()) {
    fs::create_directories(path->parent_path(), ec);
    if (ec) return fail(fmt::format("create agent-home: {}", ec.message()));
  }
  const std::string warn(warn_on_redacted);
  auto st = edit_agent_config_file(
      *path,
      [&](const std::string& text) {
        if (text.find(kSecretMarker) != std::string::npos) log::warn("morvet_gui_lib::agent_home_config", "{}", warn);
        return edit(text);
      },
      "write config: ");
  if (!st) return fail(st.error());
  return *path;
}

}  // namespace morvet
