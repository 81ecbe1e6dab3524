// The installer's pure rules: the URL allowlist, display hosts, version pointers, checksum documents
// and the download amounts.
#include <gtest/gtest.h>
#include <unistd.h>

#include "installer/cli_checksum.hpp"
#include "installer/cli_download.hpp"
#include "installer/cli_install.hpp"
#include "installer/cli_mirrors.hpp"

namespace morvet {
namespace {

// Addresses are derived from the configured roots, so the tables below follow when a root changes.
const std::string kRoot = default_cli_mirrors()[0];
const std::string kBucket = default_cli_mirrors()[1];

TEST(CliMirrors, TwoHttpsRootsEndingInCli) {
  const auto m = default_cli_mirrors();
  ASSERT_EQ(m.size(), 2u);
  for (const auto& r : m) {
    EXPECT_TRUE(r.starts_with("https://")) << r;
    EXPECT_TRUE(r.ends_with("/cli")) << r;
  }
  EXPECT_EQ(cli_asset_name("1.4.0"), std::string("zivo-1.4.0-") + kCliPlatform);
#if defined(__linux__)
  // A Linux machine installs the Linux build: the macOS one could never answer the probe here.
  EXPECT_TRUE(std::string(kCliPlatform).starts_with("linux-")) << kCliPlatform;
#endif
}

TEST(CliMirrors, AllowlistRule) {
  struct Case {
    std::string url;
    bool allowed;
  };
  // A root matches when the URL ends there or goes on with "/"; without that boundary, root +
  // "x/stable" would pass as a prefix. An "@" is refused even in the path, not just before the
  // host.
  const std::vector<Case> cases = {
      {kRoot, true},
      {kRoot + "/stable", true},
      {kBucket + "/" + cli_asset_name("1.4.0"), true},
      {"  " + kRoot + "/stable \n", true},
      {kRoot + "x/stable", false},                     // the root followed by other characters
      {kRoot + "/" + cli_asset_name("1..4"), false},      // ".." anywhere
      {"https://user@" + kRoot.substr(8) + "/stable", false},
      {kRoot + "/stable@evil.example", false},
      {"http://" + kRoot.substr(8) + "/stable", false},
      {"HTTPS://" + kRoot.substr(8) + "/stable", false},
      {"https://evil.example/cli/stable", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_cli_url(c.url), c.allowed) << c.url;
}

// The scheme is dropped if there is one and the rest is cut at the first "/". A port stays, so two
// mirrors on one host can still be told apart in messages.
TEST(CliMirrors, DisplayHost) {
  EXPECT_EQ(mirror_display_host("https://morvet.ai/cli"), "morvet.ai");
  EXPECT_EQ(mirror_display_host("https://host:8443"), "host:8443");
  EXPECT_EQ(mirror_display_host("http://plain/x"), "plain");
  EXPECT_EQ(mirror_display_host("bare/path"), "bare");
}

TEST(CliVersionPointer, FirstLineMustStartWithADigit) {
  struct Case {
    std::string body;
    std::optional<std::string> version;
  };
  // Only the first line counts, even when it is empty: "\n1.4.0" gives no version instead of
  // moving on to the next line. Blanks around the line are trimmed, while one inside it, as in
  // "1.4.0 beta", makes it invalid.
  const std::vector<Case> cases = {
      {" 1.4.0 \r\nmore text", "1.4.0"},
      {"2.0.1", "2.0.1"},
      {"v1.4.0\n", std::nullopt},
      {"", std::nullopt},
      {"\n1.4.0", std::nullopt},
      // The pointer becomes part of a URL and a file name: only a valid version pin passes.
      {"1.4.0/x\n", std::nullopt},
      {"1.4.0 beta", std::nullopt},
      {"1.2.3-rc.1+build_5", "1.2.3-rc.1+build_5"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version_pointer(c.body), c.version) << c.body;
  EXPECT_EQ(quoted_escaped(""), "\"\"");
  // Carriage return, newline, quote and backslash each become a two-character escape, so an odd
  // server reply stays on one line of an error message.
  EXPECT_EQ(quoted_escaped("v1\r\n\"x\"\\"), "\"v1\\r\\n\\\"x\\\"\\\\\"");
}

TEST(CliChecksum, DocumentReader) {
  const std::string asset = cli_asset_name("1.4.0");
  const std::string d(64, 'a');
  const std::string other(64, 'b');
  // Upper-case digits are accepted but returned in lower case, so the result can be compared
  // directly with a computed digest.
  const std::string upper(64, 'C');
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> digest;
  };
  // Lines are read from the top and the first usable one decides. A digest of exactly 64 hex
  // digits standing alone is taken without a name, even when a named line for the asset follows.
  // With a name, a leading "*" and any folders are removed and the last component must equal the
  // asset in full: "dist/" + asset matches, "dist/x" + asset does not.
  const std::vector<Case> cases = {
      {"bare digest with line end", d + "\n", d},
      {"binary-mode marker", other + "  other-file\n" + d + "  *" + asset + "\n", d},
      {"path prefix", d + "  dist/" + asset, d},
      {"name merely ending with the asset is another file", d + "  other-" + asset, std::nullopt},
      {"the other file's line is passed over", other + "  evil-" + asset + "\n" + d + "  " + asset, d},
      {"path whose last component ends with the asset", d + "  dist/x" + asset, std::nullopt},
      {"upper case", upper + "  " + asset, std::string(64, 'c')},
      {"63 digits", std::string(63, 'a') + "  " + asset, std::nullopt},
      {"65 digits", std::string(65, 'a') + "  " + asset, std::nullopt},
      {"non-hex", std::string(63, 'a') + "g  " + asset, std::nullopt},
      {"bare digest first wins", other + "\n" + d + "  " + asset, other},
      {"comments and blanks", "# sums\n\n   \n" + d + "  " + asset + "\r\n", d},
      {"other asset only", d + "  " + cli_asset_name("1.3.0"), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_checksum_document(c.body, asset), c.digest) << c.name;
}

TEST(CliChecksum, CandidatesInOrder) {
  // The root is passed with a trailing slash, which must not turn into "//" in the results.
  const auto c = checksum_candidates(kRoot + "/", "1.4.0", cli_asset_name("1.4.0"));
  // Order matters because verification stops at the first document with a digest: files for this
  // one asset come first, then lists at the root, then the list in the version's own folder.
  const std::vector<std::string> want = {
      kRoot + "/" + cli_asset_name("1.4.0") + ".sha256", kRoot + "/" + cli_asset_name("1.4.0") + ".sha256sum",
      kRoot + "/SHA256SUMS", kRoot + "/checksums.txt", kRoot + "/1.4.0/SHA256SUMS"};
  EXPECT_EQ(c, want);
}

// Units change exactly at 1024 and 1048576. Kilobytes are shown whole and megabytes with one
// decimal: 3565158 / 1048576 is just under 3.4 and rounds to "3.4 MB".
TEST(CliDownload, Amounts) {
  EXPECT_EQ(format_download_amount(0), "0 B");
  EXPECT_EQ(format_download_amount(1023), "1023 B");
  EXPECT_EQ(format_download_amount(1024), "1 KB");
  EXPECT_EQ(format_download_amount(262144), "256 KB");
  EXPECT_EQ(format_download_amount(1048576), "1.0 MB");
  EXPECT_EQ(format_download_amount(3565158), "3.4 MB");
}

// The process id in the name keeps two running programs from writing to the same part file. The
// sidecar swaps the ".part" ending for ".sha256" rather than adding to it.
TEST(CliDownload, PartAndSidecarNames) {
  const auto part = cli_part_path("/h", "1.4.0");
  EXPECT_EQ(part.parent_path(), std::filesystem::path("/h/.zivo/downloads"));
  EXPECT_EQ(part.filename().string(), cli_asset_name("1.4.0") + "-" + std::to_string(::getpid()) + ".part");
  EXPECT_EQ(cli_digest_sidecar(part).filename().string(), cli_asset_name("1.4.0") + "-" + std::to_string(::getpid()) + ".sha256");
}

// The dumped text is compared, so key order and number form count too: 5.0 must not shrink to 5. A
// byte count of zero is a set value and is written, while unset progress fields are left out.
TEST(CliInstallRecords, JsonShapes) {
  CliInstallProgress p;
  p.phase = "downloading";
  p.message = "m";
  p.percent = 5.0;
  p.bytesDownloaded = 0;
  EXPECT_EQ(Json(p).dump(), R"({"phase":"downloading","message":"m","percent":5.0,"bytesDownloaded":0})");

  CliInstallResult r;
  r.message = "Morvet installed";
  // A result treats its empty fields in two ways: path, version and mirrorUsed are written as
  // null, whereas sha256 and checksumVerified are absent until set.
  EXPECT_EQ(Json(r).dump(), R"({"ok":true,"path":null,"version":null,"mirrorUsed":null,"message":"Morvet installed"})");
  r.sha256 = "ab";
  r.checksumVerified = false;
  EXPECT_EQ(Json(r)["checksumVerified"], false);
  EXPECT_EQ(Json(r)["sha256"], "ab");
}

}  // namespace
}  // namespace morvet
