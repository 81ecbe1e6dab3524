// The CLI installer end to end against a scripted client: version lookup, download, checksum,
// binary checks, placement, and the progress events it sends on the way.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "core/sha256.hpp"
#include "installer/cli_checksum.hpp"
#include "installer/cli_download.hpp"
#include "installer/cli_install.hpp"
#include "installer/fake_http.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace morvet::test;
using namespace std::chrono_literals;

// The tests lean on this order: version lookup asks M1 first and M2 second, so a reply registered
// only for M2 is reached after M1 has failed.
const std::string M1 = default_cli_mirrors()[0];
const std::string M2 = default_cli_mirrors()[1];
const std::string kAsset = cli_asset_name("1.4.0");

// A shell script that answers --version, padded past the installer's 1024-byte minimum.
std::string fake_binary(const std::string& script_body = "echo 'zivo 1.4.0'", size_t size = 2048) {
  // The trailing "#" turns the padding into a shell comment, and "exit 0" comes before it, so the
  // filler never runs. One byte is kept back for the final newline: a request for 1023 bytes
  // yields exactly 1023. A script already at or above the requested size gets no filler and just
  // gains the newline.
  std::string s = "#!/bin/sh\n" + script_body + "\nexit 0\n#";
  if (s.size() < size) s.append(size - s.size() - 1, 'x');
  s.push_back('\n');
  return s;
}

// Fixture that runs the installer inside a temporary home, with the network, the event sink and
// the waiting all replaced by recorders. Tests script the replies on http_, run the installer with
// ctx(), then read back events, pauses and the files on disk.
class CliInstallTest : public HomeTest {
 protected:
  // Builds a new context on every call and takes the client factory from whatever http_ points to
  // at that moment. A test that swaps http_ must therefore call ctx() again afterwards, or it
  // keeps talking to the previous fake.
  CliInstallContext ctx() {
    CliInstallContext c;
    c.events = &events_;
    c.make_client = http_->factory();
    c.home = home_.home();
    // Retry delays are written down instead of slept, which keeps the tests fast and lets them
    // compare the exact waits.
    c.pause = [this](std::chrono::milliseconds d) { pauses_.push_back(d); };
    c.probe_timeout = 10s;
    return c;
  }
  fs::path downloads() { return home_.home() / ".zivo" / "downloads"; }
  fs::path bin() { return home_.home() / ".zivo" / "bin"; }
  // With the error_code overload a missing folder gives an empty list rather than an exception, so
  // this also works before any install has created it. Directory order is unspecified, hence the
  // sort before names are compared.
  std::vector<std::string> download_folder_names() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(downloads(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Registers everything one mirror needs for version 1.4.0. Passing no digest leaves the
  // ".sha256" address without a reply; passing a wrong one sets up a mismatch.
  void publish(const std::string& mirror, const std::string& binary, std::optional<std::string> digest) {
    http_->on(mirror + "/stable", FakeReply{200, "1.4.0\n"});
    http_->on(mirror + "/" + kAsset, FakeReply{200, binary, true, std::nullopt, {}, {}, std::nullopt, std::nullopt, 1000});
    if (digest) http_->on(mirror + "/" + kAsset + ".sha256", FakeReply{200, *digest + "\n"});
  }
  std::vector<Json> progress() {
    std::vector<Json> out;
    for (auto& e : events_.named("setup://cli-install-progress")) out.push_back(e.payload);
    return out;
  }

  // Held by shared_ptr so a test can swap in a fresh fake between cases, which starts with no
  // routes and an empty request log.
  std::shared_ptr<FakeHttp> http_ = std::make_shared<FakeHttp>();
  RecordingEmitter events_;
  std::vector<std::chrono::milliseconds> pauses_;
  // Both variables are pinned to "not set" for the life of the fixture, so the shell that runs the
  // tests cannot decide whether an unverified install goes through.
  ScopedEnv allow_env_{"ZIVO_CLI_ALLOW_UNVERIFIED", std::nullopt};
  ScopedEnv require_env_{"ZIVO_CLI_REQUIRE_CHECKSUM", std::nullopt};
};

// M1 refuses both version attempts and M2 answers the first, so this one run covers a retry, the
// move to the next mirror and then every phase up to "done".
TEST_F(CliInstallTest, InstallsFromTheSecondMirrorWithVerifiedChecksum) {
  const std::string binary = fake_binary();
  const std::string digest = sha256_hex(binary);
  http_->on(M1 + "/stable", FakeReply{.transport_error = "connection refused"});
  // Spaces, a carriage return and a second line surround the version on purpose: the first line,
  // trimmed, is what must end up in the asset's URL and file name.
  http_->on(M2 + "/stable", FakeReply{200, " 1.4.0 \r\nmore text"});
  http_->on(M2 + "/" + kAsset, FakeReply{200, binary, true, std::nullopt, {}, {}, std::nullopt, std::nullopt, 1000});
  http_->on(M2 + "/" + kAsset + ".sha256", FakeReply{200, digest + "\n"});

  auto r = install_cli_latest(ctx(), false);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->mirrorUsed, M2);
  EXPECT_EQ(r->message, "Morvet installed");
  EXPECT_EQ(r->sha256, digest);
  EXPECT_EQ(r->checksumVerified, true);
  // The record names the CLI just installed: its link and what it answered to --version.
  EXPECT_EQ(r->version, "zivo 1.4.0");
  // The reported path is the link in the bin folder, not the file in downloads, so it stays the
  // same when a later version has another file name.
  EXPECT_EQ(r->path, (bin() / "zivo").string());

  // Installed under the asset name, executable, reachable through both links; nothing temporary left.
  EXPECT_EQ(read_file(downloads() / kAsset), binary);
  // Masking with perms::all leaves just the mode bits, so the comparison is with 0755 exactly and
  // also catches bits that are set in excess.
  EXPECT_EQ(fs::status(downloads() / kAsset).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  // The link text is relative and is resolved from the bin folder, so the pair of folders can move
  // together. Both names point straight at the binary; "agent" does not go through "zivo".
  EXPECT_EQ(fs::read_symlink(bin() / "zivo"), fs::path("../downloads/" + kAsset));
  EXPECT_EQ(fs::read_symlink(bin() / "agent"), fs::path("../downloads/" + kAsset));
  // Comparing the whole listing proves that the ".part" file and its digest sidecar are gone as
  // well.
  EXPECT_EQ(download_folder_names(), std::vector<std::string>{kAsset});
  // The single wait lies between the two attempts on M1. Moving on to M2 adds none, and M2 answers
  // at once.
  EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>{400ms});

  // The client: the installer's user agent, bounded, redirects only inside the allowlist.
  ASSERT_EQ(http_->clients().size(), 1u);
  // One client serves version lookup, download and checksum, so these limits and the redirect rule
  // hold for all of them.
  const auto opts = http_->clients()[0];
  EXPECT_EQ(opts.user_agent, "Morvet GUI/0.2.6");
  EXPECT_EQ(opts.connect_timeout, 20s);
  EXPECT_EQ(opts.total_timeout, 600s);
  EXPECT_EQ(opts.protocols, "https");
  ASSERT_TRUE(opts.redirect_allowed);
  EXPECT_TRUE(opts.redirect_allowed(M2 + "/x"));
  EXPECT_FALSE(opts.redirect_allowed("https://evil.example/cli/x"));

  const std::string h1 = mirror_display_host(M1), h2 = mirror_display_host(M2);
  struct Want {
    std::string phase;
    double percent;
    std::string message;
  };
  // The full sequence in order. During the download, percent is 5 + 85 * received / total, so 2048
  // of 2048 bytes gives 90. The body is far below the 256 KiB reporting step, which is why just
  // the completed amount appears between "Downloading from" and "verifying".
  const std::vector<Want> want = {
      {"resolving", 0, "Resolving latest Morvet version…"},
      {"resolving", 2, "Trying " + h1 + " (attempt 1/2)…"},
      {"resolving", 2, "Trying " + h1 + " (attempt 2/2)…"},
      {"resolving", 2, "Trying " + h2 + " (attempt 1/2)…"},
      {"downloading", 4, "Found Morvet v1.4.0"},
      {"downloading", 5, "Mirror " + h2 + " · attempt 1/2"},
      {"downloading", 5, "Downloading from " + h2 + "…"},
      {"downloading", 90, "Downloading… 2 KB / 2 KB"},
      {"verifying", 91, "SHA-256 " + digest.substr(0, 12) + "… — checking published checksum…"},
      {"verifying", 92, "Checksum OK — verifying binary…"},
      {"linking", 96, "Installing to ~/.morvet/bin…"},
      {"done", 100, "Installed " + *r->version + " (sha256 " + digest.substr(0, 12) + ")"},
  };
  const auto got = progress();
  // The sizes have to match before the loop and the fixed indexes below may touch got; an EXPECT
  // here would let a short list be read past its end.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i]["phase"], want[i].phase) << i;
    EXPECT_DOUBLE_EQ(got[i]["percent"].get<double>(), want[i].percent) << i;
    EXPECT_EQ(got[i]["message"], want[i].message) << i;
  }
  // Optional fields are left out of the payload rather than sent as null: the first event comes
  // before a mirror is chosen and so has no "mirror" key.
  EXPECT_FALSE(got[0].contains("mirror"));
  EXPECT_EQ(got[1]["mirror"], M1);
  EXPECT_EQ(got[4]["mirror"], M2);
  EXPECT_EQ(got[4]["version"], "1.4.0");
  EXPECT_EQ(got[6]["bytesDownloaded"], 0);
  EXPECT_EQ(got[6]["totalBytes"], 2048);
  EXPECT_EQ(got[7]["bytesDownloaded"], 2048);
  EXPECT_EQ(got[9]["sha256"], digest);
  // Byte counts belong to the download events and are not carried over into the verifying phase.
  EXPECT_FALSE(got[9].contains("bytesDownloaded"));
  EXPECT_EQ(got[11]["version"], *r->version);
  for (auto& e : events_.events()) EXPECT_FALSE(e.window.has_value());

  // Only the first checksum candidate was needed.
  const auto urls = http_->urls();
  EXPECT_EQ(std::count(urls.begin(), urls.end(), M2 + "/" + kAsset + ".sha256sum"), 0);
}

// The call passes true for allowing unverified installs, and the install still fails: that
// permission covers a missing checksum, not one that disagrees with the file.
TEST_F(CliInstallTest, ChecksumMismatchStopsBeforeTheFileIsMadeExecutable) {
  publish(M1, fake_binary(), std::string(64, 'e'));
  auto r = install_cli_latest(ctx(), true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "SHA-256 mismatch for " + kAsset + ": got " + sha256_hex(fake_binary()) + ", expected " +
                           std::string(64, 'e'));
  // Only the digest sidecar stays; no executable, no links.
  for (const auto& name : download_folder_names()) EXPECT_TRUE(name.ends_with(".sha256")) << name;
  EXPECT_FALSE(fs::exists(downloads() / kAsset));
  // symlink_status looks at the link itself. A plain exists() follows links and would report false
  // for a dangling one, hiding a link left behind by the failed install.
  EXPECT_FALSE(fs::exists(fs::symlink_status(bin() / "zivo")));
  // 91 is the event sent before the published checksum is compared; "Checksum OK" at 92 must not
  // have been reached.
  EXPECT_EQ(progress().back()["percent"], 91.0);
}

// Verification is called directly, with a hand-written part file and a fake that has no routes, so
// no candidate can supply a digest and the flags alone decide. Either the argument or the
// environment variable is enough to allow it; the variable accepts "on" and a padded " 1 ", while
// "0" does not count.
TEST_F(CliInstallTest, MissingChecksumUnderEachFlagCombination) {
  struct Case {
    bool allow_arg;
    std::optional<std::string> allow_env;
    std::optional<std::string> require_env;
    bool installs;
  };
  const std::vector<Case> cases = {
      // Refused unless the user allowed it; the old "require" switch no longer matters.
      {false, std::nullopt, std::nullopt, false},
      {false, std::nullopt, " YES ", false},
      {false, "0", "true", false},
      {true, std::nullopt, std::nullopt, true},
      {true, std::nullopt, "1", true},
      {false, "on", "1", true},
      {false, " 1 ", std::nullopt, true},
  };
  const std::string binary = fake_binary();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.allow_arg << " " << c.allow_env.value_or("-") << " " << c.require_env.value_or("-"));
    // These shadow the fixture's settings for one pass of the loop and end with it, so a value
    // from one case cannot reach the next.
    ScopedEnv allow("ZIVO_CLI_ALLOW_UNVERIFIED", c.allow_env);
    ScopedEnv require("ZIVO_CLI_REQUIRE_CHECKSUM", c.require_env);
    fs::create_directories(downloads());
    const fs::path part = cli_part_path(home_.home(), "1.4.0");
    write_file(part, binary);
    auto fresh = std::make_shared<FakeHttp>();
    // The swap has to come before ctx() is called below, because the client is built from the
    // factory http_ offers at that time.
    http_ = fresh;
    auto client = build_cli_install_client(ctx());
    ASSERT_TRUE(client.has_value());
    LogCapture logs;
    auto r = verify_cli_download(ctx(), **client, CliDownload{part, M1}, "1.4.0", c.allow_arg);
    if (c.installs) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_FALSE(r->verified);
      EXPECT_EQ(r->sha256, sha256_hex(binary));
      // An accepted file must survive verification, since the install still has to move it into
      // place. A refused one is deleted, as the other branch checks.
      EXPECT_TRUE(fs::exists(part));
      EXPECT_TRUE(logs.contains("no published checksum for " + kAsset));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().starts_with("No published SHA-256 for " + kAsset + ". Refusing install")) << r.error();
      EXPECT_TRUE(r.error().ends_with("hash=" + sha256_hex(binary))) << r.error();
      EXPECT_FALSE(fs::exists(part));
    }
    // All five candidates were asked, in order, before giving up.
    EXPECT_EQ(fresh->urls(), checksum_candidates(M1, "1.4.0", kAsset));
    // Clears the file kept by an accepted case. After a refusal it is already gone, and remove()
    // then returns false instead of throwing.
    fs::remove(part);
  }
}

TEST_F(CliInstallTest, PublishedSumsListIsFoundAfterMissingSingleFiles) {
  const std::string binary = fake_binary();
  // The list holds another version first and marks the wanted file with "*", so the reader has to
  // match the name and drop the marker to get the right digest.
  http_->on(M1 + "/SHA256SUMS", FakeReply{200, std::string(64, '0') + "  " + cli_asset_name("1.3.0") + "\n" +
                                                  sha256_hex(binary) + "  *" + kAsset + "\n"});
  fs::create_directories(downloads());
  const fs::path part = cli_part_path(home_.home(), "1.4.0");
  write_file(part, binary);
  auto client = build_cli_install_client(ctx());
  auto r = verify_cli_download(ctx(), **client, CliDownload{part, M1}, "1.4.0", false);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->verified);
  const auto urls = http_->urls();
  // Three requests: ".sha256", ".sha256sum", then SHA256SUMS. The search ends with the first
  // document that yields a digest, so the remaining candidates are not asked.
  ASSERT_EQ(urls.size(), 3u);
  EXPECT_EQ(urls.back(), M1 + "/SHA256SUMS");
}

// A line for a file whose name merely ends with the asset's name speaks of another file.
TEST_F(CliInstallTest, ALineOfAnotherFileIsNotTheAssetsSum) {
  const std::string binary = fake_binary();
  // The other file's line comes first and has a different digest. A match on the end of the name
  // would pick it and fail with a mismatch.
  http_->on(M1 + "/SHA256SUMS", FakeReply{200, std::string(64, '0') + "  debug-" + kAsset + "\n" + sha256_hex(binary) +
                                                  "  " + kAsset + "\n"});
  fs::create_directories(downloads());
  const fs::path part = cli_part_path(home_.home(), "1.4.0");
  write_file(part, binary);
  auto client = build_cli_install_client(ctx());
  auto r = verify_cli_download(ctx(), **client, CliDownload{part, M1}, "1.4.0", false);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->verified);
}

TEST_F(CliInstallTest, UnreadablePartFallsBackToTheSidecarDigest) {
  fs::create_directories(downloads());
  const fs::path part = cli_part_path(home_.home(), "1.4.0");
  auto client = build_cli_install_client(ctx());
  // No part file, sidecar present: its digest is used.
  write_file(cli_digest_sidecar(part), " " + std::string(64, 'a') + "\n");
  // Nothing is published here, so unverified installs are allowed to let the call succeed and show
  // which digest it used. The spaces and newline around the sidecar's text are trimmed.
  auto ok = verify_cli_download(ctx(), **client, CliDownload{part, M1}, "1.4.0", true);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->sha256, std::string(64, 'a'));
  // Neither: the install cannot go on.
  fs::remove(cli_digest_sidecar(part));
  auto bad = verify_cli_download(ctx(), **client, CliDownload{part, M1}, "1.4.0", true);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "failed to compute SHA-256 of downloaded CLI binary");
}

// Both mirrors give the same bad reply, and the search starts at the mirror passed in, M2. M1 is
// therefore tried last, and its error is the one in the final message.
TEST_F(CliInstallTest, DownloadAttemptFailures) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::string last_error;  // for the M1 URL, the last one tried
  };
  const std::string url1 = M1 + "/" + kAsset;
  // The redirect case first hops to an allowed address and then off the list, so every hop must be
  // checked and the offending one named. The stream case announces no length, leaving the broken
  // read itself as the reported cause.
  const std::vector<Case> cases = {
      {"size mismatch", FakeReply{200, std::string(1000, 'x'), true, 2048}, "download size mismatch: got 1000, expected 2048"},
      {"empty body", FakeReply{200, ""}, "download produced empty file"},
      {"redirect off allowlist", FakeReply{.body = "x", .redirects = {M1 + "/ok", "https://evil.example/zivo"}},
       "download redirected off allowlist: https://evil.example/zivo"},
      {"status", FakeReply{404, "nope"}, "download " + url1 + ": HTTP 404 Not Found"},
      {"transport", FakeReply{.transport_error = "connection reset"}, "download " + url1 + ": connection reset"},
      {"stream", FakeReply{.body = "partial", .announce_length = false, .body_error = "timed out"}, "download stream: timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_ = std::make_shared<FakeHttp>();
    // The fixture lives through the whole loop, so waits from the previous case would otherwise
    // add to this one's.
    pauses_.clear();
    http_->on(M1 + "/" + kAsset, c.reply);
    http_->on(M2 + "/" + kAsset, c.reply);
    auto client = build_cli_install_client(ctx());
    LogCapture logs;
    auto r = download_cli_binary(ctx(), **client, "1.4.0", M2);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "All mirrors failed. Last error: " + c.last_error);
    EXPECT_EQ(http_->urls(), (std::vector<std::string>{M2 + "/" + kAsset, M2 + "/" + kAsset, url1, url1}));
    // One wait between the two tries on each mirror, none when changing mirrors. Downloads wait
    // 500 ms where version lookup waits 400 ms.
    EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{500ms, 500ms}));
    EXPECT_TRUE(logs.contains("cli_install download fail url=" + url1));
    EXPECT_FALSE(fs::exists(cli_part_path(home_.home(), "1.4.0")));
  }
}

// The ".." in the version ends up in the URL, which the allowlist rejects. The check comes before
// both the request and the first progress event, so neither log has an entry.
TEST_F(CliInstallTest, VersionWithDotsNeverLeavesTheAllowlist) {
  auto client = build_cli_install_client(ctx());
  auto r = download_cli_binary(ctx(), **client, "1..4", M1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "All mirrors failed. Last error: skip non-allowlisted URL: " + M2 + "/" + cli_asset_name("1..4"));
  EXPECT_TRUE(http_->requests().empty());
  EXPECT_TRUE(progress().empty());
}

TEST_F(CliInstallTest, DownloadProgressRule) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::vector<std::string> messages;  // after "Mirror …" and "Downloading from …"
    std::vector<double> percents;
    bool succeeds;
  };
  // 120 * 1024 * 1024 bytes, the size assumed for the percentage when no usable total is known.
  // 300 KiB received gives 5 + 85 * 307200 / 125829120, about 5.21.
  const double mib120 = 125829120.0;
  // An event goes out once 256 KiB more have arrived, and at the end if the length is known. With
  // 64 KiB chunks that means 256, 512 and finally 600 KB. With 100 KiB chunks and no length, 100
  // and 200 stay silent and 300 is the first to pass the step. An announced length of zero is
  // still shown as the total, but cannot be divided by, so the assumed size is used.
  const std::vector<Case> cases = {
      {"no length, small", FakeReply{.body = std::string(100, 'x'), .announce_length = false}, {}, {}, true},
      {"with length, 256 KiB steps", FakeReply{.body = std::string(600 * 1024, 'x'), .chunk = 64 * 1024},
       {"Downloading… 256 KB / 600 KB", "Downloading… 512 KB / 600 KB", "Downloading… 600 KB / 600 KB"},
       {5 + 85 * (256.0 / 600), 5 + 85 * (512.0 / 600), 90},
       true},
      {"no length, large", FakeReply{.body = std::string(300 * 1024, 'x'), .announce_length = false, .chunk = 100 * 1024},
       {"Downloading… 300 KB"},
       {5 + 85 * (300.0 * 1024 / mib120)},
       true},
      {"announced zero", FakeReply{.body = std::string(300 * 1024, 'x'), .content_length = 0, .chunk = 300 * 1024},
       {"Downloading… 300 KB / 0 B"},
       {5 + 85 * (300.0 * 1024 / mib120)},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_ = std::make_shared<FakeHttp>();
    events_.clear();
    http_->on(M1 + "/" + kAsset, c.reply);
    http_->on(M2 + "/" + kAsset, c.reply);
    auto client = build_cli_install_client(ctx());
    auto r = download_cli_binary(ctx(), **client, "1.4.0", M1);
    EXPECT_EQ(r.has_value(), c.succeeds);
    auto got = progress();
    // A failing case is retried, and each retry sends more events; cutting the list keeps the
    // first attempt's. The min prevents resize from growing a short list with null entries, which
    // would hide a missing event from the size check.
    if (!c.succeeds) got.resize(std::min<size_t>(got.size(), 2 + c.messages.size()));
    ASSERT_EQ(got.size(), 2 + c.messages.size());
    EXPECT_EQ(got[1]["bytesDownloaded"], 0);
    EXPECT_EQ(got[1].contains("totalBytes"), c.reply.announce_length);
    for (size_t i = 0; i < c.messages.size(); ++i) {
      EXPECT_EQ(got[2 + i]["message"], c.messages[i]);
      EXPECT_NEAR(got[2 + i]["percent"].get<double>(), c.percents[i], 1e-9);
    }
    if (c.succeeds) {
      EXPECT_EQ(read_file(r->path), c.reply.body);
      // The sidecar holds the bare digest without a line end. Its path is the same in each case,
      // so a digest left from an earlier body would fail here.
      EXPECT_EQ(read_file(cli_digest_sidecar(r->path)), sha256_hex(c.reply.body));
      fs::remove(r->path);
    } else {
      EXPECT_EQ(r.error(), "All mirrors failed. Last error: download size mismatch: got 307200, expected 0");
    }
  }
}

// Each mirror is asked twice, giving four requests and one wait per mirror. The home folder must
// stay untouched until a version is known.
TEST_F(CliInstallTest, VersionLookupFailures) {
  http_->on(M1 + "/stable", FakeReply{500, "oops"});
  http_->on(M2 + "/stable", FakeReply{500, "oops"});
  auto r = install_cli_latest(ctx(), false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Could not resolve Morvet version from any mirror. version probe " + M2 +
                           "/stable: HTTP 500 Internal Server Error");
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{400ms, 400ms}));
  EXPECT_EQ(http_->urls().size(), 4u);
  EXPECT_FALSE(fs::exists(home_.home() / ".zivo"));

  // A 200 reply with an unusable body counts as a failure of that mirror just like an HTTP error.
  // The message quotes the raw body with escapes, so the line end in the first one stays visible.
  for (const std::string body : {"v1.4.0\n", "", "1.4.0/x"}) {
    http_ = std::make_shared<FakeHttp>();
    http_->on(M1 + "/stable", FakeReply{200, body});
    http_->on(M2 + "/stable", FakeReply{200, body});
    auto bad = install_cli_latest(ctx(), false);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "Could not resolve Morvet version from any mirror. invalid version pointer from " + M2 +
                               "/stable: " + quoted_escaped(body));
  }
}

// The published digest matches each binary, so the checksum passes and the failure has to come
// from the size check or the --version probe.
TEST_F(CliInstallTest, DownloadedBinaryChecks) {
  struct Case {
    std::string name;
    std::string binary;
    std::string error;  // "{part}" stands for the .part path
  };
  // 1023 is one byte under the minimum. The body "true" exits with 0 but prints nothing. The last
  // script leaves with status 3 before the helper's own "exit 0", and its stderr is passed on with
  // the newline intact.
  const std::vector<Case> cases = {
      {"too small", fake_binary("echo 'zivo 1.4.0'", 1023), "downloaded file too small (1023 bytes): {part}"},
      {"silent", fake_binary("true"), "downloaded binary returned empty --version"},
      {"failing", fake_binary("echo broken >&2; exit 3"), "downloaded binary --version failed: broken\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_ = std::make_shared<FakeHttp>();
    publish(M1, c.binary, sha256_hex(c.binary));
    auto r = install_cli_latest(ctx(), false);
    ASSERT_FALSE(r.has_value());
    std::string want = c.error;
    // The part path depends on the temporary home and the process id, so it can be filled in only
    // while the test runs.
    if (auto at = want.find("{part}"); at != std::string::npos) {
      want.replace(at, 6, cli_part_path(home_.home(), "1.4.0").string());
    }
    EXPECT_EQ(r.error(), want);
    EXPECT_FALSE(fs::exists(cli_part_path(home_.home(), "1.4.0")));
    EXPECT_FALSE(fs::exists(downloads() / kAsset));
  }
}

TEST_F(CliInstallTest, ReinstallReplacesTheFileAndAnExistingZivoEntry) {
  // Neither command name is a link at first: one is a regular file, the other a folder. The
  // install must replace both with links instead of failing or writing through them.
  fs::create_directories(bin());
  write_file(bin() / "zivo", "an old regular file");
  fs::create_directories(bin() / "agent");  // an empty folder in the way
  const std::string first = fake_binary("echo 'zivo 1.4.0'");
  publish(M1, first, sha256_hex(first));
  ASSERT_TRUE(install_cli_latest(ctx(), false).has_value());
  EXPECT_EQ(fs::read_symlink(bin() / "zivo"), fs::path("../downloads/" + kAsset));
  EXPECT_EQ(fs::read_symlink(bin() / "agent"), fs::path("../downloads/" + kAsset));

  const std::string second = fake_binary("echo 'zivo 1.4.0 (rebuilt)'");
  http_ = std::make_shared<FakeHttp>();
  publish(M1, second, sha256_hex(second));
  auto r = install_cli_latest(ctx(), false);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The version is unchanged, so both installs use the same file name and the second has to
  // overwrite the first. Reading through bin/zivo as well shows that the link leads to the new
  // content.
  EXPECT_EQ(read_file(downloads() / kAsset), second);
  EXPECT_EQ(read_file(bin() / "zivo"), second);
  EXPECT_EQ(download_folder_names(), std::vector<std::string>{kAsset});
  // No temporary link names are left in the command folder.
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(bin())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"agent", "zivo"}));
}

// Two installs in one process would share the ".part" file and the links: the second waits.
TEST_F(CliInstallTest, TwoInstallsAtOnceRunOneAfterTheOther) {
  const std::string binary = fake_binary();
  publish(M1, binary, sha256_hex(binary));
  // The one failed lookup is what makes the first install call its pause hook, where the second is
  // started. It has to happen just once: assigning to a std::thread that is still joinable ends
  // the process.
  http_->on(M1 + "/stable", {FakeReply{.transport_error = "reset"}, FakeReply{200, "1.4.0\n"}});
  RecordingEmitter second_events;
  std::thread second;
  // Starts as true so that the expectation below cannot pass unless the hook ran and the wait
  // really timed out.
  bool second_started_early = true;
  CliInstallContext first = ctx();
  first.pause = [&](std::chrono::milliseconds) {
    // Mid-way through the first install: start the second and give it time to begin.
    CliInstallContext c = ctx();
    c.events = &second_events;
    // The context is captured by value because the local c is gone once the hook returns, while
    // the thread goes on using its copy.
    second = std::thread([c] { EXPECT_TRUE(install_cli_latest(c, false).has_value()); });
    // The first install is held inside its pause for up to 300 ms. A second install that did not
    // wait its turn would send its "resolving" event in that time.
    second_started_early = second_events.wait_for("setup://cli-install-progress", 1, 300ms);
  };
  auto r = install_cli_latest(first, false);
  // Joined before any ASSERT: a fatal failure returns from the test at once, and destroying a
  // joinable thread would end the whole test program.
  second.join();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(second_started_early);
  const auto got = second_events.named("setup://cli-install-progress");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().payload["phase"], "done");
  EXPECT_EQ(read_file(downloads() / kAsset), binary);
}

// The client is built before the first progress event, and its error is returned unchanged,
// without a prefix.
TEST_F(CliInstallTest, ClientBuildFailureEndsBeforeAnyEvent) {
  http_->build_error = "tls backend unavailable";
  auto r = install_cli_latest(ctx(), false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "tls backend unavailable");
  EXPECT_TRUE(progress().empty());
}

}  // namespace
}  // namespace morvet
