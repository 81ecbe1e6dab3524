// The X wallpaper search: prompt, schema, the two readings of the answer and the parallel image checks.
#include "creative/wallpaper_x_search.hpp"

#include <fmt/format.h>

#include <exception>
#include <vector>

#include "core/logging.hpp"
#include "core/named_thread.hpp"
#include "core/text_util.hpp"
#include "creative/answer_schema.hpp"
#include "creative/headless_runner.hpp"
#include "creative/wallpaper_library.hpp"

namespace morvet {

const std::string kXImageSearchSchema = item_list_schema({{"fullUrl", "string"},
                                                          {"thumbUrl", "string"},
                                                          {"username", "string"},
                                                          {"postUrl", "string"},
                                                          {"textPreview", "string"},
                                                          {"kind", "string"},
                                                          {"likes", "number"}},
                                                         "fullUrl");

namespace {

constexpr const char* kXsLog = "morvet_gui_lib::wallpaper_source";
constexpr const char* kXsImageHostUrl = "https://pbs.twimg.com";
constexpr const char* kXsWebDomain = "x.com";
constexpr const char* kXsUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";
// The check reads no more than the range it asks for.
constexpr size_t kXsProbeBytes = 2048;

WallpaperItemsResult xs_failure(std::string code, std::optional<std::string> message = std::nullopt) {
  return WallpaperItemsResult{{}, std::move(code), std::move(message)};
}

}  // namespace

std::string x_search_sort_label(const std::optional<std::string>& sort) {
  return sort == std::optional<std::string>("latest") || sort == std::optional<std::string>("Latest") ? "Latest" : "Top";
}

std::string x_wallpaper_search_prompt(std::string_view query, std::string_view sort_label) {
  const std::vector<std::string> lines = {
      "You collect high-quality still images from X (Twitter) for a desktop wallpaper picker.",
      "",
      fmt::format("User topic (raw): {}", query),
      "",
      fmt::format("Search strategy (use X tools; sort = {}):", sort_label),
      "1. Expand the user topic into 2\u20134 effective queries before searching. Prefer posts that:",
      "   - Share AI image-generation prompts (prompt share / Midjourney / Flux / SD / Zivo Conjure / \"prompt\" / "
      "\u63d0\u793a\u8bcd / \u5492\u8bed)",
      "   - Attach real photos or AI art suitable as wallpaper (landscape, scenery, aesthetic stills)",
      "2. Always require media: use filter:images (or media). Prefer higher engagement (likes/reposts) when sort is Top.",
      "3. Prefer posts that include BOTH the prompt text and attached images; if none, fall back to high-quality image "
      "posts about the topic.",
      "4. Skip low quality: memes with heavy text overlays, screenshots of chat UI, profile avatars, emoji packs, ads, "
      "pure text cards, blurry thumbs, broken/placeholder links.",
      fmt::format("5. Collect distinct direct IMAGE CDN URLs only \u2014 prefer {}/media/\u2026 (name=orig or full size). "
                  "Never return {} status page URLs.",
                  kXsImageHostUrl, kXsWebDomain),
      "6. Return exactly ONE JSON object matching the schema (items array, 12\u201328 when possible). No prose, no "
      "second JSON object, no placeholder.jpg.",
      "",
      "Do not download files \u2014 metadata only.",
  };
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::vector<WallpaperItem> retain_web_image_items(std::vector<WallpaperItem> items) {
  std::vector<WallpaperItem> out;
  for (auto& i : items) {
    const std::string_view u = trim_unicode(i.fullUrl);
    if ((starts_with(u, "http://") || starts_with(u, "https://")) && is_wallpaper_media_url(u)) out.push_back(std::move(i));
  }
  return out;
}

WallpaperItemsResult run_x_wallpaper_search(const std::string& query_in, const std::optional<std::string>& sort) {
  const std::string query(trim_unicode(query_in));
  if (query.empty()) return xs_failure("empty", "empty query");
  auto cli = resolve_headless_cli();
  if (!cli) return xs_failure(cli.error());
  HeadlessRun run;
  run.cli_path = *cli;
  run.prompt = x_wallpaper_search_prompt(query, x_search_sort_label(sort));
  run.json_schema = kXImageSearchSchema;
  run.max_turns = 14;
  run.slow_after = std::chrono::seconds(150);
  auto output = run_headless_agent(run);
  if (!output) return xs_failure(output.error());
  const auto value = parse_agent_items_json(*output);
  if (!value) return xs_failure("search_failed", "could not parse search JSON");
  auto items = retain_web_image_items(wallpaper_items_from_value(*value, "x"));
  if (!items.empty()) return WallpaperItemsResult{std::move(items), std::nullopt, std::nullopt};
  if (auto links = scan_urls_as_items(*output)) {
    items = retain_web_image_items(wallpaper_items_from_value(*links, "x"));
    if (!items.empty()) return WallpaperItemsResult{std::move(items), std::nullopt, std::nullopt};
  }
  return xs_failure("empty", "no images found");
}

std::pair<bool, WallpaperItem> probe_wallpaper_image(const std::string& url, HttpFetcher& client, WallpaperItem item) {
  if (!is_wallpaper_media_url(url)) return {false, std::move(item)};
  long status = 0;
  bool text_like = false;
  size_t got = 0;
  auto on_head = [&](const HttpResponseHead& head) -> Status {
    status = head.status;
    if (status != 200 && status != 206) return fail("status");
    if (auto ct = head.header("Content-Type"); ct && is_visible_ascii_or_tab(*ct)) {
      const std::string low = ascii_lower(*ct);
      const bool binary = starts_with(low, "image/") || low.find("octet-stream") != std::string::npos ||
                          low.find("binary") != std::string::npos;
      if (!binary && (starts_with(low, "text/") || low.find("html") != std::string::npos ||
                      low.find("json") != std::string::npos)) {
        text_like = true;
        return fail("text");
      }
    }
    return {};
  };
  auto on_chunk = [&](std::string_view chunk) -> Status {
    got += chunk.size();
    if (got >= kXsProbeBytes) return fail("enough");
    return {};
  };
  auto r = client.stream(url, {{"Accept", "image/avif,image/webp,image/*,*/*;q=0.8"}, {"Range", "bytes=0-2047"}},
                         on_head, on_chunk);
  const bool stopped_full = !r && r.error().kind == FetchFailure::Kind::Callback && got >= kXsProbeBytes;
  if (!r && !stopped_full) return {false, std::move(item)};
  if (text_like || (status != 200 && status != 206)) return {false, std::move(item)};
  return {got >= 32, std::move(item)};
}

WallpaperItemsResult wallpaper_x_search(const std::string& query, const std::optional<std::string>& sort,
                                        const HttpClientFactory& clients) {
  ensure_wallpaper_dirs();
  WallpaperItemsResult found;
  try {
    found = run_x_wallpaper_search(query, sort);
  } catch (const std::exception& e) {
    return xs_failure("search_failed", fmt::format("join: {}", e.what()));
  }
  if (found.errorCode) return found;

  HttpClientOptions options;
  options.user_agent = kXsUserAgent;
  options.total_timeout = std::chrono::seconds(20);
  options.follow_redirects = true;
  options.max_redirects = 6;
  options.protocols = "http,https";
  options.redirect_allowed = [](std::string_view next) { return is_wallpaper_media_url(next); };
  options.address_allowed = is_public_address;
  auto client = clients(options);
  if (!client) return found;

  std::vector<std::pair<bool, WallpaperItem>> checked(found.items.size());
  std::vector<ThreadHandle> workers;
  workers.reserve(found.items.size());
  for (size_t i = 0; i < found.items.size(); ++i) {
    auto probe = [&, i] { checked[i] = probe_wallpaper_image(found.items[i].fullUrl, **client, found.items[i]); };
    // An image the system has no thread for is probed here.
    if (auto started = spawn_named_thread("wallpaper-probe", probe)) workers.push_back(std::move(*started));
    else probe();
  }
  for (auto& w : workers) w.join();
  WallpaperItemsResult out;
  for (auto& [keep, item] : checked) {
    if (keep) {
      out.items.push_back(std::move(item));
    } else {
      log::info(kXsLog, "wallpaper gallery: drop unreachable {}", item.fullUrl);
    }
  }
  if (out.items.empty()) return xs_failure("empty", "no downloadable images");
  return out;
}

}  // namespace morvet
