// The companion install: latest.json, the host rule, the download into a private folder, the digest,
// and the disk image mounted, copied from and detached.
#include "creative/companion_install.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "agent_env/proxy.hpp"
#include "app_config/service_hosts.hpp"
#include "core/errno_text.hpp"
#include "core/json_strict.hpp"
#include "core/scratch_dir.hpp"
#include "core/sha256.hpp"
#include "core/text_util.hpp"
#include "creative/companion.hpp"
#include "net/status_text.hpp"
#include "platform/disk_images.hpp"

namespace morvet {

namespace {

namespace fs = std::filesystem;

std::string ci_debug_option(const std::optional<std::string>& v) {
  // Keeps a missing identifier apart from an empty one in messages: None against Some("").
  return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

// A signal number other than zero takes precedence; the exit code is shown only without one.
std::string ci_exit_text(const ExitStatus& s) {
  return s.signal != 0 ? fmt::format("signal: {}", s.signal) : fmt::format("exit status: {}", s.code);
}

// Checks the form only: 64 hexadecimal digits, in either case. The cast is needed because isxdigit
// is undefined for negative char values.
bool ci_is_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::optional<fs::path> ci_home() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !is_valid_utf8(home)) return std::nullopt;
  return fs::path(home);
}

}  // namespace

bool is_official_download_url(std::string_view url_in) {
  const std::string_view url = trim_unicode(url_in);
  // Refused before any host is compared, and for a test origin too: an "@" would put a user part
  // ahead of the real host, and ".." could climb out of the path.
  if (url.find('@') != std::string_view::npos || url.find("..") != std::string_view::npos) return false;
  if (const char* v = std::getenv(kCompanionDownloadOriginEnv); v != nullptr && !trim_unicode(v).empty()) {
    const std::string origin = companion_download_origin();
    // The character after the origin must be a slash or the end. With an origin ending in ":90",
    // an address with ":901/x" has the same beginning, but the next character is "1", so it does
    // not match here.
    if (starts_with(url, origin) && (url.size() == origin.size() || url[origin.size()] == '/')) return true;
  }
  if (!starts_with(url, "https://")) return false;
  const std::string_view rest = url.substr(8);
  // Everything up to the first slash is compared whole, so a port, or a query straight after the
  // host, makes the address fail. Without a slash the whole rest is the host.
  const std::string_view host = rest.substr(0, rest.find('/'));
  return host == kCompanionDownloadHost || host == kCompanionWebHost;
}

// Called with the mounted bundle as the source, first for the system folder and then for the
// user's own, so it must work where the Applications folder does not exist yet.
Status install_app_bundle(const std::string& source, const fs::path& destination) {
  std::error_code ec;
  if (fs::exists(destination, ec)) {
    const auto id = read_bundle_id(destination);
    // A bundle whose identifier cannot be read counts as foreign too, since an empty optional
    // never equals ours; it is left in place.
    if (id != std::optional<std::string>(kCompanionBundleId)) {
      return fail(fmt::format("refusing to replace {} ({})", path_text(destination), ci_debug_option(id)));
    }
    // The old bundle is taken away whole, so no file of it is left among those of the new one.
    fs::remove_all(destination, ec);
    if (ec) return fail("remove existing: " + ec.message());
  }
  fs::create_directories(destination.parent_path(), ec);
  if (ec) return fail("create Applications: " + ec.message());
  const platform::ToolRun copy = platform::copy_app_bundle(source, destination);
  if (copy.spawn_error) return fail("ditto: " + *copy.spawn_error);
  if (!copy.status.success()) return fail(fmt::format("ditto failed ({})", ci_exit_text(copy.status)));
  return {};
}

CompanionInstallSetup default_companion_install_setup() {
  return CompanionInstallSetup{curl_client_factory(), platform::has_app_bundle_installs(), "/Applications"};
}

// Each step relies on the one before: description, host check, digest, download, comparison,
// mount, copy, detach. The image must not be attached before its digest has matched.
Result<Json> family_companion_install(const CompanionInstallSetup& setup) {
  const CompanionStatus before = find_companion_app(setup.system_applications);
  // Asked before the platform check, so an app that is found is reported even where installing is
  // not supported.
  if (before.installed) return to_json(before);
  if (!setup.supported) {
    return fail("the tavo companion app exists for macOS only: there is nothing to install on this system");
  }

  HttpClientOptions options;
  options.total_timeout = std::chrono::seconds(120);
  options.follow_redirects = true;
  options.max_redirects = 6;
  // Plain http only where a test put the download host on this machine.
  options.protocols = starts_with(companion_download_origin(), "http://") ? "http,https" : "https";
  // A redirect never leads off the official hosts.
  options.redirect_allowed = [](std::string_view next) { return is_official_download_url(next); };
  auto client = setup.clients(options);
  if (!client) return fail("http client: " + client.error());

  auto latest = (*client)->get(companion_download_origin() + "/downloads/latest.json", {});
  if (!latest) return fail("latest.json: " + latest.error().text);
  // Only 4xx and 5xx are named by their status; a reply of any other status has to pass the JSON
  // checks below.
  if (latest->head.status >= 400 && latest->head.status <= 599) {
    return fail(fmt::format("latest.json: HTTP status {}", net::http_status_text(latest->head.status)));
  }
  if (latest->body_error) return fail("latest.json parse: " + *latest->body_error);
  auto doc = parse_json(latest->body);
  if (!doc) return fail("latest.json parse: " + doc.error());
  // Stays null if the document, its "downloads" or the "macos" entry is missing or, for the first
  // two, no object; one message then covers all these cases.
  const Json* macos = nullptr;
  if (doc->is_object()) {
    if (auto d = doc->find("downloads"); d != doc->end() && d->is_object()) {
      if (auto m = d->find("macos"); m != d->end()) macos = &*m;
    }
  }
  if (macos == nullptr) return fail("latest.json missing downloads.macos");
  std::string url;
  if (macos->is_object()) {
    if (auto u = macos->find("url"); u != macos->end() && u->is_string()) url = std::string(trim_unicode(u->get<std::string>()));
  }
  // An entry that is no object leaves the address empty as well, so past this line `macos` is
  // known to be an object and the lookups below are valid.
  if (url.empty()) return fail("latest.json macos url missing");
  if (!is_official_download_url(url)) return fail("installer URL is not on the official host list");
  // The identifier is optional here: a missing one passes, as the copied bundle's own identifier
  // is checked at the end.
  if (auto b = macos->find("bundleId"); b != macos->end() && b->is_string() && b->get<std::string>() != kCompanionBundleId) {
    return fail(fmt::format("latest.json bundleId {} is not {}", b->get<std::string>(), kCompanionBundleId));
  }
  // Nothing is installed that the published digest does not vouch for.
  std::string digest;
  if (auto h = macos->find("sha256"); h != macos->end() && h->is_string()) {
    // Lower-cased because the digests are compared as plain strings further down.
    digest = ascii_lower(trim_unicode(h->get<std::string>()));
  }
  if (digest.empty()) return fail("latest.json has no sha256 for the installer: refusing to install unchecked code");
  if (!ci_is_digest(digest)) return fail("latest.json sha256 is not a SHA-256 digest");

  // What follows the last slash holds no slash itself, so the joined path stays inside the scratch
  // folder. An address ending in ".../x.dmg" gives "x.dmg"; one that ends in a slash gets the
  // default name.
  std::string file_name = url.substr(url.rfind('/') + 1);
  if (file_name.empty()) file_name = "tavo-macos.dmg";
  // A folder of our own (mode 0700): nobody else can place or swap the image between check and mount.
  ScratchDir scratch("morvet-companion-");
  if (!scratch.path()) return fail("write dmg: no private temporary folder");
  const fs::path download = *scratch.path() / ("tavo-companion-" + file_name);
  {
    std::ofstream out(download, std::ios::binary | std::ios::trunc);
    if (!out) return fail("write dmg: " + errno_text(errno));
    bool write_failed = false;
    // The body goes to disk chunk by chunk, so the image is not gathered in memory. A failure
    // returned from either callback ends the transfer.
    auto r = (*client)->stream(
        url, {},
        [](const HttpResponseHead& head) -> Status {
          if (!head.success()) return fail(fmt::format("download: HTTP status {}", net::http_status_text(head.status)));
          return {};
        },
        [&](std::string_view chunk) -> Status {
          out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
          if (!out) {
            write_failed = true;
            return fail("write");
          }
          return {};
        });
    // Looked at before the stream's own result, so a failed write to disk is reported as that and
    // not as the callback's bare "write".
    if (write_failed) return fail("write dmg: " + errno_text(errno));
    if (!r) {
      // The text of the status callback is already a full message and gets no prefix.
      if (r.error().kind == FetchFailure::Kind::Callback) return fail(r.error().text);
      if (r.error().kind == FetchFailure::Kind::Body) return fail("download body: " + r.error().text);
      return fail("download: " + r.error().text);
    }
    // Buffered bytes may fail only now, so the stream is checked once more. The block then closes
    // the file, and the hash below reads it complete.
    out.flush();
    if (!out) return fail("write dmg: " + errno_text(errno));
  }
  auto actual = sha256_file_hex(download);
  if (!actual) return fail("hash read: " + actual.error());
  if (*actual != digest) return fail("downloaded installer did not match the published checksum");

  const platform::ToolRun attach = platform::attach_disk_image(download);
  if (attach.spawn_error) return fail("hdiutil attach: " + *attach.spawn_error);
  if (!attach.status.success()) return fail("hdiutil attach failed: " + attach.stderr_text);
  // The tool chooses the mount point itself, so it is read from the property list it prints.
  const auto mount = plist_string_after(attach.stdout_text, "<key>mount-point</key>");
  if (!mount) return fail("no mount-point in dmg");

  const fs::path bundle = fs::path(*mount) / "tavo.app";
  // Starts as the failure that holds when the image has no such folder; a copy attempt replaces
  // it.
  Status copied = fail("disk image did not contain tavo.app");
  fs::path placed;
  std::error_code ec;
  if (fs::is_directory(bundle, ec)) {
    placed = setup.system_applications / "tavo.app";
    copied = install_app_bundle(path_text(bundle), placed);
    // The user's own Applications folder is the second choice after any failure of the first. If
    // both fail, the two messages are joined with "; ". `placed` follows the attempt, so the
    // identifier check below looks at the right bundle.
    if (!copied) {
      if (auto home = ci_home()) {
        placed = *home / "Applications" / "tavo.app";
        auto second = install_app_bundle(path_text(bundle), placed);
        copied = second ? Status{} : fail(fmt::format("{}; {}", copied.error(), second.error()));
      }
    }
  }
  // Runs whether the copy worked or not, which is why the copy's failure is returned only after
  // it. The bundle on the image must not be used past this point.
  platform::detach_disk_image(*mount);
  if (!copied) return fail(copied.error());
  const auto installed_id = read_bundle_id(placed);
  if (installed_id != std::optional<std::string>(kCompanionBundleId)) {
    return fail(fmt::format("installed bundle {} is not {}", ci_debug_option(installed_id), kCompanionBundleId));
  }
  // The status comes from a fresh search, so it describes what a later lookup finds and not what
  // this run believes it placed.
  return to_json(find_companion_app(setup.system_applications));
}

}  // namespace morvet
