// The content security policy and the asset scope's answers over a fixture home.
#include <gtest/gtest.h>

#include "app_config/security_policy.hpp"
#include "core/paths.hpp"
#include "shell/frontend_schemes.hpp"
#include "support/secret_files.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace morvet::test;

// Compares the whole policy as one string, so a source added, dropped or moved fails here. The
// shared host list appears in both img-src and media-src.
TEST(ContentSecurityPolicy, Golden) {
  const std::string schemes =
      "http://asset.localhost https://asset.localhost http://media.localhost https://media.localhost "
      "asset://localhost media://localhost http://127.0.0.1:* http://localhost:*";
  EXPECT_EQ(content_security_policy(),
            "default-src 'self'; "
            "img-src 'self' asset: media: " + schemes +
                " data: blob: https://pbs.twimg.com https://video.twimg.com https://abs.twimg.com "
                "https://ton.twimg.com https:; "
                "media-src 'self' asset: media: " + schemes + " blob:; "
                "style-src 'self' 'unsafe-inline'; "
                "font-src 'self' data:; "
                "script-src 'self'; "
                "connect-src 'self' ipc: http://ipc.localhost https://ipc.localhost http://127.0.0.1:* "
                "http://localhost:* https://api.morvet.ai https://morvet.ai https://api.github.com https://github.com "
                "https://objects.githubusercontent.com https://release-assets.githubusercontent.com ws: wss:; "
                "frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'");
  // Digests are appended to script-src in the order given, after its existing sources; the
  // directives around it stay untouched.
  EXPECT_EQ(csp_with_script_digests("default-src 'self'; script-src 'self'; frame-src 'none'", {"'sha256-a'", "'sha256-b'"}),
            "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'; frame-src 'none'");
}

// Asks the asset protocol for files as a page would, against a scope made from the current user's
// folders.
class AssetScopeTest : public HomeTest {
 protected:
  fs::path home() const { return home_.home(); }
  platform::UriResponse get(const fs::path& p) {
    return asset_file_response(build_asset_scope(asset_roots_of_this_user()), "asset://localhost" + p.string());
  }
};

TEST_F(AssetScopeTest, ServedRefusedAndMissing) {
  write_file(home() / "notes.txt", "notes");
  write_file(home() / ".ssh" / "id_rsa", "key");
  write_file(home() / ".morvet" / "auth.json", "{}");
  write_file(home() / ".morvet" / "sub" / "credentials.db", "x");
  write_file(app_home_dir() / "agent-home" / "auth.json", "{}");
  write_file(app_home_dir() / "secrets.json", "{}");
  write_file(app_home_dir() / "remote" / "channel-secrets.json", "{}");
  write_file(app_home_dir() / "membership_session.json", "{}");
  write_file(app_home_dir() / "settings.json", "{}");
  write_file(app_home_dir() / "bridge.key", "k");
  fs::create_directories(home() / "Downloads");
  // Gives .ssh a second name inside an ordinary folder. A check of the written path alone would
  // miss that Downloads/keys/id_rsa is the refused key file.
  fs::create_directory_symlink(home() / ".ssh", home() / "Downloads" / "keys");
  // A precondition for the cases below: were the application home inside the user's home, the
  // rules of one could answer for the other.
  ASSERT_FALSE(starts_with(app_home_dir().string(), home().string())) << "the application home lies elsewhere";

  const auto served = get(home() / "notes.txt");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "notes");
  write_file(app_home_dir() / "wallpapers" / "x" / "w.jpg", "w");
  EXPECT_EQ(get(app_home_dir() / "wallpapers" / "x" / "w.jpg").status, 200);
  // An allowed path without a file is 404, which keeps it apart from the 403 of a refused path.
  EXPECT_EQ(get(home() / "missing.txt").status, 404);

  // Besides the secret files, the list has a path outside both homes, one that climbs back into
  // .ssh through "..", and one that reaches it through the directory link.
  const std::vector<fs::path> refused = {
      home() / ".ssh" / "id_rsa",
      home() / ".morvet" / "auth.json",
      home() / ".morvet" / "sub" / "credentials.db",
      app_home_dir() / "agent-home" / "auth.json",
      app_home_dir() / "secrets.json",
      app_home_dir() / "remote" / "channel-secrets.json",
      app_home_dir() / "membership_session.json",
      app_home_dir() / "bridge.key",
      app_home_dir() / "settings.json",
      "/etc/passwd",
      home() / "Documents" / ".." / ".ssh" / "id_rsa",
      home() / "Downloads" / "keys" / "id_rsa",
  };
  for (const auto& p : refused) {
    // A new capture for each path, so a message logged for an earlier one cannot satisfy the
    // check.
    LogCapture logs;
    const auto r = get(p);
    EXPECT_EQ(r.status, 403) << p;
    EXPECT_TRUE(r.body.empty()) << p;
    // The log gives the path as it was requested, so for the link it shows Downloads/keys and not
    // the folder behind it.
    EXPECT_TRUE(logs.contains("asset protocol not configured to allow the path: " + p.string())) << p;
  }
}

// The asset scope reads the application home by the same rule as the path scope: every secret file a
// subsystem writes is refused, the folders the front-end shows are served; the agent CLI's homes
// keep their logins, credentials and configuration.
TEST_F(AssetScopeTest, TheHomesFollowTheSharedRule) {
  // The variable is overridden with no value for this test, so the expected CLI homes are the ones
  // under the fixture's home.
  ScopedEnv cli_home("MORVET_HOME", std::nullopt);
  const fs::path app = app_home_dir();
  std::vector<fs::path> refused = {home() / ".morvet" / "config.toml", home() / ".morvet" / "mcp_credentials.json",
                                   home() / ".zivo" / "config.toml", home() / ".zivo" / "mcp_credentials.json",
                                   app / "logs" / "app.log"};
  // The list of secret files is shared test support, so a row added there is checked against the
  // asset scope as well.
  for (const auto& row : test::app_home_secret_files()) refused.push_back(app / row.path);
  const std::vector<fs::path> served = {app / "attachments" / "paste" / "a.png", app / "cache" / "image-thumbs" / "t.jpg",
                                        app / "workspaces" / "general" / "out.png", app / "agent-home" / "img.png",
                                        home() / ".zivo" / "skills" / "s" / "icon.png"};
  // Files of both lists exist before the first request. Otherwise an absent file could answer 404
  // and say nothing about the rule.
  for (const auto& p : refused) write_file(p, "secret");
  for (const auto& p : served) write_file(p, "public");
  for (const auto& p : refused) EXPECT_EQ(get(p).status, 403) << p;
  for (const auto& p : served) EXPECT_EQ(get(p).status, 200) << p;
}

TEST(ScopeGlob, Components) {
  struct Case {
    std::string pattern;
    std::vector<std::string> path;
    bool match;
  };
  const std::vector<Case> cases = {
      {"**", {}, true},
      {"**/secrets.json", {"secrets.json"}, true},
      {"**/secrets.json", {"a", "b", "secrets.json"}, true},
      {".ssh/**", {".ssh"}, true},
      {".morvet/**/credentials*", {".morvet", "credentials"}, true},
      {".morvet/**/credentials*", {".morvet", "x", "my-credentials"}, false},
      {"*.json", {"a", "b.json"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(scope_glob_matches(c.pattern, c.path, false), c.match) << c.pattern;
  // The last argument makes the comparison ignore case; the same pattern and path match with it
  // and fail without it.
  EXPECT_TRUE(scope_glob_matches(".SSH/**", {".ssh", "id"}, true));
  EXPECT_FALSE(scope_glob_matches(".SSH/**", {".ssh", "id"}, false));
}

}  // namespace
}  // namespace morvet
