// The application's definition built from constants: identity, the main window, locations, packaging.
#include "app_config/app_definition.hpp"

#include <fmt/format.h>

#include <charconv>

#include "app_config/service_hosts.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

// Builds the application's definition from constants: configuration, embedded assets, icon,
// identity and shell grant. build_app_context puts it together and is where the dev server URL and
// the version text are parsed, so a malformed constant comes back as an error instead of a
// half-filled definition. The version parser and writer and the window lookup also serve callers
// outside this build.
constexpr const char* kProductName = "Morvet";
constexpr const char* kDevServerUrl = "http://localhost:1421/";

// Accepts plain digits only: "0" passes, while "", "01", "+1", "12a" and a number too large for 64
// bits give nothing.
std::optional<uint64_t> decimal_number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

WindowSettings main_window_settings() {
  WindowSettings w;
  w.label = "main";
  w.page = "index.html";
  w.title = kProductName;
  w.opened_by_shell = false;
  w.visible = false;
  w.width = 1200;
  w.height = 800;
  w.min_width = 900;
  w.min_height = 600;
  w.center = true;
  w.transparent = true;
  w.overlay_title_bar = true;
  w.hidden_title = true;
  w.traffic_light_x = 16;
  w.traffic_light_y = 18;
  return w;
}

namespace {

Status parse_dev_url(AppConfig& c) {
  const std::string_view url = kDevServerUrl;
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return fail("dev url: no scheme");
  const std::string_view rest = url.substr(scheme_end + 3);
  const size_t slash = rest.find('/');
  // Without a slash the length is npos, which takes all of rest as the authority; the path then
  // becomes "/".
  const std::string_view authority = rest.substr(0, slash);
  const size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return fail("dev url: no port");
  auto port = decimal_number(authority.substr(colon + 1));
  if (!port || *port > 65535) return fail("dev url: bad port");
  c.dev_url_scheme = std::string(url.substr(0, scheme_end));
  c.dev_url_host = std::string(authority.substr(0, colon));
  c.dev_url_port = static_cast<uint16_t>(*port);
  c.dev_url_path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  return {};
}

}  // namespace

// Cuts the build part off first, then the pre-release, then reads three numbers: "1.2.3-rc.1+a-b"
// gives 1, 2, 3, pre "rc.1" and build "a-b". Looking for the dash first would go wrong on
// "1.2.3+a-b", where it belongs to the build.
Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  const size_t plus = rest.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
  }
  const size_t dash = rest.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
  }
  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    const size_t dot = rest.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return fail(fmt::format("not a version: {}", text));
    auto n = decimal_number(rest.substr(0, dot));
    if (!n) return fail(fmt::format("not a version: {}", text));
    *fields[i] = *n;
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  }
  // Refuses "1.2.3-" and "1.2.3+": an empty part would look the same as an absent one in SemVer.
  if ((plus != std::string_view::npos && v.build.empty()) || (dash != std::string_view::npos && v.pre.empty())) {
    return fail(fmt::format("not a version: {}", text));
  }
  return v;
}

// Puts pre before build, the order parse_semver expects, so a parsed version is written back
// unchanged.
std::string semver_text(const SemVer& v) {
  std::string out = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
  if (!v.pre.empty()) out += "-" + v.pre;
  if (!v.build.empty()) out += "+" + v.build;
  return out;
}

Result<AppDefinition> build_app_context(EmbeddedAssetParts assets) {
  AppDefinition d;
  // A reference into d, so everything set through c is already part of the definition returned.
  AppConfig& c = d.config;
  c.product_name = kProductName;
  c.version = kMorvetGuiVersion;
  c.identifier = kAppIdentifier;
  c.windows = {main_window_settings()};
  c.security = SecurityPolicy{content_security_policy(), build_asset_scope(asset_roots_of_this_user())};
  if (auto st = parse_dev_url(c); !st) return fail(st.error());
  c.frontend_dist = "../dist";
  c.icon_files = {"icons/32x32.png",      "icons/64x64.png", "icons/128x128.png",
                  "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  c.minimum_macos = "10.13";
  c.minimum_ios = "14.0";
  c.disk_image = DiskImageLayout{660, 400, 180, 170, 480, 170};
  c.rpm_release = "1";
  c.rpm_epoch = 0;
  c.facility_settings["updater"] = Json{{"endpoints", Json::array()}};

  d.assets = std::make_shared<const EmbeddedAssetTable>(assets);
  d.icon = builtin_window_icon();

  auto version = parse_semver(kMorvetGuiVersion);
  if (!version) return fail(version.error());
  d.identity = AppIdentity{kProductName, *version, "Morvet", "Morvet GUI \u2014 desktop workbench for Morvet CLI",
                           "morvet-gui"};
  d.grant = build_shell_grant();
  return d;
}

// The pointer leads into config.windows and holds only while that config lives and its window list
// is not changed; null means no window has the label.
const WindowSettings* find_window(const AppConfig& config, std::string_view label) {
  for (const auto& w : config.windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

}  // namespace morvet
