// The workbench's update check: the readers of the release feed and of GitHub's answers, and the
// order in which the check asks its sources.
#include <gtest/gtest.h>

#include "installer/app_update.hpp"
#include "installer/fake_http.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace morvet::test;
using namespace std::chrono_literals;

Json J(const char* text) { return Json::parse(text); }

TEST(AppUpdateRecord, NullForAbsentValues) {
  AppUpdateInfo i;
  i.currentVersion = "0.2.6";
  i.latestVersion = "0.2.6";
  i.htmlUrl = "https://x";
  // The whole text is compared, so key order counts, and an absent value must appear as null, not
  // be left out.
  EXPECT_EQ(Json(i).dump(),
            R"({"currentVersion":"0.2.6","latestVersion":"0.2.6","updateAvailable":false,"releaseName":null,)"
            R"("htmlUrl":"https://x","publishedAt":null,"body":null,"assetNames":[],"downloadUrl":null,"downloadName":null})");
}

TEST(AppUpdateRecord, NewerThanRule) {
  struct Case {
    const char* candidate;
    bool newer;
  };
  // The suffix does not make 0.2.6+build7 newer than 0.2.6, while 0.3.0-beta.2 is newer by its
  // minor number. "1" needs no further parts to beat 0.2.6. Texts without a number, "latest" and
  // the empty one, are not newer.
  for (const auto& c : std::vector<Case>{{"0.3.0-beta.2", true}, {"0.2.6+build7", false}, {"0.2.6", false},
                                         {"v0.2.7", true}, {"1", true}, {"0.2.5", false}, {"latest", false}, {"", false}}) {
    EXPECT_EQ(version_is_newer("0.2.6", c.candidate), c.newer) << c.candidate;
  }
  // More than one leading v is removed, in either case.
  EXPECT_EQ(strip_leading_v("vV0.3.0"), "0.3.0");
}

TEST(AppUpdateFeed, VersionAndBasics) {
  struct Case {
    const char* feed;
    std::optional<std::string> latest;  // nothing: "latest-gui.json missing version"
    bool available;
  };
  // Blanks and leading v's are taken off before the version is used, so "  v1.4.0 " is reported as
  // 1.4.0. "nightly" is accepted as a version but does not count as an update. A blank string, a
  // number, an array and a missing key share one error.
  const std::vector<Case> cases = {
      {R"({"version":"  v1.4.0 "})", "1.4.0", true},
      {R"({"version":"0.2.6"})", "0.2.6", false},
      {R"({"version":"vV0.3.0"})", "0.3.0", true},
      {R"({"version":"nightly"})", "nightly", false},
      {R"({"version":"   "})", std::nullopt, false},
      {R"({"version":3})", std::nullopt, false},
      {R"([{"version":"1.0.0"}])", std::nullopt, false},
      {R"({})", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto r = parse_latest_gui_json("0.2.6", J(c.feed));
    if (!c.latest) {
      ASSERT_FALSE(r.has_value()) << c.feed;
      EXPECT_EQ(r.error(), "latest-gui.json missing version");
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.feed;
    EXPECT_EQ(r->latestVersion, *c.latest);
    EXPECT_EQ(r->updateAvailable, c.available) << c.feed;
    EXPECT_EQ(r->releaseName, "Morvet GUI v" + *c.latest);
    EXPECT_TRUE(r->htmlUrl.ends_with("/docs/gui")) << r->htmlUrl;
    EXPECT_EQ(r->currentVersion, "0.2.6");
  }
  // docsUrl replaces the default page that ends in /docs/gui.
  auto docs = parse_latest_gui_json("0.2.6", J(R"({"version":"1.0.0","docsUrl":"https://d/x"})"));
  EXPECT_EQ(docs->htmlUrl, "https://d/x");
}

TEST(AppUpdateFeed, NotesDatesAndPlatforms) {
  struct Case {
    const char* name;
    const char* feed;
    std::optional<std::string> body;
    std::optional<std::string> published;
  };
  // The body is the trimmed notes, an empty line, then the text items of the changelog, one per
  // line; the number 3 is skipped. For the date, the presence of updatedAt decides: a null there
  // still hides publishedAt. An empty publishedAt is kept as an empty text, not turned into an
  // absent value.
  const std::vector<Case> cases = {
      {"both", R"({"version":"1","notes":"  word  ","changelog":["a",3,"b"]})", "word\n\na\nb", std::nullopt},
      {"notes only", R"({"version":"1","notes":"n","changelog":[]})", "n", std::nullopt},
      {"changelog only", R"({"version":"1","changelog":["a"]})", "a", std::nullopt},
      {"neither", R"({"version":"1","notes":"  "})", std::nullopt, std::nullopt},
      {"updatedAt wins", R"({"version":"1","updatedAt":"u","publishedAt":"p"})", std::nullopt, "u"},
      {"updatedAt null", R"({"version":"1","updatedAt":null,"publishedAt":"p"})", std::nullopt, std::nullopt},
      {"publishedAt", R"({"version":"1","publishedAt":""})", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto r = parse_latest_gui_json("0.2.6", J(c.feed));
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    EXPECT_EQ(r->publishedAt, c.published) << c.name;
  }
}

TEST(AppUpdateFeed, DownloadChoice) {
  struct Case {
    const char* name;
    const char* feed;
    std::optional<std::string> url;
    std::optional<std::string> file;
    // Names are listed apart from the download choice. Under platforms an entry counts if its
    // status is published, or if it has no status and a text url. Hence a and z are listed but m,
    // e and n are not, and the entry with just a dmg supplies a download without being listed.
    std::vector<std::string> assets;
  };
  // In the third case url is present but plain http, so the dmg beside it is not tried; the choice
  // moves to downloads.macos, skips the withdrawn x64 entry and ends at intel, whose URL gives the
  // name M.dmg. An empty fileName is still used as it stands.
  const std::vector<Case> cases = {
      {"platform entry without status",
       R"({"version":"1","platforms":{"darwin-x86_64":{"dmg":"https://c/d/Morvet.dmg"}}})",
       "https://c/d/Morvet.dmg", "Morvet.dmg", {}},
      {"platform fileName",
       R"({"version":"1","platforms":{"darwin-x86_64":{"status":"published","url":"https://c/a","fileName":""}}})",
       "https://c/a", "", {"darwin-x86_64"}},
      {"first present key decides, then the architecture rule",
       R"({"version":"1","platforms":{"darwin-x86_64":{"status":"published","url":"http://c/a","dmg":"https://c/b"}},
           "downloads":{"macos":{"x64":{"status":"withdrawn","dmg":"https://c/x64.dmg"},"intel":{"dmg":"https://c/i/M.dmg"}}}})",
       "https://c/i/M.dmg", "M.dmg", {"darwin-x86_64", "macos/intel"}},
      {"platform status not published",
       R"({"version":"1","platforms":{"darwin-x86_64":{"status":"draft","url":"https://c/a"}}})",
       std::nullopt, std::nullopt, {}},
      {"asset names sorted, status rules",
       R"({"version":"1","platforms":{"z":{"url":"https://z"},"a":{"status":"published"},"m":{"status":"x","url":"u"},
           "e":{},"n":{"url":5}}})",
       std::nullopt, std::nullopt, {"a", "z"}},
      {"architecture rule, available", R"({"version":"1","downloads":{"macos":{"x86_64":{"status":"available","url":"https://c/x"}}}})",
       "https://c/x", "x", {"macos/x86_64"}},
  };
  for (const auto& c : cases) {
    auto r = parse_latest_gui_json("0.2.6", J(c.feed));
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->downloadUrl, c.url) << c.name;
    EXPECT_EQ(r->downloadName, c.file) << c.name;
    EXPECT_EQ(r->assetNames, c.assets) << c.name;
  }
}

// The second asset is chosen over the first, which names x64 but not macos. The signature, the
// checksum list and latest.json are not taken as downloads, and Plain_x64_macos.dmg fits by name
// but has a plain http address.
TEST(AppUpdateGithub, ReleaseObject) {
  auto r = parse_github_release("0.2.6", J(R"({
    "tag_name":" v0.2.7 ","name":"Spring","html_url":"https://gh/rel","published_at":"2025-01-01T00:00:00Z",
    "body":"  notes \n","assets":[
      {"name":"Morvet_0.2.7_x64.dmg","browser_download_url":"https://gh/a"},
      {"name":"Morvet_0.2.7_macos_x86_64.dmg","browser_download_url":"https://gh/b"},
      {"name":"Morvet_0.2.7_x64.dmg.sig","browser_download_url":"https://gh/c"},
      {"name":"SHA256SUMS","browser_download_url":"https://gh/d"},
      {"name":"latest.json","browser_download_url":"https://gh/e"},
      {"name":"Plain_x64_macos.dmg","browser_download_url":"http://gh/f"},
      {"browser_download_url":"https://gh/g"}]})"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->latestVersion, "0.2.7");
  EXPECT_TRUE(r->updateAvailable);
  EXPECT_EQ(r->releaseName, "Spring");
  EXPECT_EQ(r->htmlUrl, "https://gh/rel");
  EXPECT_EQ(r->publishedAt, "2025-01-01T00:00:00Z");
  EXPECT_EQ(r->body, "notes");
  EXPECT_EQ(r->downloadUrl, "https://gh/b");
  EXPECT_EQ(r->downloadName, "Morvet_0.2.7_macos_x86_64.dmg");
  // Listed are the assets that have a name, usable as a download or not; the seventh has none and
  // is left out.
  EXPECT_EQ(r->assetNames, (std::vector<std::string>{"Morvet_0.2.7_x64.dmg", "Morvet_0.2.7_macos_x86_64.dmg",
                                                     "Morvet_0.2.7_x64.dmg.sig", "SHA256SUMS", "latest.json",
                                                     "Plain_x64_macos.dmg"}));

  // Two assets that fit equally well leave the first one chosen. An empty release name becomes
  // null, and a missing html_url falls back to the releases page.
  auto tie = parse_github_release("0.2.6", J(R"({"tag_name":"0.2.6","name":"","assets":[
      {"name":"a_x64","browser_download_url":"https://gh/1"},{"name":"b_x64","browser_download_url":"https://gh/2"}]})"));
  ASSERT_TRUE(tie.has_value());
  EXPECT_EQ(tie->downloadUrl, "https://gh/1");
  EXPECT_FALSE(tie->updateAvailable);
  EXPECT_EQ(tie->releaseName, std::nullopt);
  EXPECT_TRUE(tie->htmlUrl.ends_with("/Morvet/morvet-gui/releases"));
  EXPECT_EQ(tie->body, std::nullopt);

  // A missing tag_name and an answer that is no object share one error; a tag that is blank after
  // trimming has its own.
  EXPECT_EQ(parse_github_release("0.2.6", J(R"({"name":"x"})")).error(), "release missing tag_name");
  EXPECT_EQ(parse_github_release("0.2.6", J(R"([])")).error(), "release missing tag_name");
  EXPECT_EQ(parse_github_release("0.2.6", J(R"({"tag_name":"  "})")).error(), "empty tag_name");
}

TEST(AppUpdateGithub, TagFromReleaseUrl) {
  struct Case {
    const char* url;
    std::optional<std::string> tag;
  };
  // The tag ends at a slash, a question mark or a hash. "latest" after /tag/ is no tag, and
  // neither is an empty segment.
  for (const auto& c : std::vector<Case>{
           {"https://github.com/o/r/releases/tag/v0.3.0?x=1", "v0.3.0"},
           {"https://github.com/o/r/releases/tag/v0.3.0/", "v0.3.0"},
           {"https://github.com/o/r/releases/tag/0.3.1#notes", "0.3.1"},
           {"https://github.com/o/r/releases/latest", std::nullopt},
           {"https://github.com/o/r/releases/tag/latest", std::nullopt},
           {"https://github.com/o/r/releases/tag/", std::nullopt},
       }) {
    EXPECT_EQ(tag_from_release_url(c.url), c.tag) << c.url;
  }
  auto info = app_update_info_from_tag("0.2.6", "v0.3.1", "https://p");
  EXPECT_EQ(info.latestVersion, "0.3.1");
  // The name keeps the tag's v, the version loses it.
  EXPECT_EQ(info.releaseName, "v0.3.1");
  EXPECT_TRUE(info.updateAvailable);
  EXPECT_EQ(info.htmlUrl, "https://p");
  EXPECT_TRUE(info.assetNames.empty());
}

TEST(AppUpdateGithub, HttpErrorTexts) {
  // 213 characters, longer than the 160 that an error text quotes.
  const std::string html = "<html>" + std::string(200, 'h') + "</html>";
  struct Case {
    uint16_t status;
    std::string body;
    std::string text;
  };
  // A 403 whose body speaks of a rate limit gets the long text, here despite the capitals; another
  // 403 quotes the JSON message or else the raw body. The quote is cut at 160 characters, not
  // bytes: é takes the place of two x, leaving é and 168 x, of which é and 159 x remain.
  const std::vector<Case> cases = {
      {404, R"({"message":"Not Found"})", "GitHub releases returned HTTP 404"},
      {403, "API Rate Limit exceeded",
       "GitHub API rate limit (HTTP 403). Unauthenticated limit is 60/hour per IP — try again later, or open the release page."},
      {429, "  ", "GitHub releases returned HTTP 429"},
      {403, R"({"message":"Forbidden here"})", "GitHub releases returned HTTP 403: Forbidden here"},
      {403, html, "GitHub releases returned HTTP 403: " + html.substr(0, 160)},
      {403, std::string(170, 'x').replace(0, 2, "é"), "GitHub releases returned HTTP 403: é" + std::string(159, 'x')},
      {503, "", "GitHub releases returned HTTP 503"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_release_http_error(c.status, c.body), c.text) << c.status << c.body;
}

TEST(AppUpdateGithub, RedirectLocations) {
  EXPECT_EQ(resolve_redirect_location("https://h:8443/a/b", "/o/r/releases/tag/v1"), "https://h/o/r/releases/tag/v1");
  EXPECT_EQ(resolve_redirect_location("http://127.0.0.1:9/x", "/p"), "http://127.0.0.1/p");
  EXPECT_EQ(resolve_redirect_location("not a url", "/p"), "https://github.com/p");
  EXPECT_EQ(resolve_redirect_location("https://h/", "https://o/x"), "https://o/x");
  EXPECT_EQ(resolve_redirect_location("https://h/", ""), "");
  EXPECT_EQ(resolve_redirect_location("https://h/", "rel/x"), "rel/x");
  EXPECT_TRUE(is_allowed_update_url("http://localhost:8080/x"));
  EXPECT_TRUE(is_allowed_update_url("http://127.0.0.1/x"));
  EXPECT_FALSE(is_allowed_update_url("http://example.com/x"));
  // The scheme is compared with its letter case, so capitals are refused even for https.
  EXPECT_FALSE(is_allowed_update_url("HTTPS://example.com/x"));
  // The host is read, not the text's start.
  for (const char* url : {"http://localhost.evil.net/x", "http://127.0.0.1.nip.io/x", "http://localhost@evil.net/x",
                          "http://127.0.0.1:80@evil.net/x", "http://localhost:x/", "http://localhost"}) {
    // Just the last URL of the list passes. In the forms with @, the text before it is user
    // information and the host is evil.net; the one with :x has no numeric port.
    EXPECT_EQ(is_allowed_update_url(url), std::string_view(url) == "http://localhost") << url;
  }
}

class AppUpdateCheckTest : public HomeTest {
 protected:
  // Reads http_ and src_ at the time of the call, so a test must change them before it calls
  // ctx().
  AppUpdateContext ctx() {
    AppUpdateContext c;
    c.make_client = http_->factory();
    c.sources = src_;
    return c;
  }
  // Tests put a new object here to drop the replies set and the requests recorded so far.
  std::shared_ptr<FakeHttp> http_ = std::make_shared<FakeHttp>();
  AppUpdateSources src_{"https://dl/feed.json", "https://mirror/feed.json", "https://api/releases/latest",
                        "https://web/o/r/releases/latest"};
  // Both token variables are unset for each test, so a token in the developer's environment cannot
  // add an Authorization header.
  ScopedEnv gh_{"GITHUB_TOKEN", std::nullopt};
  ScopedEnv gh2_{"GH_TOKEN", std::nullopt};
};

TEST_F(AppUpdateCheckTest, FeedAnswersFirst) {
  http_->on(src_.feed, FakeReply{200, R"({"version":"0.3.0"})"});
  auto r = check_app_update(ctx());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->latestVersion, "0.3.0");
  // One entry means that neither the mirror nor GitHub was asked once the feed had answered.
  EXPECT_EQ(http_->urls(), std::vector<std::string>{src_.feed});
  const auto req = http_->requests()[0];
  EXPECT_EQ(req.header("Accept"), "application/json");
  EXPECT_EQ(req.header("Cache-Control"), "no-cache");
  const auto opts = http_->clients()[0];
  EXPECT_TRUE(opts.user_agent.starts_with("Morvet GUI/0.2.6 (desktop; check-update; +https://")) << opts.user_agent;
  EXPECT_TRUE(opts.user_agent.ends_with("/docs/gui)")) << opts.user_agent;
  EXPECT_TRUE(opts.follow_redirects);
  EXPECT_EQ(opts.max_redirects, 10);
  EXPECT_EQ(opts.connect_timeout, 12s);
  EXPECT_EQ(opts.total_timeout, 20s);
}

TEST_F(AppUpdateCheckTest, SourceOrderOnFailures) {
  struct Case {
    std::string name;
    // Takes the sources by reference, since some cases change a URL before the check runs.
    std::function<void(FakeHttp&, AppUpdateSources&)> setup;
    std::vector<std::string> urls;  // asked, in order
    std::string log;                // a warning that must be logged
  };
  // A feed that can't be fetched leads to the mirror, but one that arrives and can't be used leads
  // straight to the release API: "{}" is valid JSON without a version. The redirected feed offers
  // 9.9.9, so accepting it would show in the version checked below.
  const std::vector<Case> cases = {
      {"feed 503 asks the mirror",
       [](FakeHttp& h, AppUpdateSources& s) {
         h.on(s.feed, FakeReply{503, "down"});
         h.on(s.feed_mirror, FakeReply{200, R"({"version":"0.3.0"})"});
       },
       {"https://dl/feed.json", "https://mirror/feed.json"},
       "CDN latest-gui fetch failed; trying mirror"},
      {"feed parse failure skips the mirror",
       [](FakeHttp& h, AppUpdateSources& s) {
         h.on(s.feed, FakeReply{200, "{}"});
         h.on(s.release_api, FakeReply{200, R"({"tag_name":"v0.3.0"})"});
       },
       {"https://dl/feed.json", "https://api/releases/latest"},
       "CDN latest-gui parse failed"},
      {"mirror equal to the feed is not asked",
       [](FakeHttp& h, AppUpdateSources& s) {
         s.feed_mirror = s.feed;
         h.on(s.feed, FakeReply{.transport_error = "refused"});
         h.on(s.release_api, FakeReply{200, R"({"tag_name":"v0.3.0"})"});
       },
       {"https://dl/feed.json", "https://api/releases/latest"},
       "CDN latest-gui fetch failed; trying mirror"},
      {"an https feed redirected to plain http elsewhere is refused",
       [](FakeHttp& h, AppUpdateSources& s) {
         h.on(s.feed, FakeReply{.body = R"({"version":"9.9.9"})", .redirects = {"http://evil.example/feed.json"}});
         h.on(s.feed_mirror, FakeReply{200, R"({"version":"0.3.0"})"});
       },
       {"https://dl/feed.json", "https://mirror/feed.json"},
       "redirect to http://evil.example/feed.json refused"},
      {"empty feed URL is refused without a request",
       [](FakeHttp& h, AppUpdateSources& s) {
         s.feed = "";
         h.on(s.feed_mirror, FakeReply{200, R"({"version":"0.3.0"})"});
       },
       {"https://mirror/feed.json"},
       "CDN latest-gui fetch failed; trying mirror"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty fake and the default sources, or a URL changed by the case
    // before would carry over.
    http_ = std::make_shared<FakeHttp>();
    src_ = AppUpdateSources{"https://dl/feed.json", "https://mirror/feed.json", "https://api/releases/latest",
                            "https://web/o/r/releases/latest"};
    // Must come before ctx(), which copies the sources.
    c.setup(*http_, src_);
    LogCapture logs;
    auto r = check_app_update(ctx());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->latestVersion, "0.3.0");
    EXPECT_EQ(http_->urls(), c.urls);
    EXPECT_TRUE(logs.contains(c.log));
  }
}

TEST_F(AppUpdateCheckTest, ReleaseApiHeadersAndToken) {
  ScopedEnv t1("GITHUB_TOKEN", "   ");
  ScopedEnv t2("GH_TOKEN", "ghp_secret");
  // Both feeds fail so that the check gets as far as the release API.
  http_->on(src_.feed, FakeReply{404, ""});
  http_->on(src_.feed_mirror, FakeReply{404, ""});
  http_->on(src_.release_api, FakeReply{200, R"({"tag_name":"v0.3.0"})"});
  ASSERT_TRUE(check_app_update(ctx()).has_value());
  const auto api = http_->requests().back();
  EXPECT_EQ(api.url, src_.release_api);
  EXPECT_EQ(api.header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(api.header("X-GitHub-Api-Version"), "2022-11-28");
  EXPECT_EQ(api.header("Authorization"), std::nullopt);  // GITHUB_TOKEN blank: GH_TOKEN not consulted

  // Overrides the blank value set by t1. The blanks around tok are trimmed before it is sent as
  // the bearer token.
  ScopedEnv t3("GITHUB_TOKEN", " tok ");
  // Only GitHub's API over https receives the token; another host, or plain http, never does.
  for (const std::string api : {"https://api/releases/latest", "http://127.0.0.1:9/releases/latest",
                                "https://api.github.com.evil.net/repos/Morvet/morvet-gui/releases/latest"}) {
    src_.release_api = api;
    // The fake is kept through the loop, so back() picks the latest run's API request, and older
    // requests stay on record for the last loop.
    http_->on(api, FakeReply{200, R"({"tag_name":"v0.3.0"})"});
    ASSERT_TRUE(check_app_update(ctx()).has_value()) << api;
    EXPECT_EQ(http_->requests().back().url, api);
    EXPECT_EQ(http_->requests().back().header("Authorization"), std::nullopt) << api;
  }
  src_.release_api = "https://api.github.com/repos/Morvet/morvet-gui/releases/latest";
  http_->on(src_.release_api, FakeReply{200, R"({"tag_name":"v0.3.0"})"});
  ASSERT_TRUE(check_app_update(ctx()).has_value());
  EXPECT_EQ(http_->requests().back().header("Authorization"), "Bearer tok");
  // The token goes to the release API only.
  for (const auto& r : http_->requests()) {
    // The record holds the requests of the runs above, the feeds and the earlier API addresses
    // included.
    if (r.url != src_.release_api) {
      EXPECT_EQ(r.header("Authorization"), std::nullopt) << r.url;
    }
  }
}

TEST_F(AppUpdateCheckTest, TagErrorsEndTheCheckWithoutThePage) {
  for (const auto& [body, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"tag_name":"   "})", "empty tag_name"}, {R"({"name":"x"})", "release missing tag_name"}}) {
    http_ = std::make_shared<FakeHttp>();
    // No reply is set for the feeds, so the check moves on to the release API. That answers, but
    // with a tag that can't be used; such an error ends the check, unlike a failed request, which
    // goes on to the release page.
    http_->on(src_.release_api, FakeReply{200, body});
    auto r = check_app_update(ctx());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), error);
    for (const auto& u : http_->urls()) EXPECT_NE(u, src_.release_page);
  }
}

TEST_F(AppUpdateCheckTest, RateLimitedApiFallsBackToTheRedirect) {
  src_.release_page = "https://web:8443/o/r/releases/latest";
  http_->on(src_.release_api, FakeReply{403, "API rate limit exceeded for 1.2.3.4"});
  http_->on(src_.release_page, FakeReply{.status = 302, .headers = {{"Location", "/o/r/releases/tag/v0.3.1"}}});
  LogCapture logs;
  auto r = check_app_update(ctx());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->latestVersion, "0.3.1");
  EXPECT_EQ(r->releaseName, "v0.3.1");
  EXPECT_TRUE(r->updateAvailable);
  EXPECT_EQ(r->htmlUrl, "https://web/o/r/releases/tag/v0.3.1");
  EXPECT_TRUE(logs.contains("app update API failed; trying HTML redirect fallback"));
  // The page was asked with the non-following client and its own user agent.
  const auto page = http_->requests().back();
  EXPECT_EQ(page.header("Accept"), "text/html");
  const auto opts = http_->clients()[page.client];
  // A client that followed redirects would not hand back the Location header that the tag is read
  // from.
  EXPECT_FALSE(opts.follow_redirects);
  EXPECT_TRUE(opts.user_agent.ends_with("+https://github.com/Morvet/morvet-gui)")) << opts.user_agent;
}

TEST_F(AppUpdateCheckTest, PageBodyAndFollowFallbacks) {
  http_->on(src_.release_api, FakeReply{.transport_error = "dns failure"});
  // With no location in the answer, the tag is searched for in the body.
  http_->on(src_.release_page, FakeReply{200, "<p>see /o/r/releases/tag/0.4.0/ for the notes</p>"});
  auto body = check_app_update(ctx());
  ASSERT_TRUE(body.has_value()) << body.error();
  EXPECT_EQ(body->latestVersion, "0.4.0");
  // This address is built from the tag, with a v added to the 0.4.0 found in the body.
  EXPECT_EQ(body->htmlUrl, "https://github.com/Morvet/morvet-gui/releases/tag/v0.4.0");

  // Neither a location nor a tag in the body: the following request's final URL is read.
  http_ = std::make_shared<FakeHttp>();
  http_->on(src_.release_api, FakeReply{.transport_error = "dns failure"});
  // The redirect leads to a URL that holds the tag; that URL also becomes htmlUrl.
  http_->on(src_.release_page, FakeReply{.status = 200, .body = "<html/>", .redirects = {"https://web/o/r/releases/tag/v0.5.0"}});
  auto followed = check_app_update(ctx());
  ASSERT_TRUE(followed.has_value()) << followed.error();
  EXPECT_EQ(followed->latestVersion, "0.5.0");
  EXPECT_EQ(followed->htmlUrl, "https://web/o/r/releases/tag/v0.5.0");

  // Nothing readable anywhere: both errors.
  http_ = std::make_shared<FakeHttp>();
  http_->on(src_.release_api, FakeReply{.transport_error = "dns failure"});
  http_->on(src_.release_page, FakeReply{.status = 200, .body = "<html/>", .redirects = {"https://web/o/r/releases"}});
  auto none = check_app_update(ctx());
  ASSERT_FALSE(none.has_value());
  // The API's error comes first, then the fallback's, joined by a bar. The second names the final
  // URL, whose path ends before any tag.
  EXPECT_EQ(none.error(),
            "update check network: dns failure | update fallback: could not parse latest tag (HTTP 200, url=https://web/o/r/releases)");
}

TEST_F(AppUpdateCheckTest, NonAsciiLocationIsIgnored) {
  http_->on(src_.release_api, FakeReply{500, ""});
  // The last two bytes are é in UTF-8. The location is ignored whole; reading just its ASCII part
  // would have given v0.3.1. With no location to go by, the error names the page itself.
  http_->on(src_.release_page, FakeReply{.status = 302, .headers = {{"Location", "/o/r/releases/tag/v0.3.1\xC3\xA9"}}});
  auto r = check_app_update(ctx());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "GitHub releases returned HTTP 500 | update fallback: could not parse latest tag (HTTP 302, url=" + src_.release_page + ")");
}

TEST_F(AppUpdateCheckTest, DisallowedSourceUrlsFetchNothing) {
  // Both GitHub addresses are checked before the first request, so even the feed, whose URL is
  // allowed, is not asked.
  src_.release_api = "http://example.com/releases";
  auto r = check_app_update(ctx());
  EXPECT_EQ(r.error(), "update check URL must be https (or localhost for tests)");
  // The API address is allowed now, so the page's address is the one refused.
  src_.release_api = "http://127.0.0.1:9/releases";
  src_.release_page = "ftp://x";
  EXPECT_EQ(check_app_update(ctx()).error(), "update fallback URL must be https (or localhost for tests)");
  // Covers both calls above, since the fake is not replaced between them.
  EXPECT_TRUE(http_->requests().empty());
}

TEST_F(AppUpdateCheckTest, SourcesFromTheEnvironment) {
  // The MORVET name goes before the ZIVO name, and being set decides, not having a value, so the
  // ZIVO feed address is not used.
  ScopedEnv a("MORVET_GUI_LATEST_URL", "");
  ScopedEnv b("ZIVO_GUI_LATEST_URL", "https://zivo/feed");
  ScopedEnv c("MORVET_GUI_LATEST_MIRROR_URL", std::nullopt);
  ScopedEnv d("ZIVO_APP_RELEASES_URL", " https://api/x ");
  ScopedEnv e("ZIVO_APP_RELEASES_HTML_URL", std::nullopt);
  const auto s = read_app_update_sources();
  EXPECT_EQ(s.feed, "");  // set but empty still counts
  EXPECT_TRUE(s.feed_mirror.ends_with("/downloads/gui/latest-gui.json"));
  // The value is taken as it stands, blanks included.
  EXPECT_EQ(s.release_api, " https://api/x ");
  EXPECT_EQ(s.release_page, "https://github.com/Morvet/morvet-gui/releases/latest");
}

}  // namespace
}  // namespace morvet
