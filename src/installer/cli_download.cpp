// The CLI download: mirror order, attempts, the streamed write with its digest and progress rule.
#include "installer/cli_download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "core/file_io.hpp"
#include "core/logging.hpp"
#include "core/sha256.hpp"
#include "net/status_text.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// Fetches the CLI binary by walking an ordered list of mirrors, two attempts each, until one
// attempt yields a complete, non-empty file. The outer loop owns the retries, the event announcing
// an attempt and the removal of a failed file. A single attempt streams the response through two
// callbacks: the first opens the file once status and final URL pass, the second hashes, writes
// and reports. They share the descriptor, digest and byte counters as captured locals, so the head
// has to arrive before the first chunk. A finished attempt also tries to leave its digest in a
// file beside the download.
constexpr const char* kCliDownloadTarget = "morvet_gui_lib::cli_install";

// Owns one descriptor, so the early returns of an attempt need no cleanup. close() resets fd to
// -1; without that, the destructor would close the same number again after an explicit close, when
// it may already belong to another file.
class FileHandle {
 public:
  ~FileHandle() { close(); }
  int fd = -1;
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

Status write_all(int fd, std::string_view bytes) {
  // write() may take only part of the bytes, so the loop drops what was accepted and offers the
  // rest. A call interrupted by a signal has written nothing and is simply repeated.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// One attempt against one URL; the caller logs, records and cleans up a failure.
Result<CliDownload> download_once(const CliInstallContext& ctx, HttpFetcher& client, const std::string& url,
                                  const std::string& mirror, std::string_view version, const fs::path& part) {
  if (!is_allowed_cli_url(url, ctx.mirrors)) return fail(fmt::format("download URL not on allowlist: {}", url));
  const std::string host = mirror_display_host(mirror);
  FileHandle file;
  Sha256 digest;
  uint64_t received = 0;
  uint64_t last_reported = 0;
  std::optional<uint64_t> total;

  auto progress = [&](double percent, std::string message) {
    CliInstallProgress p;
    p.phase = "downloading";
    p.message = std::move(message);
    p.percent = percent;
    p.bytesDownloaded = received;
    p.totalBytes = total;
    p.mirror = mirror;
    p.version = std::string(version);
    emit_cli_install_progress(ctx.events, p);
  };

  HttpFetcher::HeadHandler on_head = [&](const HttpResponseHead& h) -> Status {
    if (!h.success()) return fail(fmt::format("download {}: HTTP {}", url, net::http_status_text(h.status)));
    // The URL that finally answered is checked before the file is opened, so a refused response
    // leaves nothing on disk.
    if (!is_allowed_cli_url(h.final_url, ctx.mirrors)) {
      return fail(fmt::format("download redirected off allowlist: {}", h.final_url));
    }
    total = h.content_length;
    file.fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (file.fd < 0) return fail(fmt::format("create {}: {}", part.string(), errno_text(errno)));
    progress(5.0, fmt::format("Downloading from {}…", host));
    return {};
  };
  HttpFetcher::ChunkHandler on_chunk = [&](std::string_view chunk) -> Status {
    digest.update(chunk);
    if (auto w = write_all(file.fd, chunk); !w) return fail(fmt::format("write download: {}", w.error()));
    received += chunk.size();
    // With 100000-byte chunks the third one brings received to 300000 and triggers an event; the
    // next is due from 562144 on, which means at 600000. The last chunk of a known length reports
    // even when its step is smaller.
    const uint64_t step = received > last_reported ? received - last_reported : 0;
    const bool final_chunk = total && received == *total;
    if (step < kDownloadReportStep && !final_chunk) return {};
    last_reported = received;
    // Without a usable length the nominal size is the scale: 31457280 bytes give 0.25, so 5 + 85 *
    // 0.25 = 26.25 percent. A download larger than the nominal size stays at 90, leaving the range
    // above it to the later install steps.
    double fraction = (total && *total > 0) ? static_cast<double>(received) / static_cast<double>(*total)
                                            : static_cast<double>(received) / static_cast<double>(kDownloadNominalSize);
    fraction = std::min(fraction, 1.0);
    const double percent = std::min(5.0 + 85.0 * fraction, 90.0);
    const std::string amount = total ? fmt::format("{} / {}", format_download_amount(received), format_download_amount(*total))
                                     : format_download_amount(received);
    progress(percent, fmt::format("Downloading… {}", amount));
    return {};
  };

  auto r = client.stream(url, {}, on_head, on_chunk);
  if (!r) {
    const auto& f = r.error();
    switch (f.kind) {
      case FetchFailure::Kind::Callback: return fail(f.text);
      case FetchFailure::Kind::Body: return fail(fmt::format("download stream: {}", f.text));
      case FetchFailure::Kind::RedirectRefused: return fail(fmt::format("download redirected off allowlist: {}", f.url));
      case FetchFailure::Kind::Transport: return fail(fmt::format("download {}: {}", url, f.text));
    }
  }
  // Without a head the file was never opened, and the fsync below would get -1.
  if (file.fd < 0) return fail(fmt::format("download {}: no response", url));
  if (::fsync(file.fd) != 0) return fail(errno_text(errno));
  if (received == 0) return fail("download produced empty file");
  // A response without a length cannot be checked this way; for it, only the empty case above is
  // caught.
  if (total && received != *total) return fail(fmt::format("download size mismatch: got {}, expected {}", received, *total));
  {
    const std::string hex = digest.hex_digest();
    const fs::path sidecar = cli_digest_sidecar(part);
    FileHandle side;
    side.fd = ::open(sidecar.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    // The result is dropped on purpose: a digest file that cannot be written does not fail a
    // complete download.
    if (side.fd >= 0) (void)write_all(side.fd, hex);
  }
  file.close();
  return CliDownload{part, mirror};
}

}  // namespace

fs::path cli_downloads_dir(const fs::path& home) { return home / ".zivo" / "downloads"; }

fs::path cli_part_path(const fs::path& home, std::string_view version) {
  // The process id keeps two running copies of the program from writing to the same file.
  return cli_downloads_dir(home) / fmt::format("{}-{}.part", cli_asset_name(version), ::getpid());
}

fs::path cli_digest_sidecar(const fs::path& part) {
  fs::path p = part;
  p.replace_extension("sha256");
  return p;
}

std::string format_download_amount(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  // The unit is chosen before rounding, so 1048575 bytes read "1024 KB", while 1048576 read "1.0
  // MB".
  if (bytes < 1048576) return fmt::format("{:.0f} KB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
}

Result<CliDownload> download_cli_binary(const CliInstallContext& ctx, HttpFetcher& client, std::string_view version,
                                        std::string_view preferred_mirror) {
  // The preferred root moves to the front and is skipped in the loop, so it is not tried twice
  // over: roots A, B with B preferred give B, A.
  std::vector<std::string> order{std::string(preferred_mirror)};
  for (const auto& m : ctx.mirrors) {
    if (m != preferred_mirror) order.push_back(m);
  }
  const fs::path home = ctx.home_dir();
  std::error_code ec;
  fs::create_directories(cli_downloads_dir(home), ec);
  if (ec) return fail(ec.message());
  const fs::path part = cli_part_path(home, version);

  std::vector<std::string> errors;
  for (const auto& mirror : order) {
    const std::string url = fmt::format("{}/{}", trim_trailing_slashes(mirror), cli_asset_name(version));
    for (int attempt = 1; attempt <= 2; ++attempt) {
      if (!is_allowed_cli_url(url, ctx.mirrors)) {
        errors.push_back(fmt::format("skip non-allowlisted URL: {}", url));
      } else {
        CliInstallProgress p;
        p.phase = "downloading";
        p.message = fmt::format("Mirror {} · attempt {}/{}", mirror_display_host(mirror), attempt, 2);
        p.percent = 5.0;
        p.mirror = mirror;
        p.version = std::string(version);
        emit_cli_install_progress(ctx.events, p);
        // Clears a leftover under the same name, so an attempt starts without the bytes of an
        // earlier one.
        remove_quietly(part);
        auto r = download_once(ctx, client, url, mirror, version, part);
        if (r) return r;
        log::warn(kCliDownloadTarget, "cli_install download fail url={}: {}", url, r.error());
        errors.push_back(r.error());
        remove_quietly(part);
      }
      // The pause separates the two attempts on one mirror; moving on to the next mirror does not
      // wait.
      if (attempt == 1) ctx.wait(ctx.download_retry_pause * attempt);
    }
  }
  return fail(fmt::format("All mirrors failed. Last error: {}", errors.empty() ? std::string("unknown") : errors.back()));
}

}  // namespace morvet
