// Saved account profiles: the index, the snapshots, save, switch, rename and remove.
#include "account/profiles.hpp"

#include <fmt/format.h>

#include <mutex>
#include <system_error>

#include "account/membership.hpp"
#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"

namespace morvet {

namespace {
constexpr const char* kAccountProfilesLog = "morvet_gui_lib::account_profiles";

// One read-modify-write of the index at a time within the process.
std::mutex& index_mutex() {
  static std::mutex m;
  return m;
}

std::string now_text() {
  std::string s = format_rfc3339_utc(utc_now());
  if (!s.empty() && s.back() == 'Z') s.replace(s.size() - 1, 1, "+00:00");
  return s;
}

// Copies the login bytes into a 0600 snapshot, replaced atomically.
Status copy_private(const fs::path& src, const fs::path& dest) {
  auto bytes = read_whole_file(src, kSettingsFileCap);
  if (!bytes) return fail(bytes.error());
  return write_private_file(dest, *bytes);
}

Status save_index_locked(const AccountsIndex& index) { return save_accounts_index(index); }
}  // namespace

Json saved_account_json(const SavedAccount& a) {
  return Json{{"id", a.id},
              {"email", json_or_null(a.email)},
              {"displayName", json_or_null(a.displayName)},
              {"label", a.label},
              {"updatedAt", a.updatedAt}};
}

fs::path accounts_index_path() { return app_home_dir() / "accounts" / "index.json"; }

std::optional<fs::path> account_snapshot_path(std::string_view id) {
  const std::string t(trim_unicode(id));
  if (t.empty() || t == "." || t == ".." || t.find('/') != std::string::npos || t.find('\\') != std::string::npos ||
      t.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return app_home_dir() / "accounts" / t / "auth.json";
}

AccountsIndex load_accounts_index() {
  const fs::path p = accounts_index_path();
  if (!is_regular_file_path(p)) return {};
  auto text = read_whole_file(p, kSettingsFileCap);
  if (!text) return {};
  auto doc = parse_json_strict(*text);
  if (!doc || !doc->is_object()) return {};
  AccountsIndex idx;
  auto opt_field = [](const Json& o, const char* k, std::optional<std::string>& out) {
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto req_field = [](const Json& o, const char* k, std::string& out) {
    auto it = o.find(k);
    if (it == o.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!opt_field(*doc, "activeId", idx.activeId)) return {};
  if (auto it = doc->find("profiles"); it != doc->end()) {
    if (!it->is_array()) return {};
    for (const auto& v : *it) {
      SavedAccount a;
      if (!v.is_object() || !req_field(v, "id", a.id) || !opt_field(v, "email", a.email) ||
          !opt_field(v, "displayName", a.displayName) || !req_field(v, "label", a.label) ||
          !req_field(v, "updatedAt", a.updatedAt)) {
        return {};
      }
      idx.profiles.push_back(std::move(a));
    }
  }
  return idx;
}

Status save_accounts_index(const AccountsIndex& index) {
  Json profiles = Json::array();
  for (const auto& a : index.profiles) profiles.push_back(saved_account_json(a));
  Json doc{{"activeId", json_or_null(index.activeId)}, {"profiles", std::move(profiles)}};
  return write_private_file(accounts_index_path(), doc.dump(2));
}

std::string default_account_label(const AccountProfile& p) {
  if (p.email) return *p.email;
  if (p.displayName) return *p.displayName;
  return "Morvet account";
}

Result<SavedAccount> save_account_snapshot(std::optional<std::string_view> label) {
  // The copied file and the e-mail and label read from it come from the same login file.
  fs::path source = cli_auth_json_path();
  if (!is_regular_file_path(source)) source = agent_home_auth_json_path();
  if (!is_regular_file_path(source)) return fail("No auth.json found. Sign in first.");
  AccountProfile login = parse_auth_json_file(source).value_or(AccountProfile{});
  if (!login.signedIn) return fail("Not signed in — log in first, then save the account.");
  const std::string given = label ? std::string(trim_unicode(*label)) : std::string();

  std::lock_guard<std::mutex> g(index_mutex());
  AccountsIndex idx = load_accounts_index();
  const std::string now = now_text();
  SavedAccount* existing = nullptr;
  if (login.email) {
    for (auto& a : idx.profiles) {
      if (a.email && *a.email == *login.email) {
        existing = &a;
        break;
      }
    }
  }
  if (existing) {
    // An index entry whose id is not one plain path component is never written through.
    auto snap = account_snapshot_path(existing->id);
    if (!snap) return fail("account snapshot not found: " + existing->id);
    if (auto st = copy_private(source, *snap); !st) return fail(st.error());
    existing->email = login.email;
    existing->displayName = login.displayName;
    if (!given.empty()) existing->label = given;
    else if (existing->label.empty()) existing->label = default_account_label(login);
    existing->updatedAt = now;
    idx.activeId = existing->id;
    SavedAccount out = *existing;
    if (auto st = save_index_locked(idx); !st) return fail(st.error());
    log::info(kAccountProfilesLog, "account_profiles: updated snapshot id={}", out.id);
    return out;
  }
  SavedAccount a;
  a.id = make_uuid_v4();
  if (auto st = copy_private(source, *account_snapshot_path(a.id)); !st) return fail(st.error());
  a.email = login.email;
  a.displayName = login.displayName;
  a.label = given.empty() ? default_account_label(login) : given;
  a.updatedAt = now;
  idx.profiles.push_back(a);
  idx.activeId = a.id;
  if (auto st = save_index_locked(idx); !st) return fail(st.error());
  log::info(kAccountProfilesLog, "account_profiles: saved new snapshot id={}", a.id);
  return a;
}

Result<AccountProfile> switch_account_profile(std::string_view id) {
  const std::string t(trim_unicode(id));
  if (t.empty()) return fail("empty account id");
  auto snap = account_snapshot_path(t);
  if (!snap || !is_regular_file_path(*snap)) return fail("account snapshot not found: " + t);
  auto snapshot_login = parse_auth_json_file(*snap);
  // A snapshot that is not a signed-in login never replaces the working one.
  if (!snapshot_login || !snapshot_login->signedIn) {
    return fail("Switched auth file but profile still unsigned-in. Snapshot may be corrupt.");
  }
  const fs::path dest = cli_home_dir() / "auth.json";
  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  if (ec) return fail(ec.message());
  std::optional<std::string> previous;
  if (is_regular_file_path(dest)) {
    auto old = read_whole_file(dest, kSettingsFileCap);
    if (!old) return fail(fmt::format("write ~/.morvet/auth.json: {}", old.error()));
    previous = std::move(*old);
  }
  if (auto st = copy_private(*snap, dest); !st) return fail(fmt::format("write ~/.morvet/auth.json: {}", st.error()));
  AccountProfile now_login = read_auth_json();
  if (!now_login.signedIn) {
    // Another login file outranks the restored one: put the working login back.
    if (previous) (void)write_private_file(dest, *previous);
    else fs::remove(dest, ec);
    return fail("Switched auth file but profile still unsigned-in. Snapshot may be corrupt.");
  }
  if (auto st = sync_agent_home_auth_json(); !st) {
    log::warn(kAccountProfilesLog, "account_profiles: agent-home sync after switch: {}", st.error());
  }
  {
    std::lock_guard<std::mutex> g(index_mutex());
    AccountsIndex idx = load_accounts_index();
    idx.activeId = t;
    (void)save_index_locked(idx);
  }
  log::info(kAccountProfilesLog, "account_profiles: switched to id={}", t);
  return now_login;
}

Result<SavedAccount> rename_account_profile(std::string_view id, std::string_view label) {
  const std::string l(trim_unicode(label));
  if (l.empty()) return fail("label empty");
  std::lock_guard<std::mutex> g(index_mutex());
  AccountsIndex idx = load_accounts_index();
  for (auto& a : idx.profiles) {
    if (a.id == id) {
      a.label = l;
      a.updatedAt = now_text();
      if (auto st = save_index_locked(idx); !st) return fail(st.error());
      return a;
    }
  }
  return fail(fmt::format("account not found: {}", id));
}

Status remove_account_profile(std::string_view id) {
  const std::string t(trim_unicode(id));
  std::lock_guard<std::mutex> g(index_mutex());
  AccountsIndex idx = load_accounts_index();
  const size_t before = idx.profiles.size();
  std::erase_if(idx.profiles, [&](const SavedAccount& a) { return a.id == t; });
  if (idx.profiles.size() == before) return fail("account not found: " + t);
  if (idx.activeId == t) {
    idx.activeId = idx.profiles.empty() ? std::nullopt : std::optional<std::string>(idx.profiles.front().id);
  }
  if (auto st = save_index_locked(idx); !st) return st;
  if (auto snap = account_snapshot_path(t)) {
    std::error_code ec;
    if (fs::is_directory(snap->parent_path(), ec)) fs::remove_all(snap->parent_path(), ec);
  }
  return {};
}

}  // namespace morvet
