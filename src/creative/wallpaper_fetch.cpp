// The wallpaper media download: host and content checks, size limits, the dated file and its type.
#include "creative/wallpaper_fetch.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/file_io.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"
#include "creative/wallpaper_items.hpp"
#include "creative/wallpaper_library.hpp"
#include "stores/path_scope.hpp"

namespace morvet {

namespace {

namespace fs = std::filesystem;

// Turns one candidate link into a file the library can show. The link is normalised, then takes
// one of two paths: a regular file on this machine is checked and reported where it lies, while a
// link on an allowed media host is streamed into memory under type and size checks, named, and
// written into its source's day folder. Both paths fill the same result record, and refusals come
// back as short text codes. Two helpers settle the type, one choosing an extension and one mapping
// an extension to a MIME type.
constexpr uint64_t kWallpaperMinBytes = 64;
// 200 MiB (200 * 1024 * 1024). The checks compare with ">", so a body of exactly this size is
// still accepted.
constexpr uint64_t kWallpaperMaxBytes = 209715200;
constexpr const char* kBrowserUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";
constexpr const char* kImageAccept = "image/avif,image/webp,image/*,*/*;q=0.8";

// One folder name: anything that could lead elsewhere becomes "x".
std::string wf_source_folder(const std::optional<std::string>& source) {
  const std::string s = source.value_or("x");
  // The result is joined into a path as one component, so separators and dot names must not get
  // through. A NUL is refused too, because system calls would end the path there.
  if (s.empty() || s == "." || s == ".." || s.find('/') != std::string::npos || s.find('\\') != std::string::npos ||
      s.find('\0') != std::string::npos) {
    return "x";
  }
  return s;
}

// A file already on this machine: only one the path scope already covers, and only media by its bytes.
Result<WallpaperFetchResult> wf_local_file(const std::string& u) {
  // Judged by what was opened: its first bytes and its size, from the descriptor.
  auto opened = open_scoped_path(u);
  if (!opened) return fail("url_blocked");
  char head[64];
  // Reads from offset 0 without moving the descriptor's position. An empty file gives 0 bytes,
  // matches no signature and is refused below.
  const ssize_t got = ::pread(opened->fd.fd, head, sizeof head, 0);
  if (got < 0 || !media_type_of_bytes(std::string_view(head, static_cast<size_t>(got)))) return fail("url_blocked");
  const uint64_t size = static_cast<uint64_t>(opened->st.st_size);
  const fs::path p(u);
  std::string name = p.filename().string();
  if (name.empty() || !is_valid_utf8(name)) name = "wallpaper";
  const size_t dot = name.rfind('.');
  // The text after the last dot: "a.b.PNG" gives "PNG". A name with no dot, or with only a leading
  // one, counts as "jpg".
  const std::string ext = dot == std::string::npos || dot == 0 ? "jpg" : name.substr(dot + 1);
  return WallpaperFetchResult{u, mime_for_extension(ext), size, name};
}

}  // namespace

Json to_json(const WallpaperFetchResult& r) {
  return Json{{"path", r.path}, {"mime", r.mime}, {"bytes", r.bytes}, {"name", r.name}};
}

// The content type wins because links often carry no usable ending. For the path
// "/media/a.png:orig" the candidate is "png:orig", eight characters, so without a telling content
// type the answer is "jpg".
std::string media_extension_for(std::string_view content_type, std::string_view url) {
  const std::string ct = ascii_lower(content_type);
  if (ct.find("jpeg") != std::string::npos || ct.find("jpg") != std::string::npos) return "jpg";
  for (const char* e : {"png", "webp", "gif", "mp4", "webm"}) {
    if (ct.find(e) != std::string::npos) return e;
  }
  if (const size_t sep = url.find("://"); sep != std::string_view::npos) {
    std::string_view rest = url.substr(sep + 3);
    // The query and fragment go first, so a dot or slash inside them is not read as part of the
    // file name.
    rest = rest.substr(0, rest.find_first_of("?#"));
    const size_t slash = rest.find('/');
    // A link with no slash after the host has an empty path; otherwise the dot in the host name
    // would be taken for an extension.
    const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    const std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    if (const size_t dot = last.rfind('.'); dot != std::string_view::npos) {
      const std::string_view cand = last.substr(dot + 1);
      bool ok = cand.size() <= 5;
      for (unsigned char c : cand) ok = ok && std::isalnum(c);
      if (ok) return ascii_lower(cand);
    }
  }
  return "jpg";
}

std::string mime_for_extension(std::string_view extension) {
  const std::string e = ascii_lower(extension);
  if (e == "jpg" || e == "jpeg") return "image/jpeg";
  if (e == "png") return "image/png";
  if (e == "webp") return "image/webp";
  if (e == "gif") return "image/gif";
  if (e == "mp4" || e == "m4v") return "video/mp4";
  if (e == "webm") return "video/webm";
  return "application/octet-stream";
}

Result<WallpaperFetchResult> wallpaper_fetch_media(const std::string& url, const std::optional<std::string>& source,
                                                   const HttpClientFactory& clients) {
  ensure_wallpaper_dirs();
  // Done before any check, so the host test, the request and the hash in the file name all use the
  // same string.
  const std::string u = normalize_x_media_url(url);
  if (u.empty()) return fail("url_blocked");
  if (is_regular_file_path(u)) return wf_local_file(u);
  if (!is_allowed_media_host(u)) return fail("url_blocked");

  HttpClientOptions options;
  options.user_agent = kBrowserUserAgent;
  options.total_timeout = std::chrono::seconds(60);
  options.follow_redirects = true;
  options.max_redirects = 6;
  options.protocols = "http,https";
  // Every hop stays on a media host and on the internet (no address of this machine or its network).
  options.redirect_allowed = [](std::string_view next) { return is_allowed_media_host(next); };
  options.address_allowed = is_public_address;
  auto client = clients(options);
  if (!client) return fail("http client: " + client.error());

  std::string content_type;
  std::string body;
  auto on_head = [&](const HttpResponseHead& head) -> Status {
    if (!head.success()) return fail(fmt::format("download_failed: HTTP {}", head.status));
    const std::string raw = head.header("Content-Type").value_or("application/octet-stream");
    // A header value with unprintable bytes is treated like a missing one, since this text ends up
    // in the result's JSON.
    std::string_view ct = is_visible_ascii_or_tab(raw) ? std::string_view(raw) : std::string_view("application/octet-stream");
    // Parameters are cut off: "image/png; q=1" becomes "image/png".
    content_type = std::string(trim_unicode(ct.substr(0, ct.find(';'))));
    const std::string low = ascii_lower(content_type);
    // Error and login pages can arrive with a success status, so the status check alone does not
    // catch them.
    if (starts_with(low, "text/") || low.find("html") != std::string::npos || low.find("json") != std::string::npos) {
      return fail("download_failed: not an image");
    }
    if (head.content_length && *head.content_length > kWallpaperMaxBytes) return fail("download_failed: too large");
    return {};
  };
  auto on_chunk = [&](std::string_view chunk) -> Status {
    // The announced length may be missing or wrong, so the limit is checked again before each
    // append and the buffer never grows past it.
    if (body.size() + chunk.size() > kWallpaperMaxBytes) return fail("download_failed: too large");
    body.append(chunk);
    return {};
  };
  auto sent = (*client)->stream(u, {{"Accept", kImageAccept}}, on_head, on_chunk);
  if (!sent) {
    // The two callbacks already word their failures as "download_failed: ...", so their text is
    // passed on without a second prefix.
    if (sent.error().kind == FetchFailure::Kind::Callback) return fail(sent.error().text);
    return fail("download_failed: " + sent.error().text);
  }
  if (body.empty()) return fail("download_failed: empty body");
  if (body.size() < kWallpaperMinBytes) return fail("download_failed: too small");

  const std::string ext = media_extension_for(content_type, u);
  // The same link saved twice within one second gets the same name and replaces the file; a second
  // later it becomes a new one.
  const std::string name = fmt::format("{}-{}.{}", local_time_text("%H%M%S"), short_hash(u), ext);
  const fs::path file = wallpaper_day_dir(wf_source_folder(source)) / name;
  // Written beside and renamed into place: a reader never sees half a picture.
  if (auto st = replace_whole_file(file, body); !st) return fail("write: " + st.error());
  learn_scope_of(file, ScopeLesson{});
  // With no useful content type, the type follows the chosen extension: a link ending in "/a.webp"
  // is reported as "image/webp".
  const std::string mime = content_type == "application/octet-stream" ? mime_for_extension(ext) : content_type;
  return WallpaperFetchResult{path_text(file), mime, body.size(), name};
}

}  // namespace morvet
