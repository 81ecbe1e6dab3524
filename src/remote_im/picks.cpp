// Trusted projects and session lists read for remote menus, and the pick resolvers over them.
#include "remote_im/picks.hpp"

#include <algorithm>
#include <array>
#include <functional>

#include <fmt/format.h>

#include "account/profiles.hpp"
#include "core/decimal.hpp"
#include "core/file_io.hpp"
#include "core/json_strict.hpp"
#include "core/ids.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"
#include "stores/sessions_index.hpp"

namespace morvet {

namespace {

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// The pick text with invisible spaces removed and every run of white space made one space.
std::string normalise_pick(std::string_view t) {
  static constexpr std::array<std::string_view, 5> kInvisible{"\xC2\xA0", "\xE2\x80\x8B", "\xE2\x80\x8C",
                                                              "\xE2\x80\x8D", "\xEF\xBB\xBF"};
  std::string cleaned;
  for (size_t i = 0; i < t.size();) {
    bool skipped = false;
    for (std::string_view inv : kInvisible) {
      if (t.substr(i).starts_with(inv)) {
        i += inv.size();
        skipped = true;
        break;
      }
    }
    if (skipped) continue;
    cleaned.push_back(t[i]);
    ++i;
  }
  std::string out;
  std::string_view rest = cleaned;
  bool pending_space = false;
  while (!rest.empty()) {
    if (size_t n = leading_space_len(rest)) {
      rest.remove_prefix(n);
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    size_t len = utf8_char_len(rest, 0);
    out.append(rest.substr(0, len));
    rest.remove_prefix(len);
  }
  return out;
}

bool all_ascii_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The name part of a pasted menu line ("12. Web" -> "Web"), else the whole text.
std::string pick_label(const std::string& n) {
  for (std::string_view sep : {std::string_view(". "), std::string_view("\xEF\xBC\x8E"), std::string_view(".")}) {
    size_t at = n.find(sep);
    if (at == std::string::npos) continue;
    std::string_view before = trim_unicode(std::string_view(n).substr(0, at));
    if (!all_ascii_digits(before)) return n;
    std::string_view after = trim_unicode(std::string_view(n).substr(at + sep.size()));
    return std::string(after.empty() ? before : after);
  }
  return n;
}

std::optional<size_t> in_range(std::string_view text, size_t count) {
  auto n = parse_pick_number(text);
  if (!n || *n == 0 || *n > count) return std::nullopt;
  return static_cast<size_t>(*n - 1);
}

}  // namespace

std::optional<uint64_t> parse_pick_number(std::string_view text) {
  return parse_decimal_u64(trim_unicode(text));
}

std::vector<TrustedProject> list_trusted_projects() {
  fs::path home = app_home_dir();
  if (home.empty()) return {};
  fs::path file = home / "projects.json";
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return {};
  auto text = read_whole_file(file, kSettingsFileCap);
  if (!text || !is_valid_utf8(*text)) return {};
  auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<TrustedProject> out;
  for (const Json& p : *parsed) {
    if (!p.is_object()) continue;
    auto trusted = p.find("trusted");
    auto id = p.find("id");
    auto path = p.find("path");
    if (trusted == p.end() || !trusted->is_boolean() || !trusted->get<bool>()) continue;
    if (id == p.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
    if (path == p.end() || !path->is_string() || path->get_ref<const std::string&>().empty()) continue;
    auto name = p.find("name");
    TrustedProject t;
    t.id = id->get<std::string>();
    t.name = name != p.end() && name->is_string() ? name->get<std::string>() : t.id;
    t.path = path->get<std::string>();
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<SessionListEntry> list_project_sessions(const std::optional<std::string>& project_id) {
  if (!project_id || project_id->empty()) return {};
  std::vector<SessionListEntry> out;
  for (const SessionMeta& m : load_sessions_index()) {
    if (m.archived || m.projectId != project_id) continue;
    out.push_back({m.id, m.title, format_rfc3339_utc_offset(m.updatedAt), *project_id, m.agentSessionId});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const SessionListEntry& a, const SessionListEntry& b) { return a.updatedAt > b.updatedAt; });
  return out;
}

Result<ScopeBinding> resolve_project_pick(const std::vector<TrustedProject>& projects, std::string_view text) {
  auto bind = [](const TrustedProject& p) {
    ScopeBinding b = new_scope_binding(p.path);
    b.projectId = p.id;
    return b;
  };
  auto not_found = [&] { return fail(fmt::format("project_not_found:{}", text)); };
  const std::string_view t = trim_unicode(text);
  for (const auto& p : projects) {
    if (p.id == t) return bind(p);
  }
  if (t.size() >= 8 && t.starts_with("project:")) {
    for (const auto& p : projects) {
      if (p.id == t.substr(8)) return bind(p);
    }
  }
  const std::string n = normalise_pick(t);
  if (n.empty()) return not_found();
  for (std::string_view sep : {".", "\xEF\xBC\x8E", "\xE3\x80\x81", "\xE3\x80\x82", ") ", ")"}) {
    size_t at = n.find(sep);
    if (at == std::string::npos) continue;
    if (auto i = in_range(std::string_view(n).substr(0, at), projects.size())) return bind(projects[*i]);
  }
  if (auto i = in_range(n, projects.size())) return bind(projects[*i]);
  const std::string label = pick_label(n);
  const std::string label_lower = ascii_lower(label);
  // Each test runs over every project before the next, weaker one: an exact name elsewhere in the list
  // beats a folder that merely contains the text. An empty needle would match anything: not tried.
  const std::vector<std::function<bool(const TrustedProject&)>> tests{
      [&](const TrustedProject& p) { return p.id == label; },
      [&](const TrustedProject& p) { return p.id == n; },
      [&](const TrustedProject& p) { return equals_ascii_ci(p.name, label); },
      [&](const TrustedProject& p) { return equals_ascii_ci(p.name, n); },
      [&](const TrustedProject& p) {
        return !label.empty() && std::string_view(ascii_lower(p.name)).contains(label_lower);
      },
      [&](const TrustedProject& p) { return !label.empty() && p.path.contains(label); },
      [&](const TrustedProject& p) { return p.path.contains(n); },
  };
  for (const auto& test : tests) {
    for (const auto& p : projects) {
      if (test(p)) return bind(p);
    }
  }
  return not_found();
}

Result<ScopeBinding> resolve_session_pick(const ScopeBinding& binding, const std::vector<SessionListEntry>& sessions,
                                          std::string_view text) {
  auto pick = [&](const SessionListEntry& e) {
    ScopeBinding b = binding;
    b.localSessionId = e.id;
    if (!e.projectId.empty()) b.projectId = e.projectId;
    std::string_view agent = e.agentSessionId ? trim_unicode(*e.agentSessionId) : std::string_view();
    b.agentSessionId = agent.empty() ? e.id : std::string(agent);
    b.pendingMode = PendingMode::Resume;
    b.contextUsage.reset();
    b.lastCompact.reset();
    return b;
  };
  auto same_id = [](const SessionListEntry& e, std::string_view s) { return e.id == s || e.agentSessionId == s; };
  for (const auto& e : sessions) {
    if (same_id(e, text)) return pick(e);
  }
  const std::string_view t = trim_unicode(text);
  if (!t.empty()) {
    if (auto i = in_range(t, sessions.size())) return pick(sessions[*i]);
    for (const auto& e : sessions) {
      if (same_id(e, t) || equals_ascii_ci(e.title, t)) return pick(e);
    }
  }
  return fail(fmt::format("session_not_found:{}", text));
}

Result<std::string> resolve_account_pick(const std::vector<SavedAccount>& accounts, std::string_view text) {
  const std::string_view t = trim_unicode(text);
  if (t.empty()) return fail("empty pick");
  if (accounts.empty()) return fail("no saved accounts");
  if (auto n = parse_pick_number(t)) {
    if (*n == 0 || *n > accounts.size()) return fail(fmt::format("index out of range (1\u2013{})", accounts.size()));
    return accounts[*n - 1].id;
  }
  for (const auto& a : accounts) {
    if (a.id == t) return a.id;
  }
  const std::string q = ascii_lower(t);
  auto equal = [&](const std::optional<std::string>& v) { return v && ascii_lower(*v) == q; };
  std::vector<const SavedAccount*> hits;
  for (const auto& a : accounts) {
    if (ascii_lower(a.label) == q || equal(a.email) || equal(a.displayName)) hits.push_back(&a);
  }
  if (hits.size() > 1) return fail("ambiguous account name");
  if (hits.empty()) {
    auto has = [&](const std::optional<std::string>& v) { return v && std::string_view(ascii_lower(*v)).contains(q); };
    for (const auto& a : accounts) {
      if (std::string_view(ascii_lower(a.label)).contains(q) || has(a.email)) hits.push_back(&a);
    }
  }
  if (hits.size() != 1) return fail(fmt::format("account not found: {}", t));
  return hits.front()->id;
}

TurnTarget turn_target(const ScopeBinding& binding) {
  if (binding.pendingMode != PendingMode::New && binding.agentSessionId) {
    std::string_view id = trim_unicode(*binding.agentSessionId);
    if (!id.empty()) return {binding.workDir, std::string(id)};
  }
  return {binding.workDir, std::nullopt};
}

}  // namespace morvet
