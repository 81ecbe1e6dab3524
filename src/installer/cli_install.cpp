// The CLI installer's steps, in order; the first failure ends the install with its text.
#include "installer/cli_install.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <system_error>

#include "core/file_io.hpp"
#include "core/lock_order.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/text_util.hpp"
#include "installer/cli_checksum.hpp"
#include "installer/cli_download.hpp"
#include "net/status_text.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// Runs an install as a chain in which each step feeds the next: the version pointer names the
// asset, the mirror that answered is tried first for the download, and the verified file is probed
// and then placed. The steps share one HTTP client and the context, and return errors as results,
// so the first failure ends the chain. The digest check has to come before the probe, because the
// probe executes the file. Placement comes last, so a failure in an earlier step leaves the
// installed binary and its links untouched. A process-wide lock surrounds the whole chain.
constexpr const char* kCliInstallTarget = "morvet_gui_lib::cli_install";

// Without a newline, find() gives npos and substr() takes the whole text. "1.4.0\r\nnotes" yields
// "1.4.0"; empty input yields an empty string, which both callers treat as a failure.
std::string first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(trim_unicode(line));
}

void progress(const CliInstallContext& ctx, std::string phase, double percent, std::string message,
              std::optional<std::string> mirror = std::nullopt, std::optional<std::string> version = std::nullopt,
              std::optional<std::string> sha256 = std::nullopt) {
  CliInstallProgress p;
  p.phase = std::move(phase);
  p.message = std::move(message);
  p.percent = percent;
  p.mirror = std::move(mirror);
  p.version = std::move(version);
  p.sha256 = std::move(sha256);
  emit_cli_install_progress(ctx.events, p);
}

// One request for one root. Bad status, broken body and unusable text all come back as an error,
// so the caller can treat them alike and retry.
Result<std::string> fetch_version_pointer(const CliInstallContext& ctx, HttpFetcher& client, const std::string& root) {
  const std::string url = fmt::format("{}/stable", trim_trailing_slashes(root));
  if (!is_allowed_cli_url(url, ctx.mirrors)) return fail(fmt::format("version URL not on allowlist: {}", url));
  auto r = client.get(url, {});
  if (!r) return fail(fmt::format("version probe {}: {}", url, r.error().text));
  if (!r->head.success()) return fail(fmt::format("version probe {}: HTTP {}", url, net::http_status_text(r->head.status)));
  // Checked before parsing, since a text cut short can still look valid: "1.4.12" broken off after
  // six characters would pass as "1.4.1" if one more were lost.
  if (r->body_error) return fail(*r->body_error);
  const std::string body = utf8_lossy(r->body);
  auto version = parse_version_pointer(body);
  // The reply is quoted and escaped, so line breaks or control characters in it stay visible and
  // cannot disturb the message.
  if (!version) return fail(fmt::format("invalid version pointer from {}: {}", url, quoted_escaped(body)));
  return *version;
}

// Makes `link` hold `text` by renaming a fresh link over it, so the old entry is never missing.
Status replace_symlink(const fs::path& link, const std::string& text, std::string_view name) {
  // The temporary link sits in the same folder as the final one, which keeps the rename within one
  // file system. For "zivo" and process 4242 its name is ".zivo.tmp-4242".
  const fs::path tmp = link.parent_path() / fmt::format(".{}.tmp-{}", link.filename().string(), ::getpid());
  std::error_code ec;
  // Creating a symlink fails if the name exists, so a leftover from an interrupted run goes first.
  // An error here is overwritten by the next call, which would then fail itself.
  fs::remove(tmp, ec);
  fs::create_symlink(text, tmp, ec);
  if (ec) return fail(fmt::format("symlink {}: {}", name, ec.message()));
  // A rename cannot replace a folder; an empty one left there is removed first.
  if (fs::is_directory(fs::symlink_status(link, ec))) fs::remove(link, ec);
  // A folder that still has content survives the removal above; the rename then fails, its error
  // is returned and the temporary link is cleaned up.
  fs::rename(tmp, link, ec);
  if (ec) {
    remove_quietly(tmp);
    return fail(fmt::format("symlink {}: {}", name, ec.message()));
  }
  return {};
}

// Steps 8 and 9 of an install: the file checks and the --version probe; the probe line on success.
Result<std::string> check_and_probe(const CliInstallContext& ctx, const fs::path& part) {
  std::error_code ec;
  if (!fs::is_regular_file(part, ec)) return fail(fmt::format("not a file: {}", part.string()));
  const auto size = fs::file_size(part, ec);
  if (ec) return fail(fmt::format("stat {}: {}", part.string(), ec.message()));
  // Catches a short text served in place of the binary before it is executed: 1023 bytes are
  // refused, 1024 pass.
  if (size < 1024) return fail(fmt::format("downloaded file too small ({} bytes): {}", size, part.string()));
  // The download was created with mode 0666 less the umask, so it has no execute bit and could not
  // be started without this.
  fs::permissions(part, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
  if (ec) return fail(ec.message());

  Command cmd(part.string(), {"--version"});
  auto out = run_process(cmd, ctx.probe_timeout);
  if (!out) return fail(fmt::format("failed to run downloaded binary: {}", out.error()));
  // The timeout is tested before the exit status, so a probe that ran too long gets its own
  // message instead of a general failure.
  if (out->timed_out) {
    return fail(fmt::format("downloaded binary --version did not finish within {}s",
                            std::chrono::duration_cast<std::chrono::seconds>(ctx.probe_timeout).count()));
  }
  if (!out->status.success()) return fail(fmt::format("downloaded binary --version failed: {}", utf8_lossy(out->stderr_bytes)));
  std::string line = first_line(utf8_lossy(out->stdout_bytes));
  if (line.empty()) return fail("downloaded binary returned empty --version");
  return line;
}

}  // namespace

void to_json(Json& j, const CliInstallResult& r) {
  j = Json::object();
  j["ok"] = r.ok;
  j["path"] = r.path ? Json(*r.path) : Json(nullptr);
  j["version"] = r.version ? Json(*r.version) : Json(nullptr);
  j["mirrorUsed"] = r.mirrorUsed ? Json(*r.mirrorUsed) : Json(nullptr);
  j["message"] = r.message;
  if (r.sha256) j["sha256"] = *r.sha256;
  if (r.checksumVerified) j["checksumVerified"] = *r.checksumVerified;
}

std::optional<std::string> parse_version_pointer(std::string_view body) {
  std::string line = first_line(body);
  // The leading digit is demanded on top of the pin rule, which would accept "v1.4.0". An HTML
  // page starting with "<" fails here too.
  if (line.empty() || line.front() < '0' || line.front() > '9' || !is_valid_cli_version_pin(line)) return std::nullopt;
  return line;
}

// The first root that gives a valid version wins; versions of different mirrors are not compared.
// With two roots this makes at most four requests, and the error keeps only the last failure. The
// root is returned with the version so that the download can begin there.
Result<CliVersionPointer> resolve_cli_version(const CliInstallContext& ctx, HttpFetcher& client) {
  std::string last_error;
  for (const auto& root : ctx.mirrors) {
    for (int attempt = 1; attempt <= 2; ++attempt) {
      progress(ctx, "resolving", 2.0, fmt::format("Trying {} (attempt {}/{})…", mirror_display_host(root), attempt, 2), root);
      auto v = fetch_version_pointer(ctx, client, root);
      if (v) {
        log::info(kCliInstallTarget, "cli_install: version {} via {}", *v, root);
        return CliVersionPointer{*v, root};
      }
      log::warn(kCliInstallTarget, "cli_install version fail base={} attempt={}: {}", root, attempt, v.error());
      last_error = v.error();
      if (attempt == 1) ctx.wait(ctx.version_retry_pause * attempt);
    }
  }
  return fail(fmt::format("Could not resolve Morvet version from any mirror. {}", last_error));
}

Result<PlacedCli> place_cli_binary(const fs::path& home, const fs::path& part, std::string_view version) {
  const fs::path downloads = home / ".zivo" / "downloads";
  const fs::path bin = home / ".zivo" / "bin";
  std::error_code ec;
  fs::create_directories(downloads, ec);
  if (ec) return fail(ec.message());
  fs::create_directories(bin, ec);
  if (ec) return fail(ec.message());

  const std::string asset = cli_asset_name(version);
  const fs::path target = downloads / asset;
  // If the file already lies under its final name there is nothing to move, and the fallback below
  // must not run, since it ends by deleting the part file.
  if (!path_components_eq(part, target)) {
    // rename() replaces an older file of the same version in one step.
    fs::rename(part, target, ec);
    // A rename fails across file systems, for example. The file is then copied to a hidden name in
    // the downloads folder and renamed from there, so the target name never shows a half-written
    // binary.
    if (ec) {
      const fs::path tmp = downloads / fmt::format(".{}.tmp-{}", asset, ::getpid());
      std::error_code cec;
      fs::copy_file(part, tmp, fs::copy_options::overwrite_existing, cec);
      // Each step runs only while cec is clear, so the first error skips the rest and is the one
      // reported.
      if (!cec) fs::permissions(tmp, static_cast<fs::perms>(0755), fs::perm_options::replace, cec);
      if (!cec) fs::rename(tmp, target, cec);
      if (cec) {
        remove_quietly(tmp);
        return fail(fmt::format("place binary: {}", cec.message()));
      }
      remove_quietly(part);
    }
  }

  const fs::path dl_parent = downloads.parent_path();
  const fs::path bin_parent = bin.parent_path();
  // Sibling folders allow a relative link, which stays valid if their common parent is moved. From
  // .zivo/bin, "../downloads/zivo-1.4.0-linux-x86_64" leads to .zivo/downloads. With different
  // parents the full path is used instead.
  const bool same_parent = (dl_parent.empty() && bin_parent.empty()) ||
                           (!dl_parent.empty() && !bin_parent.empty() && path_components_eq(dl_parent, bin_parent));
  const std::string link_text = same_parent ? fmt::format("../downloads/{}", asset) : target.string();
  // The links are switched only after the binary is in place, so they do not point to a name that
  // has yet to be created.
  if (auto s = replace_symlink(bin / "zivo", link_text, "zivo"); !s) return fail(s.error());
  if (auto s = replace_symlink(bin / "agent", link_text, "agent"); !s) return fail(s.error());
  return PlacedCli{target, link_text};
}

Result<CliInstallResult> with_cli_installs(const std::function<Result<CliInstallResult>()>& fn) {
  // The installs' band holds this one lock.
  static RankedMutex installs{LockRank{LockBand::Installs, 1, "CLI installs"}};
  // The guard releases the lock when fn returns or throws. Code inside fn must call
  // install_cli_latest_locked, because install_cli_latest would try to take this lock a second
  // time.
  std::lock_guard<RankedMutex> held(installs);
  return fn();
}

Result<CliInstallResult> install_cli_latest(const CliInstallContext& ctx, bool allow_unverified) {
  return with_cli_installs([&] { return install_cli_latest_locked(ctx, allow_unverified); });
}

Result<CliInstallResult> install_cli_latest_locked(const CliInstallContext& ctx, bool allow_unverified) {
  auto client = build_cli_install_client(ctx);
  if (!client) return fail(client.error());
  HttpFetcher& http = **client;
  const fs::path home = ctx.home_dir();

  progress(ctx, "resolving", 0.0, "Resolving latest Morvet version…");
  auto pointer = resolve_cli_version(ctx, http);
  if (!pointer) return fail(pointer.error());
  const std::string& version = pointer->version;
  progress(ctx, "downloading", 4.0, fmt::format("Found Morvet v{}", version), pointer->mirror, version);

  // Starts with the mirror that named the version, as it is the one known to have answered.
  auto download = download_cli_binary(ctx, http, version, pointer->mirror);
  if (!download) return fail(download.error());
  auto check = verify_cli_download(ctx, http, *download, version, allow_unverified);
  if (!check) return fail(check.error());
  const std::string& digest = check->sha256;
  const std::string& mirror = download->mirror;

  progress(ctx, "verifying", 92.0, check->verified ? "Checksum OK — verifying binary…" : "Verifying binary…", mirror, version,
           digest);
  // Only now, with the digest settled, does the file become executable and run.
  auto probe_line = check_and_probe(ctx, download->path);
  if (!probe_line) {
    // Unlike the verification step, the probe does not delete a file it rejects, so that happens
    // here.
    remove_quietly(download->path);
    return fail(probe_line.error());
  }

  progress(ctx, "linking", 96.0, "Installing to ~/.morvet/bin…", mirror, version, digest);
  auto placed = place_cli_binary(home, download->path, version);
  if (!placed) return fail(placed.error());
  // The part file may be gone by now, but its path still serves to derive the name of the digest
  // file.
  remove_quietly(cli_digest_sidecar(download->path));

  // The record names what was just installed: a search would skip the .zivo link and could report
  // another CLI found elsewhere.
  const std::string path = (home / ".zivo" / "bin" / "zivo").string();
  // From here on the version is the binary's own --version line, not the pointer text, so the two
  // may differ in form.
  const std::string& installed_version = *probe_line;

  // The message shows the first 12 of the 64 digits; the event's sha256 field carries them all.
  progress(ctx, "done", 100.0, fmt::format("Installed {} (sha256 {})", installed_version, digest.substr(0, 12)), mirror,
           installed_version, digest);
  CliInstallResult out;
  out.ok = true;
  out.path = path;
  out.version = installed_version;
  out.mirrorUsed = mirror;
  out.message = "Morvet installed";
  out.sha256 = digest;
  out.checksumVerified = check->verified;
  return out;
}

}  // namespace morvet
