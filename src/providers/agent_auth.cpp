// The agent CLI's login files: profile and token reads, the agent-home mirror and its removal.
#include "providers/agent_auth.hpp"

#include <fmt/format.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <tuple>

#include "core/file_io.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/open_inside.hpp"
#include "core/paths.hpp"
#include "core/store_lock.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"
#include "stores/redact.hpp"
#include "stores/stored_secret_files.hpp"

namespace morvet {

namespace {
constexpr const char* kAccountLog = "morvet_gui_lib::account";

std::optional<std::string> text_member(const SortedJson& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool non_empty_text(const SortedJson& o, const char* key) {
  auto v = text_member(o, key);
  return v && !v->empty();
}

// `key` decides whenever present; `access_token` only without it.
std::optional<std::string> entry_token(const SortedJson& e) {
  const char* k = e.contains("key") ? "key" : "access_token";
  auto v = text_member(e, k);
  if (v && !v->empty()) return v;
  return std::nullopt;
}

// Why a login file was not opened: missing, a link out of its folder (logged), or the system's error.
WholeFile login_refusal(const fs::path& path, int err) {
  WholeFile out;
  out.cap = kSettingsFileCap;
  out.err = err;
  if (err == ENOENT || err == ENOTDIR) {
    out.kind = WholeFile::Kind::Missing;
  } else if (err == ELOOP || err == EXDEV) {
    out.kind = WholeFile::Kind::Link;
    log::warn(kAccountLog, "account: {} is a link out of its folder; not copied", path.string());
  } else {
    out.kind = WholeFile::Kind::Failed;
  }
  return out;
}

std::optional<SortedJson> parse_json_text(const std::string& text) {
  SortedJson doc = parse_json_or_discarded<SortedJson>(text);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}
}  // namespace

Json account_profile_json(const AccountProfile& p) {
  Json j = Json::object();
  j["signedIn"] = p.signedIn;
  j["authMode"] = json_or_null(p.authMode);
  j["email"] = json_or_null(p.email);
  j["displayName"] = json_or_null(p.displayName);
  j["userId"] = json_or_null(p.userId);
  j["teamId"] = json_or_null(p.teamId);
  j["principalType"] = json_or_null(p.principalType);
  j["expiresAt"] = json_or_null(p.expiresAt);
  j["expired"] = p.expired;
  j["hasRefresh"] = p.hasRefresh;
  j["oidcIssuer"] = json_or_null(p.oidcIssuer);
  return j;
}

fs::path cli_auth_json_path() {
  if (const char* v = std::getenv("MORVET_HOME"); v != nullptr && is_valid_utf8(v)) {
    fs::path explicit_file = fs::path(v) / "auth.json";
    if (is_regular_file_path(explicit_file)) return explicit_file;
  }
  return cli_home_dir() / "auth.json";
}

fs::path agent_home_auth_json_path() { return app_home_dir() / "agent-home" / "auth.json"; }

std::optional<SortedJson> find_auth_credential_entry(const SortedJson& doc) {
  if (!doc.is_object()) return std::nullopt;
  std::optional<SortedJson> fallback;
  for (const auto& [key, value] : doc.items()) {
    if (value.is_object() &&
        (non_empty_text(value, "key") || non_empty_text(value, "access_token") || non_empty_text(value, "refresh_token"))) {
      return value;
    }
    if (!fallback) fallback = value;
  }
  return fallback;
}

std::optional<AccountProfile> parse_auth_json_file(const fs::path& path) {
  if (!is_regular_file_path(path)) return std::nullopt;
  auto text = read_whole_file(path, kSettingsFileCap);
  if (!text) {
    log::warn(kAccountLog, "account: read auth.json failed: {}", text.error());
    return std::nullopt;
  }
  if (auto depth = check_json_depth(*text); !depth) {
    log::warn(kAccountLog, "account: parse auth.json failed: {}", depth.error());
    return std::nullopt;
  }
  SortedJson doc;
  try {
    doc = SortedJson::parse(*text);
  } catch (const std::exception& e) {
    log::warn(kAccountLog, "account: parse auth.json failed: {}", e.what());
    return std::nullopt;
  }
  AccountProfile p;
  SortedJson entry = find_auth_credential_entry(doc).value_or(SortedJson(nullptr));
  if (!entry.is_object()) return p;
  p.email = text_member(entry, "email");
  std::string joined = text_member(entry, "first_name").value_or("") + " " + text_member(entry, "last_name").value_or("");
  std::string name(trim_unicode(joined));
  p.displayName = name.empty() ? p.email : std::optional<std::string>(name);
  p.expiresAt = text_member(entry, "expires_at");
  if (p.expiresAt) {
    if (auto t = parse_rfc3339(*p.expiresAt)) p.expired = *t < utc_now();
  }
  p.hasRefresh = non_empty_text(entry, "refresh_token");
  p.signedIn = entry_token(entry).has_value() || p.hasRefresh;
  p.authMode = text_member(entry, "auth_mode");
  p.teamId = text_member(entry, "team_id");
  p.principalType = text_member(entry, "principal_type");
  p.oidcIssuer = text_member(entry, "oidc_issuer");
  p.userId = entry.contains("user_id") ? text_member(entry, "user_id") : text_member(entry, "principal_id");
  return p;
}

AccountProfile read_auth_json() {
  const fs::path a = cli_auth_json_path();
  const fs::path b = cli_home_dir() / "auth.json";
  auto pa = parse_auth_json_file(a);
  if (path_components_eq(a, b)) return pa.value_or(AccountProfile{});
  auto pb = parse_auth_json_file(b);
  if (!pa || !pb) return pb ? *pb : pa.value_or(AccountProfile{});
  auto rank = [](const AccountProfile& p) { return std::tuple(p.signedIn, p.hasRefresh, !p.expired); };
  return rank(*pa) > rank(*pb) ? *pa : *pb;
}

std::optional<std::string> read_auth_json_token(const fs::path& path) {
  auto text = read_whole_file(path, kSettingsFileCap);
  if (!text) return std::nullopt;
  auto doc = parse_json_text(*text);
  if (!doc) return std::nullopt;
  auto entry = find_auth_credential_entry(*doc);
  if (!entry || !entry->is_object()) return std::nullopt;
  return entry_token(*entry);
}

WholeFile read_login_file(const fs::path& path) {
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  auto dir = open_folder(folder);
  if (!dir) return login_refusal(path, dir.error());
  InsideOpen how;
  how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
  how.links = InsideLinks::Inside;
  how.root = folder;
  auto opened = open_inside(dir->fd, path.filename(), how);
  if (!opened) return login_refusal(path, opened.error());
  return read_fd_whole(opened->fd.fd, kSettingsFileCap, path.string());
}

Status copy_auth_json_if_changed(const fs::path& src, const fs::path& dest) {
  if (path_components_eq(src, dest)) return {};
  if (dest.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  WholeFile login = read_login_file(src);
  if (!login.read()) {
    const std::string why = login.kind == WholeFile::Kind::Link ? "a link out of its folder" : login.why();
    return fail(fmt::format("failed to read auth.json for sync: {} (src={})", why, src.string()));
  }
  const std::string& bytes = login.text;
  if (auto old = read_whole_file(dest, kSettingsFileCap); old && *old == bytes) return {};
  // A token file: created 0600 and renamed into place, never readable by others even for a moment.
  StoreWriteOptions o;
  o.mode = 0600;
  if (auto st = locked_atomic_write(dest, bytes, o); !st) {
    return fail(fmt::format("failed to sync auth.json → agent-home: {} (src={}, dest={})", st.error(), src.string(),
                            dest.string()));
  }
  // The copy is a login the app now stores: its tokens are masked in every log line from here on.
  (void)stored_secret_values();
  log::info(kAccountLog, "account: synced auth.json to agent-home ({})", dest.string());
  return {};
}

Status sync_agent_home_auth_json() {
  const fs::path b = cli_home_dir() / "auth.json";
  if (is_regular_file_path(b)) return copy_auth_json_if_changed(b, agent_home_auth_json_path());
  const fs::path a = cli_auth_json_path();
  if (path_components_eq(a, b) || !is_regular_file_path(a)) return {};
  return copy_auth_json_if_changed(a, agent_home_auth_json_path());
}

void clear_agent_home_auth_json() {
  const fs::path p = agent_home_auth_json_path();
  if (!is_regular_file_path(p)) return;
  std::error_code ec;
  if (fs::remove(p, ec)) log::info(kAccountLog, "account: cleared agent-home auth.json");
}

}  // namespace morvet
