// The embedded front-end table against the folder it was generated from.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "app_config/asset_table.hpp"
#include "app_config/security_policy.hpp"
#include "shell/frontend_schemes.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

const fs::path kDist = MORVET_FRONTEND_DIST_DIR;

// Builds the source expression that a policy lists for one script: the SHA-256 of its exact bytes,
// in base64, between single quotes. The 32 hash bytes encode to 44 characters, so a result is 8 +
// 44 + 1 = 53 characters long, the size checked for the table's digests further down.
std::string digest_of(const std::string& script) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), md);
  // EVP_EncodeBlock also writes a terminating zero that its return value leaves out, so 45 of
  // these 64 bytes are used.
  unsigned char b64[64] = {};
  const int n = EVP_EncodeBlock(b64, md, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}

TEST(EmbeddedAssets, EveryFileOfTheFolder) {
  const EmbeddedAssetTable table(generated_asset_parts());
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(kDist)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // Table keys are paths from the folder's root with a leading slash and forward slashes: a file
    // js/app.js is looked up as "/js/app.js". The same name without the slash finds nothing, as
    // checked below.
    const std::string key = "/" + fs::relative(e.path(), kDist).generic_string();
    auto content = table.lookup(key);
    ASSERT_TRUE(content) << key;
    EXPECT_EQ(*content, read_file(e.path())) << key;
  }
  // The loop shows that no file is missing from the table; equal counts also rule out entries
  // whose file is gone from the folder.
  EXPECT_EQ(table.entries().size(), files);
  EXPECT_FALSE(table.lookup("index.html"));
  EXPECT_FALSE(table.lookup("/missing.js"));
}

TEST(EmbeddedAssets, CorruptStreams) {
  const EmbeddedAssetTable table(generated_asset_parts());
  const std::string_view stored = table.entries()[0].second;
  EXPECT_TRUE(brotli_decompress(stored));
  // Half a stream must fail as a whole instead of yielding the part decoded so far, and bytes
  // after a complete stream fail too.
  EXPECT_FALSE(brotli_decompress(stored.substr(0, stored.size() / 2)));
  EXPECT_FALSE(brotli_decompress(std::string(stored) + "tail"));
  EXPECT_FALSE(brotli_decompress("\xFF\xFF\xFF\xFF not brotli"));
  EXPECT_FALSE(brotli_decompress(""));
  const std::pair<std::string_view, std::string_view> cut[] = {{"/cut.js", stored.substr(0, stored.size() / 2)}};
  const EmbeddedAssetTable broken(EmbeddedAssetParts{cut, {}, {}});
  // The key is present but its data does not decode, and the lookup answers just as it does for an
  // unknown key.
  EXPECT_FALSE(broken.lookup("/cut.js"));
}

TEST(EmbeddedAssets, PageDigestsAndServedPolicy) {
  const EmbeddedAssetTable table(generated_asset_parts());
  // The placeholder page's inline script, as the page holds it.
  const std::string page = read_file(kDist / "index.html");
  const size_t open = page.find("<script>");
  if (open == std::string::npos) GTEST_SKIP() << "the embedded page has no inline script";
  // Skips the 8 characters of the opening tag. The digest covers the text between the tags,
  // whitespace included.
  const size_t body = open + 8;
  const std::string want = digest_of(page.substr(body, page.find("</script>", body) - body));
  // Every script file of the folder, in key order, goes with every page.
  std::map<std::string, std::string> scripts;
  for (const auto& e : fs::recursive_directory_iterator(kDist)) {
    const std::string ext = e.path().extension().string();
    if (e.is_regular_file() && (ext == ".js" || ext == ".mjs")) {
      scripts["/" + fs::relative(e.path(), kDist).generic_string()] = digest_of(read_file(e.path()));
    }
  }
  // Directory iteration has no fixed order; the map's sorted keys give the order in which the
  // table must list its digests.
  std::vector<std::string> global;
  for (const auto& [key, d] : scripts) global.push_back(d);
  ASSERT_FALSE(global.empty()) << "the embedded folder has a script file";

  const auto digests = table.script_digests("/index.html");
  ASSERT_EQ(digests.size(), global.size() + 1);
  for (size_t i = 0; i < global.size(); ++i) EXPECT_EQ(digests[i], global[i]) << i;
  EXPECT_EQ(digests.back(), want);
  for (auto d : digests) EXPECT_EQ(d.size(), 53u) << d;
  // A key that is not a page gets the shared script digests with no inline digest at the end.
  const auto others = table.script_digests(scripts.begin()->first);
  EXPECT_EQ(std::vector<std::string>(others.begin(), others.end()), global);

  const auto served = frontend_page_response(table, content_security_policy(), "morvet-gui://localhost/");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, page);
  const std::string csp = served.headers.at("Content-Security-Policy");
  std::string sources;
  for (const auto& d : global) sources += d + " ";
  EXPECT_NE(csp.find("script-src 'self' " + sources + want + ";"), std::string::npos) << csp;
  EXPECT_EQ(frontend_page_response(table, content_security_policy(), "morvet-gui://localhost/nope.js").status, 404);
}

TEST(EmbeddedAssets, BuiltinIcon) {
  const auto& px = builtin_window_icon();
  EXPECT_EQ(px.size(), 4096u);
  // 4096 bytes are 32 x 32 pixels of four bytes; the fourth byte of each pixel must be 0xFF.
  for (size_t i = 3; i < px.size(); i += 4) ASSERT_EQ(px[i], 0xFF);
}

}  // namespace
}  // namespace morvet
