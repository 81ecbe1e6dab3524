// The published-checksum lookup, the checksum document reader and the verified/unverified decision.
#include "installer/cli_checksum.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "core/env_flag.hpp"
#include "core/file_io.hpp"
#include "core/logging.hpp"
#include "core/sha256.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// Decides whether a downloaded CLI binary may be installed, by comparing its SHA-256 with one
// published next to it. verify_cli_download hashes the file, then find_published_sha256 walks the
// candidate URLs and parse_checksum_document picks the digest for the asset out of each answer. A
// match gives a verified result and a mismatch an error; with no published digest, the user's
// setting or an environment switch decides. The download is deleted on each path that refuses it.
constexpr const char* kCliChecksumTarget = "morvet_gui_lib::cli_install";

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// A fixed ASCII set, unlike std::isspace, which depends on the locale and is undefined for
// negative char values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The words are views into line and live only as long as its text. Runs of blanks count as one
// separator, so the two spaces of sha256sum output give no empty word.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// A failed read becomes an empty string, which the length test in verify_cli_download then
// rejects.
std::string read_text_file(const fs::path& p) { return read_whole_file(p, kSmallFileCap).value_or(std::string()); }

}  // namespace

// Files for the single asset come first, then lists covering several. Trimming the base avoids a
// double slash in the joined URLs.
std::vector<std::string> checksum_candidates(std::string_view base, std::string_view version, std::string_view asset) {
  const std::string_view b = trim_trailing_slashes(base);
  return {
      fmt::format("{}/{}.sha256", b, asset),
      fmt::format("{}/{}.sha256sum", b, asset),
      fmt::format("{}/SHA256SUMS", b),
      fmt::format("{}/checksums.txt", b),
      fmt::format("{}/{}/SHA256SUMS", b, version),
  };
}

// The first line that fits wins, and its digest is returned in lowercase. Blank lines, "#"
// comments and lines not starting with 64 hex digits are passed over.
std::optional<std::string> parse_checksum_document(std::string_view body, std::string_view asset) {
  std::string_view rest = body;
  while (true) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode(line);
    if (!line.empty() && line.front() != '#') {
      const auto words = split_words(line);
      if (!words.empty() && is_hex64(words[0])) {
        // A digest with no name beside it is taken as the asset's own, as in a ".sha256" file
        // holding just the hash.
        if (words.size() == 1) return ascii_lower(words[0]);
        // sha256sum puts "*" before the name in binary mode, so "*dist/tool" is compared as
        // "dist/tool" and then as "tool".
        std::string_view name = words[1];
        while (!name.empty() && name.front() == '*') name.remove_prefix(1);
        // The whole name, or its last path component ("dist/<asset>"): "other-<asset>" is another file.
        const size_t slash = name.rfind('/');
        if (name == asset || (slash != std::string_view::npos && name.substr(slash + 1) == asset))
          return ascii_lower(words[0]);
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  const std::string_view whole = trim_unicode(body);
  if (is_hex64(whole)) return ascii_lower(whole);
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> find_published_sha256(const CliInstallContext& ctx, HttpFetcher& client,
                                                                         std::string_view base, std::string_view version,
                                                                         std::string_view asset) {
  for (const auto& url : checksum_candidates(base, version, asset)) {
    // The base comes from the download's mirror, so each built URL must still pass the allowlist
    // before it is fetched.
    if (!is_allowed_cli_url(url, ctx.mirrors)) continue;
    auto r = client.get(url, {});
    // A missing or broken file is normal here, as a mirror need not offer all the names; the next
    // candidate is tried.
    if (!r || !r->head.success() || r->body_error) continue;
    if (auto digest = parse_checksum_document(utf8_lossy(r->body), asset)) {
      log::info(kCliChecksumTarget, "cli_install: checksum for {} from {}", asset, url);
      return std::make_pair(*digest, url);
    }
  }
  return std::nullopt;
}

Result<CliDigestCheck> verify_cli_download(const CliInstallContext& ctx, HttpFetcher& client, const CliDownload& download,
                                           std::string_view version, bool allow_unverified) {
  const std::string asset = cli_asset_name(version);
  std::string local;
  // The file on disk is hashed afresh; the digest stored beside it is used only when that fails.
  if (auto h = sha256_file_hex(download.path)) {
    local = *h;
  } else {
    local = std::string(trim_unicode(read_text_file(cli_digest_sidecar(download.path))));
  }
  // Stops before any lookup when neither source gave a digest. It also guarantees the 12
  // characters shown in the progress message.
  if (local.size() != 64) {
    remove_quietly(download.path);
    return fail("failed to compute SHA-256 of downloaded CLI binary");
  }

  CliInstallProgress p;
  p.phase = "verifying";
  p.message = fmt::format("SHA-256 {}… — checking published checksum…", local.substr(0, 12));
  p.percent = 91.0;
  p.mirror = download.mirror;
  p.version = std::string(version);
  p.sha256 = local;
  emit_cli_install_progress(ctx.events, p);

  if (auto published = find_published_sha256(ctx, client, download.mirror, version, asset)) {
    // The comparison is exact and the published side is lowercase, so local has to be lowercase
    // hex to match.
    if (local == published->first) {
      log::info(kCliChecksumTarget, "cli_install: published checksum matched for {}", asset);
      return CliDigestCheck{local, true};
    }
    // allow_unverified has no say here: it covers a missing checksum, not a contradicting one.
    remove_quietly(download.path);
    return fail(fmt::format("SHA-256 mismatch for {}: got {}, expected {}", asset, local, published->first));
  }

  // A binary nobody can vouch for is not run unless the user has said so (the setting or the
  // environment switch): without a published checksum the install is refused by default.
  if (!allow_unverified && !env_flag_enabled(kAllowUnverifiedEnv)) {
    remove_quietly(download.path);
    return fail(fmt::format(
        "No published SHA-256 for {}. Refusing install. Enable “Allow unverified CLI install” in Settings → Runtime "
        "or set ZIVO_CLI_ALLOW_UNVERIFIED=1. hash={}",
        asset, local));
  }
  log::warn(kCliChecksumTarget, "cli_install: no published checksum for {}; continuing with allowlist + binary probe (unverified, hash={})",
            asset, local);
  // The false flag tells the caller that the digest was computed but not confirmed by a published
  // one.
  return CliDigestCheck{local, false};
}

}  // namespace morvet
