// The CLI mirrors, their allowlist, the installer's client and its progress events.
#include "installer/cli_mirrors.hpp"

#include <fmt/format.h>

#include <thread>

#include "app_config/service_hosts.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "platform/event_emitter.hpp"

namespace morvet {

// Holds the rules the install steps share: which roots to ask, how the asset is named, which
// version texts and URLs are accepted, and how progress leaves the installer. The URL check is the
// common gate: the steps apply it to URLs they build, and the client made here applies it to each
// redirect. The context supplies the home folder, the pauses and the client factory, so the steps
// can run against replacements.
std::vector<std::string> default_cli_mirrors() {
  return {std::string(kMakerWebOrigin) + "/cli", std::string(kCliBucketRoot)};
}

std::string cli_asset_name(std::string_view version) { return fmt::format("zivo-{}-{}", version, kCliPlatform); }

// The text ends up in URLs, file names and command lines: a leading "-" could be read as an
// option, and "/" would add a path segment. "1.4.0-rc+2" passes; "latest" fails for lack of a
// digit.
bool is_valid_cli_version_pin(std::string_view pin) {
  if (pin.empty() || pin.size() > 64 || pin.front() == '-') return false;
  bool digit = false;
  for (char c : pin) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && c != '+' && c != '-' && c != '.' && c != '_') return false;
    if (c >= '0' && c <= '9') digit = true;
  }
  return digit;
}

bool is_allowed_cli_url(std::string_view url, const std::vector<std::string>& mirrors) {
  const std::string_view u = trim_unicode(url);
  if (u.size() < 8 || !u.starts_with("https://")) return false;
  // In a URL, text before "@" is user information, so the real host could be a different one from
  // what the start suggests.
  if (u.find('@') != std::string_view::npos) return false;
  bool under_root = false;
  for (const auto& root : mirrors) {
    // The slash after the root matters: for a root ending in "/cli", a path "/cli-old/x" also
    // starts with the root but is refused.
    if (u == root || (u.size() > root.size() && u.starts_with(root) && u[root.size()] == '/')) {
      under_root = true;
      break;
    }
  }
  if (!under_root) return false;
  // A ".." segment could climb out of the root that the prefix test has just accepted.
  return u.find("..") == std::string_view::npos;
}

bool is_allowed_cli_url(std::string_view url) { return is_allowed_cli_url(url, default_cli_mirrors()); }

std::string mirror_display_host(std::string_view url) {
  if (url.starts_with("https://")) url.remove_prefix(8);
  if (url.starts_with("http://")) url.remove_prefix(7);
  return std::string(url.substr(0, url.find('/')));
}

// Returns a view into the caller's text, which must outlive the result.
std::string_view trim_trailing_slashes(std::string_view root) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  return root;
}

std::filesystem::path CliInstallContext::home_dir() const { return home.empty() ? user_home_dir() : home; }

void CliInstallContext::wait(std::chrono::milliseconds d) const {
  if (pause) {
    pause(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

Result<std::unique_ptr<HttpFetcher>> build_cli_install_client(const CliInstallContext& ctx) {
  HttpClientOptions o;
  o.user_agent = kCliInstallerUserAgent;
  o.connect_timeout = kCliConnectTimeout;
  o.total_timeout = kCliRequestTimeout;
  o.follow_redirects = true;
  o.max_redirects = 10;
  o.protocols = "https";
  // Every hop is checked before it is contacted, not only the URL that finally answers.
  o.redirect_allowed = [mirrors = ctx.mirrors](std::string_view url) { return is_allowed_cli_url(url, mirrors); };
  return ctx.make_client(o);
}

void to_json(Json& j, const CliInstallProgress& p) {
  j = Json::object();
  j["phase"] = p.phase;
  j["message"] = p.message;
  if (p.percent) j["percent"] = *p.percent;
  if (p.bytesDownloaded) j["bytesDownloaded"] = *p.bytesDownloaded;
  if (p.totalBytes) j["totalBytes"] = *p.totalBytes;
  if (p.mirror) j["mirror"] = *p.mirror;
  if (p.version) j["version"] = *p.version;
  if (p.sha256) j["sha256"] = *p.sha256;
}

void emit_cli_install_progress(platform::EventEmitter* events, const CliInstallProgress& p) {
  if (events == nullptr) return;
  try {
    // The conversion to JSON is inside the try as well, so a throw from it is swallowed too.
    events->emit(kCliInstallProgressEvent, Json(p));
  } catch (...) {
    // Progress is advisory: nothing the front-end does with it may stop the install.
  }
}

std::string quoted_escaped(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace morvet
