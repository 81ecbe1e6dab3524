// The workbench's update check and the readers of its release sources.
#include "installer/app_update.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <variant>

#include "agent_env/cli_probe.hpp"
#include "core/json_members.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "core/json_strict.hpp"
#include "installer/updater.hpp"

namespace morvet {

namespace {

// Decides whether a newer workbench release exists by asking up to four sources in turn, turning
// the first usable answer into one AppUpdateInfo. The order is the JSON feed, its mirror, GitHub's
// release API and last the release web page, from which just a tag can be read. Control runs from
// check_app_update through the fetch helpers into one reader per answer format, and the readers do
// no network work themselves. URLs can come from environment variables, so they pass
// is_allowed_update_url before a request is made. The outcome of one step decides whether the next
// runs, and the API's error text is kept for the final message.
constexpr const char* kTarget = "morvet_gui_lib::app_update";

std::string docs_page() { return std::string(kMakerWebOrigin) + "/docs/gui"; }
std::string repo_page() { return std::string(kGithubWebOrigin) + kGuiRepoPath; }

// A value that is not valid UTF-8 counts as unset. A variable set to nothing is still returned, as
// an empty string, so it overrides a default instead of falling back to it.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// The null and type tests must come before the read. The prefix test is what keeps downloadUrl
// https for both feed layouts; parse_github_release repeats it for its own assets.
bool usable_download(const Json* v) { return v != nullptr && v->is_string() && v->get<std::string>().starts_with("https://"); }

// Turns "a/b/App.dmg" into "App.dmg". Text without a slash comes back whole, and a trailing slash
// gives an empty name.
std::string after_last_slash(const std::string& url) {
  const auto slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

// Counts characters, not bytes, so that cutting an error text does not split a UTF-8 sequence. The
// lead byte gives each length: for "aé€" and n = 2 the steps are 1 and 2 bytes, so 3 bytes are
// kept. A stray continuation byte counts as one character.
std::string first_chars(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // The clamp covers a sequence cut off at the end of the input, whose lead byte promises more
    // bytes than remain.
    i = std::min(s.size(), i + len);
    ++count;
  }
  return std::string(s.substr(0, i));
}

std::string user_agent(std::string_view current, std::string_view page) {
  return fmt::format("Morvet GUI/{} (desktop; check-update; +{})", current, page);
}

void warn(std::string message, std::vector<LogField> fields) {
  if (log_enabled(LogLevel::Warn, kTarget)) log_emit(LogLevel::Warn, kTarget, std::move(message), std::move(fields));
}

Result<Json> parse_json_text(std::string_view text) { return parse_json(text); }

struct FeedDownload {
  std::optional<std::string> url;
  std::optional<std::string> name;
};

// Reads just the darwin-x86_64 entry and returns an empty record when it gives no usable link,
// which sends parse_latest_gui_json on to the "downloads" layout. An entry without a status is
// accepted; one with a status must say "published".
FeedDownload feed_platform_download(const Json& platforms) {
  if (!platforms.is_object() || platforms.empty()) return {};
  const Json* entry = json_member(platforms, "darwin-x86_64");
  if (entry == nullptr || !entry->is_object()) return {};
  if (auto status = json_string_member(*entry, "status"); status && *status != "published") return {};
  const Json* url = json_first_member(*entry, {"url", "dmg", "installer"});
  // One candidate is tested. If the member picked above is not an https string, the remaining
  // names are not tried.
  if (!usable_download(url)) return {};
  const std::string u = url->get<std::string>();
  auto file_name = json_string_member(*entry, "fileName");
  return {u, file_name ? *file_name : after_last_slash(u)};
}

}  // namespace

void to_json(Json& j, const AppUpdateInfo& i) {
  j = Json::object();
  j["currentVersion"] = i.currentVersion;
  j["latestVersion"] = i.latestVersion;
  j["updateAvailable"] = i.updateAvailable;
  j["releaseName"] = json_or_null(i.releaseName);
  j["htmlUrl"] = i.htmlUrl;
  j["publishedAt"] = json_or_null(i.publishedAt);
  j["body"] = json_or_null(i.body);
  j["assetNames"] = i.assetNames;
  j["downloadUrl"] = json_or_null(i.downloadUrl);
  j["downloadName"] = json_or_null(i.downloadName);
}

bool version_is_newer(std::string_view current, std::string_view candidate) {
  auto a = parse_version_triple(current);
  auto b = parse_version_triple(candidate);
  return a && b && *b > *a;
}

std::string_view strip_leading_v(std::string_view s) {
  while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  // The result is a view into the caller's text, so callers here copy it into a string at once.
  // "vV1.2.0" becomes "1.2.0".
  return s;
}

// Builds the release record from the feed. Only a missing or blank version is an error; the other
// fields degrade to a default, null or an empty list. A version that does not read as a triple
// still succeeds, with updateAvailable false.
Result<AppUpdateInfo> parse_latest_gui_json(std::string_view current, const Json& feed) {
  auto version = json_string_member(feed, "version");
  if (!feed.is_object() || feed.empty() || !version || trim_unicode(*version).empty()) {
    return fail("latest-gui.json missing version");
  }
  AppUpdateInfo info;
  info.currentVersion = std::string(current);
  info.latestVersion = std::string(strip_leading_v(trim_unicode(*version)));
  info.updateAvailable = version_is_newer(current, info.latestVersion);
  info.releaseName = "Morvet GUI v" + info.latestVersion;
  auto docs = json_string_member(feed, "docsUrl");
  info.htmlUrl = docs && !docs->empty() ? *docs : docs_page();
  // Presence decides, not content: once updatedAt is found, publishedAt is not consulted, even if
  // updatedAt is no string.
  if (json_member(feed, "updatedAt") != nullptr) {
    info.publishedAt = json_string_member(feed, "updatedAt");
  } else {
    info.publishedAt = json_string_member(feed, "publishedAt");
  }

  std::optional<std::string> notes;
  if (auto n = json_string_member(feed, "notes")) {
    auto t = trim_unicode(*n);
    if (!t.empty()) notes = std::string(t);
  }
  std::optional<std::string> changelog;
  // Entries that are not strings are skipped without leaving a blank line, since the separator is
  // written just before an accepted entry. ["a", 3, "b"] becomes "a", a newline and "b".
  if (const Json* cl = json_member(feed, "changelog"); cl != nullptr && cl->is_array()) {
    std::string joined;
    bool first = true;
    for (const auto& e : *cl) {
      if (!e.is_string()) continue;
      if (!first) joined += "\n";
      joined += e.get<std::string>();
      first = false;
    }
    if (!joined.empty()) changelog = joined;
  }
  // Notes come first, then a blank line, then the changelog. With one of them missing the other
  // stands alone, and with both missing the body stays null.
  if (notes && changelog) {
    info.body = *notes + "\n\n" + *changelog;
  } else if (notes) {
    info.body = notes;
  } else {
    info.body = changelog;
  }

  const Json* platforms = json_member(feed, "platforms");
  // For this source assetNames holds platform keys rather than file names.
  if (platforms != nullptr && platforms->is_object()) {
    std::vector<std::string> keys;
    for (auto it = platforms->begin(); it != platforms->end(); ++it) {
      const Json& v = it.value();
      if (!v.is_object() || v.empty()) continue;
      auto status = json_string_member(v, "status");
      // A status, when given, has the last word: an entry marked "draft" is left out even if it
      // has a url. Without a status, a string url is enough to be listed.
      const bool listed = status ? *status == "published" : json_string_member(v, "url").has_value();
      if (listed) keys.push_back(it.key());
    }
    // Sorted here so that the list does not depend on the feed's order. A "macos/..." name added
    // further down is appended after this sort and stays last.
    std::sort(keys.begin(), keys.end());
    info.assetNames = std::move(keys);
  }

  FeedDownload dl = platforms != nullptr ? feed_platform_download(*platforms) : FeedDownload{};
  // The "downloads.macos" layout is read only when the platforms entry gave no link. The
  // architecture names are tried in order, and an entry that is unusable passes the turn to the
  // next one.
  if (!dl.url) {
    const Json* downloads = json_member(feed, "downloads");
    const Json* macos = downloads != nullptr ? json_member(*downloads, "macos") : nullptr;
    if (macos != nullptr && macos->is_object() && !macos->empty()) {
      for (const char* arch : {"x64", "x86_64", "intel"}) {
        const Json* entry = json_member(*macos, arch);
        if (entry == nullptr || !entry->is_object()) continue;
        // This layout accepts "available" as well as "published"; the platforms layout accepts
        // only the latter.
        if (auto status = json_string_member(*entry, "status"); status && *status != "published" && *status != "available") {
          continue;
        }
        const Json* url = json_first_member(*entry, {"dmg", "url", "exe"});
        if (!usable_download(url)) continue;
        dl.url = url->get<std::string>();
        dl.name = after_last_slash(*dl.url);
        info.assetNames.push_back(std::string("macos/") + arch);
        break;
      }
    }
  }
  info.downloadUrl = dl.url;
  // A name is reported only together with a link, so the two fields are both set or both empty.
  info.downloadName = dl.url ? dl.name : std::nullopt;
  return info;
}

// Needs a non-blank tag_name; a release without assets is still a valid answer, with no download.
// The best macOS Intel candidate among the assets is chosen by score.
Result<AppUpdateInfo> parse_github_release(std::string_view current, const Json& release) {
  auto tag = json_string_member(release, "tag_name");
  if (!release.is_object() || release.empty() || !tag) return fail("release missing tag_name");
  const std::string_view trimmed = trim_unicode(*tag);
  if (trimmed.empty()) return fail("empty tag_name");
  AppUpdateInfo info;
  info.currentVersion = std::string(current);
  info.latestVersion = std::string(strip_leading_v(trimmed));
  info.updateAvailable = version_is_newer(current, trimmed);
  if (auto name = json_string_member(release, "name"); name && !name->empty()) info.releaseName = *name;
  auto html = json_string_member(release, "html_url");
  info.htmlUrl = html && !html->empty() ? *html : repo_page() + "/releases";
  info.publishedAt = json_string_member(release, "published_at");
  if (auto body = json_string_member(release, "body")) {
    auto t = trim_unicode(*body);
    if (!t.empty()) info.body = std::string(t);
  }

  const Json* assets = json_member(release, "assets");
  int best_score = 0;
  if (assets != nullptr && assets->is_array()) {
    for (const auto& a : *assets) {
      auto name = json_string_member(a, "name");
      if (!name) continue;
      // Recorded before the filters below, so assetNames also lists signatures, checksum files and
      // assets without an https link.
      info.assetNames.push_back(*name);
      auto url = json_string_member(a, "browser_download_url");
      if (!url || !url->starts_with("https://")) continue;
      const std::string low = ascii_lower(*name);
      // These names can contain the same platform words as the installer they accompany, such as
      // "app_x64.dmg.sig", and would otherwise score just as high.
      if (low.ends_with(".sig") || low == "sha256sums" || low.find("sha256") != std::string::npos || low.ends_with(".json")) {
        continue;
      }
      // The hits add up, so a name matching several words beats one matching a single word.
      // "app_x64.dmg" gets 100 + 98 = 198, "app-macos-x86_64.dmg" gets 99 + 98 + 97 = 294, and
      // "app.exe" gets 0.
      int score = 0;
      if (low.find("x64") != std::string::npos) score += 100;
      if (low.find("x86_64") != std::string::npos) score += 99;
      if (low.find(".dmg") != std::string::npos) score += 98;
      if (low.find("macos") != std::string::npos) score += 97;
      // The strict comparison makes the first asset win a tie, and since best_score starts at 0,
      // an asset matching none of the words is not offered.
      if (score > best_score) {
        best_score = score;
        info.downloadUrl = *url;
        info.downloadName = *name;
      }
    }
  }
  return info;
}

std::optional<std::string> tag_from_release_url(std::string_view url) {
  // Query and fragment go first, so that a marker inside them is not taken for the path. With
  // neither present, find_first_of gives npos and the whole URL is kept.
  url = url.substr(0, url.find_first_of("?#"));
  constexpr std::string_view kMarker = "/releases/tag/";
  const auto at = url.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(at + kMarker.size());
  // The tag ends at the next slash: "/releases/tag/v1.4.0/notes?x=1" yields "v1.4.0".
  rest = trim_unicode(rest.substr(0, rest.find('/')));
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // The version test keeps a page with some other kind of tag from being reported as a release;
  // the caller then tries its next way of finding one.
  if (rest.empty() || !parse_version_triple(rest)) return std::nullopt;
  return std::string(rest);
}

// A tag tells nothing about date, notes or files, so those fields stay empty and the user is left
// with page_url. The tag is expected to have passed tag_from_release_url.
AppUpdateInfo app_update_info_from_tag(std::string_view current, std::string_view tag, std::string_view page_url) {
  AppUpdateInfo info;
  info.currentVersion = std::string(current);
  info.latestVersion = std::string(strip_leading_v(tag));
  info.releaseName = "v" + info.latestVersion;
  info.htmlUrl = std::string(page_url);
  info.updateAvailable = version_is_newer(current, tag);
  return info;
}

// Only 403 and 429 look into the body; other statuses give the bare number. The feed fetch uses it
// too.
std::string format_release_http_error(uint16_t status, std::string_view body) {
  if (status == 429 || status == 403) {
    // Tested before the JSON message, because the rate limit answer gets its own hint on what to
    // do next.
    if (ascii_lower(body).find("rate limit") != std::string::npos) {
      return fmt::format(
          "GitHub API rate limit (HTTP {}). Unauthenticated limit is 60/hour per IP — try again later, or open the "
          "release page.",
          status);
    }
    if (trim_unicode(body).empty()) return fmt::format("GitHub releases returned HTTP {}", status);
    // A JSON body is reduced to its message, so 403 with {"message":"Forbidden"} ends in "HTTP
    // 403: Forbidden". Anything else is quoted, cut to 160 characters to keep an HTML page out of
    // the error text.
    if (auto j = parse_json_text(body); j && j->is_object()) {
      if (auto message = json_string_member(*j, "message")) return fmt::format("GitHub releases returned HTTP {}: {}", status, *message);
    }
    return fmt::format("GitHub releases returned HTTP {}: {}", status, first_chars(body, 160));
  }
  return fmt::format("GitHub releases returned HTTP {}", status);
}

// Applied to configured URLs and, through build_update_http_client, to redirect targets. The
// comparisons are case-sensitive, so a scheme written in capitals is refused.
bool is_allowed_update_url(std::string_view url) {
  if (url.starts_with("https://")) return true;
  if (!url.starts_with("http://")) return false;
  // The host itself must be a loopback one: "http://localhost.evil.net" only starts like one. The
  // authority is read by hand: Boost.URL takes "127.0.0.1.nip.io" for the address 127.0.0.1.
  std::string_view authority = url.substr(7);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Text before an "@" is user information and the real host follows it, so an authority holding
  // one is refused outright.
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    host = authority.substr(0, colon);
  }
  return host == "localhost" || host == "127.0.0.1";
}

// ZIVO_APP_RELEASES_URL may name another origin; the request is then still made, but without the
// Authorization header.
bool github_token_may_go_to(std::string_view url) {
  return url.starts_with("https://") && url_origin(url) == std::string(kGithubApiOrigin);
}

std::string resolve_redirect_location(std::string_view base, std::string_view location) {
  // Absolute and empty values need no base and are returned as they are.
  if (location.starts_with("http://") || location.starts_with("https://") || location.empty()) return std::string(location);
  if (location.starts_with("/")) {
    if (base.starts_with("https://") || base.starts_with("http://")) {
      auto parsed = boost::urls::parse_uri(base);
      if (parsed && parsed->has_authority() && !parsed->host().empty()) {
        return fmt::format("{}://{}{}", std::string(parsed->scheme()), std::string(parsed->host()), location);
      }
    }
    // Reached when base has no http or https scheme, or does not parse to a URL with a host; a
    // path alone is then taken to be on GitHub.
    return std::string(kGithubWebOrigin) + std::string(location);
  }
  return std::string(location);
}

AppUpdateSources read_app_update_sources() {
  AppUpdateSources s;
  const std::string feed_default = default_gui_feed_url();
  // The first variable that is set wins, even when empty. The feed URL is not checked here;
  // fetch_latest_gui_json does that.
  if (auto v = env_text("MORVET_GUI_LATEST_URL")) {
    s.feed = *v;
  } else if (auto z = env_text("ZIVO_GUI_LATEST_URL")) {
    s.feed = *z;
  } else {
    s.feed = feed_default;
  }
  s.feed_mirror = env_text("MORVET_GUI_LATEST_MIRROR_URL")
                      .value_or(std::string(kGuiFeedMirrorOrigin) + "/downloads/gui/latest-gui.json");
  s.release_api = env_text("ZIVO_APP_RELEASES_URL")
                      .value_or(std::string(kGithubApiOrigin) + "/repos" + kGuiRepoPath + "/releases/latest");
  s.release_page = env_text("ZIVO_APP_RELEASES_HTML_URL").value_or(repo_page() + "/releases/latest");
  return s;
}

std::optional<std::string> read_github_token() {
  auto v = env_text("GITHUB_TOKEN");
  if (!v) v = env_text("GH_TOKEN");
  if (!v) return std::nullopt;
  auto t = trim_unicode(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

Result<std::unique_ptr<HttpFetcher>> build_update_http_client(const HttpClientFactory& factory, const std::string& ua) {
  HttpClientOptions o;
  o.user_agent = ua;
  o.connect_timeout = kUpdateConnectTimeout;
  o.total_timeout = kUpdateRequestTimeout;
  // Following redirects is what lets the last step of check_app_update read the tag from
  // final_url.
  o.follow_redirects = true;
  o.max_redirects = 10;
  o.protocols = "http,https";
  // Every hop obeys the same rule as the configured URLs, so a redirect cannot lead to plain http elsewhere.
  o.redirect_allowed = [](std::string_view url) { return is_allowed_update_url(url); };
  o.plain_http_loopback_only = true;
  return factory(o);
}

Result<Json> fetch_latest_gui_json(HttpFetcher& client, std::string_view url) {
  // check_app_update checks only the API and page URLs itself. A refused feed URL surfaces here as
  // a failed fetch, so the check goes on to the mirror instead of stopping.
  if (!is_allowed_update_url(url)) return fail("CDN update URL must be https (or localhost for tests)");
  // no-cache asks caches on the way to revalidate, so that a stale copy does not hide a new
  // release.
  auto r = client.get(std::string(url), {{"Accept", "application/json"}, {"Cache-Control", "no-cache"}});
  if (!r) return fail(fmt::format("CDN update network: {}", r.error().text));
  if (!r->head.success()) {
    // A body whose transfer failed is dropped, but the status is still reported. The conversion
    // replaces bytes that are not UTF-8 before the text enters a message.
    const std::string body = r->body_error ? std::string() : utf8_lossy(r->body);
    return fail(format_release_http_error(static_cast<uint16_t>(r->head.status), body));
  }
  // Must precede parsing, since r->body may be incomplete when body_error is set.
  if (r->body_error) return fail(fmt::format("CDN update parse: {}", *r->body_error));
  auto j = parse_json_text(r->body);
  if (!j) return fail(fmt::format("CDN update parse: {}", j.error()));
  return *j;
}

Result<AppUpdateInfo> check_app_update(const AppUpdateContext& ctx) {
  const AppUpdateSources src = ctx.sources ? *ctx.sources : read_app_update_sources();
  const std::string& current = ctx.current_version;
  // Both URLs are checked before the first request, so a bad override fails the whole check even
  // if the feed would have answered.
  if (!is_allowed_update_url(src.release_api)) return fail("update check URL must be https (or localhost for tests)");
  if (!is_allowed_update_url(src.release_page)) return fail("update fallback URL must be https (or localhost for tests)");

  auto check_client = build_update_http_client(ctx.make_client, user_agent(current, docs_page()));
  if (!check_client) return fail(check_client.error());
  HttpFetcher& check = **check_client;

  // Set only when the feed could not be fetched. A feed that arrived but had no usable version
  // skips the mirror and goes straight to the release API.
  bool ask_mirror = false;
  if (auto feed = fetch_latest_gui_json(check, src.feed)) {
    auto info = parse_latest_gui_json(current, *feed);
    if (info) return info;
    warn("CDN latest-gui parse failed", {{"error", info.error()}});
  } else {
    warn("CDN latest-gui fetch failed; trying mirror", {{"error", feed.error()}, {"url", src.feed}});
    ask_mirror = true;
  }
  // Asking the same URL again would only repeat the failure. Errors from the mirror are not logged
  // or kept; the check just moves on to the API.
  if (ask_mirror && src.feed_mirror != src.feed) {
    if (auto feed = fetch_latest_gui_json(check, src.feed_mirror)) {
      if (auto info = parse_latest_gui_json(current, *feed)) return info;
    }
  }

  std::string api_error;
  {
    HttpHeaders headers{{"Accept", "application/vnd.github+json"}, {"X-GitHub-Api-Version", "2022-11-28"}};
    // The token is a GitHub credential: it goes to GitHub's API over https and nowhere else.
    if (auto token = read_github_token(); token && github_token_may_go_to(src.release_api)) {
      headers.emplace_back("Authorization", "Bearer " + *token);
    }
    auto r = check.get(src.release_api, headers);
    // The tests run from the outside in: transport, status, body transfer, JSON. The later ones
    // read fields that mean something only once the earlier ones have passed.
    if (!r) {
      api_error = fmt::format("update check network: {}", r.error().text);
    } else if (!r->head.success()) {
      const std::string body = r->body_error ? std::string() : utf8_lossy(r->body);
      api_error = format_release_http_error(static_cast<uint16_t>(r->head.status), body);
    } else if (r->body_error) {
      api_error = fmt::format("update check parse: {}", *r->body_error);
    } else if (auto j = parse_json_text(r->body); !j) {
      api_error = fmt::format("update check parse: {}", j.error());
    } else {
      // A JSON answer settles the check here, with the reader's error if it has one. The page
      // fallback runs only after a branch that filled api_error.
      return parse_github_release(current, *j);
    }
    warn("app update API failed; trying HTML redirect fallback", {{"error", api_error}});
  }

  // Called on the spot, so its early returns end only the fallback. It gives either a release
  // record or an error text, which is joined to api_error below.
  auto fallback_error = [&]() -> std::variant<AppUpdateInfo, std::string> {
    HttpClientOptions o;
    o.user_agent = user_agent(current, repo_page());
    o.connect_timeout = kUpdateConnectTimeout;
    o.total_timeout = kUpdateRequestTimeout;
    // Redirects stay unfollowed so that the Location header, which names the newest tag, can be
    // read without loading the page behind it.
    o.follow_redirects = false;
    o.protocols = "http,https";
    auto fallback_client = ctx.make_client(o);
    if (!fallback_client) return fallback_client.error();
    auto first = (*fallback_client)->get(src.release_page, {{"Accept", "text/html"}});
    if (!first) return fmt::format("update fallback network: {}", first.error().text);
    // A header value with control or non-ASCII characters is ignored rather than turned into a
    // page link.
    if (auto loc = first->head.header("Location"); loc && is_visible_ascii_or_tab(*loc)) {
      const std::string resolved = resolve_redirect_location(src.release_page, *loc);
      if (auto tag = tag_from_release_url(resolved)) return app_update_info_from_tag(current, *tag, resolved);
    }
    if (first->head.status == 200) {
      const std::string body = first->body_error ? std::string() : utf8_lossy(first->body);
      // Without a usable redirect, the page itself is searched, and only its first release link is
      // tried.
      if (const auto at = body.find("/releases/tag/"); at != std::string::npos) {
        const std::string candidate = std::string(kGithubWebOrigin) + first_chars(std::string_view(body).substr(at), 80);
        if (auto tag = tag_from_release_url(candidate)) {
          // The page link is rebuilt from the tag and given a "v" if it lacks one, so the tag
          // "1.4.0" links to ".../tag/v1.4.0".
          const bool has_v = tag->starts_with("v") || tag->starts_with("V");
          const std::string page = repo_page() + "/releases/tag/" + (has_v ? "" : "v") + *tag;
          return app_update_info_from_tag(current, *tag, page);
        }
      }
    }
    // Last attempt: the redirect-following client loads the page, and the tag is read from the URL
    // it ended on, whatever the status.
    auto second = check.get(src.release_page, {{"Accept", "text/html"}});
    if (!second) return fmt::format("update fallback follow: {}", second.error().text);
    if (auto tag = tag_from_release_url(second->head.final_url)) {
      return app_update_info_from_tag(current, *tag, second->head.final_url);
    }
    return fmt::format("update fallback: could not parse latest tag (HTTP {}, url={})", first->head.status,
                       second->head.final_url);
  }();
  if (auto* info = std::get_if<AppUpdateInfo>(&fallback_error)) return *info;
  // Both causes are reported, since the fallback's error alone would hide why the API step failed.
  return fail(fmt::format("{} | {}", api_error, std::get<std::string>(fallback_error)));
}

}  // namespace morvet
