// Agent answers to wallpaper items, X link normalisation, the media host lists and the day folders.
#include "creative/wallpaper_items.hpp"

#include <fmt/format.h>

#include <limits>
#include <set>
#include <system_error>

#include "core/file_head.hpp"
#include "core/form_decode.hpp"
#include "core/json_strict.hpp"
#include "core/sha256.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"
#include "creative/wallpaper_library.hpp"

namespace morvet {

namespace {

namespace fs = std::filesystem;

// Where wallpaper media may come from.
constexpr const char* kXImageHost = "pbs.twimg.com";
constexpr const char* kXVideoHost = "video.twimg.com";
constexpr const char* kXUploadHost = "ton.twimg.com";
constexpr const char* kXStaticHost = "abs.twimg.com";
constexpr const char* kXMediaDomain = "twimg.com";
constexpr const char* kMakerCdnHosts[] = {"cdn.morvet.ai", "media.morvet.ai"};
constexpr const char* kMakerWebDomain = "morvet.ai";
constexpr const char* kZodImageHosts[] = {"images.zod.ai", "img.zod.ai"};
constexpr const char* kZodDomain = "zod.ai";
constexpr const char* kFileHost = "i.imgur.com";

std::optional<Json> wi_parse(std::string_view text) {
  Json v = parse_json_or_discarded(text);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// Brings the accepted shapes to one: a bare array is wrapped as {"items": [...]}, and an object
// whose "items" is an array passes unchanged, with its other members. Anything else gives nothing,
// so the caller can try its next reading.
std::optional<Json> wi_as_items(const Json& v) {
  if (v.is_array()) return Json{{"items", v}};
  if (v.is_object()) {
    if (auto it = v.find("items"); it != v.end() && it->is_array()) return v;
  }
  return std::nullopt;
}

// Tries the text as one JSON value first. When that fails, it walks the prose, cuts out each
// balanced {...} span, parses it alone and gathers the results into one list.
std::optional<Json> wi_lenient(std::string_view text_in) {
  const std::string_view text = trim_unicode(text_in);
  if (auto whole = wi_parse(text)) {
    if (auto items = wi_as_items(*whole)) return items;
    return whole;
  }
  Json collected = Json::array();
  bool any_parsed = false;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '{') {
      ++i;
      continue;
    }
    size_t depth = 0;
    bool in_string = false;
    size_t end = std::string_view::npos;
    // Finds the brace that closes the one at i, ignoring braces inside strings. In {"a":"}"} the
    // brace at offset 6 is in a string, so depth stays 1 and the span ends at offset 8.
    for (size_t j = i; j < text.size(); ++j) {
      const char c = text[j];
      if (in_string) {
        if (c == '\\') {
          // Skips the escaped character, so \" does not end the string.
          ++j;
        } else if (c == '"') {
          in_string = false;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{') {
        ++depth;
      } else if (c == '}') {
        if (depth == 1) {
          end = j;
          break;
        }
        --depth;
      }
    }
    // This brace has no partner before the text ends, so the scan stops and keeps what it has
    // gathered so far.
    if (end == std::string_view::npos) break;
    // A span that balances but is not JSON, such as {see above}, is passed over whole, and the
    // scan goes on behind it.
    if (auto obj = wi_parse(text.substr(i, end - i + 1))) {
      any_parsed = true;
      if (obj->is_object()) {
        if (auto it = obj->find("items"); it != obj->end() && it->is_array()) {
          for (const auto& e : *it) collected.push_back(e);
        } else {
          // An object without an items array counts as one item if it has a link or path key. The
          // break keeps an object with both "url" and "fullUrl" from being added twice.
          for (const char* k : {"fullUrl", "full_url", "url", "localPath", "local_path"}) {
            if (obj->contains(k)) {
              collected.push_back(*obj);
              break;
            }
          }
        }
      }
    }
    i = end + 1;
  }
  // An object that parsed but held no items still gives an empty list rather than nothing, so
  // wi_extract stops here and does not go on to scan for links.
  if (!collected.empty() || any_parsed) return Json{{"items", collected}};
  return std::nullopt;
}

// Goes from the strictest reading to the loosest: the first fenced block, then the whole text,
// then bare links in the prose. The first one that yields a value wins.
std::optional<Json> wi_extract(std::string_view text_in) {
  const std::string_view text = trim_unicode(text_in);
  if (text.empty()) return std::nullopt;
  if (const size_t fence = text.find("```"); fence != std::string_view::npos) {
    std::string_view rest = text.substr(fence + 3);
    // The language tag must go, or the block would not parse as a single JSON value.
    if (rest.size() >= 4 && (rest.substr(0, 4) == "json" || rest.substr(0, 4) == "JSON")) rest.remove_prefix(4);
    if (const size_t close = rest.find("```"); close != std::string_view::npos) {
      if (auto r = wi_lenient(trim_unicode(rest.substr(0, close)))) return r;
    }
  }
  // Also reached when the fence has no closing mark or its block held nothing readable.
  if (auto r = wi_lenient(text)) return r;
  return scan_urls_as_items(text);
}

// The first key of the list that exists in the object, whatever its value.
const Json* wi_first_member(const Json& obj, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    if (auto it = obj.find(k); it != obj.end()) return &*it;
  }
  return nullptr;
}

// Accepts the null pointer wi_first_member returns for a missing key, so the two can be nested.
// Numbers and other non-strings give nothing and are not converted.
std::optional<std::string> wi_text(const Json* v) {
  if (v != nullptr && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::optional<uint32_t> wi_dimension(const Json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return static_cast<uint32_t>(v->get<uint64_t>());
  // The parser stores non-negative integers as unsigned, so this branch serves values built in
  // code. Negative numbers and fractions give nothing.
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint32_t>(v->get<int64_t>());
  return std::nullopt;
}

std::optional<int64_t> wi_likes(const Json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    // A count above the signed 64-bit maximum is dropped, because the cast would turn it negative.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}

// The index must lie inside the text, since s[i] is read directly. Quotes and closing brackets end
// a link so that one inside JSON, Markdown or HTML does not swallow the characters around it.
bool wi_link_end(std::string_view s, size_t i) {
  if (leading_space_len(s.substr(i)) > 0) return true;
  switch (s[i]) {
    case '"': case '\'': case ')': case '<': case '>': case ']': case '}': case '`':
      return true;
    default:
      return false;
  }
}

// Form encoding as browsers write it: letters, digits and "*-._" kept, a space as "+", the rest %XX.
std::string wi_form_encode(std::string_view s) {
  std::string out;
  // Taken as unsigned char because std::isalnum is undefined for negative values. Bytes are
  // encoded one by one, so a two-byte UTF-8 letter such as C3 A9 becomes "%C3%A9".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A shape test only: a letter, then letters, digits, "+", "-" or "." up to "://", and no space or
// control byte anywhere. The host may still be empty, so callers that need one must check for it.
bool wi_parses_as_url(std::string_view u) {
  const size_t sep = u.find("://");
  if (sep == std::string_view::npos || sep == 0 || !std::isalpha(static_cast<unsigned char>(u[0]))) return false;
  for (size_t i = 0; i < sep; ++i) {
    const unsigned char c = static_cast<unsigned char>(u[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  for (unsigned char c : u) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

struct WiUrlParts {
  std::string scheme, host;
};

// Scheme and host (lower case, without user part, port or brackets) of an absolute URL.
std::optional<WiUrlParts> wi_url_parts(std::string_view u) {
  if (!wi_parses_as_url(u)) return std::nullopt;
  const size_t sep = u.find("://");
  WiUrlParts p{ascii_lower(u.substr(0, sep)), ""};
  std::string_view auth = u.substr(sep + 3);
  // The authority ends at the first "/", "?" or "#". Cutting here first keeps an "@" or ":" in the
  // path or query out of the steps below.
  auth = auth.substr(0, auth.find_first_of("/?#"));
  // Everything up to the last "@" is user information, and the host comes after it: "u:p@HOST:80"
  // ends up as "host".
  if (const size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  // An IPv6 host is full of colons, so it is cut at its closing bracket instead of the first
  // colon. The brackets stay in the result.
  if (!auth.empty() && auth.front() == '[') {
    const size_t close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    p.host = ascii_lower(auth.substr(0, close + 1));
  } else {
    p.host = ascii_lower(auth.substr(0, auth.find(':')));
  }
  return p;
}

bool wi_host_is_or_under(std::string_view host, std::string_view name) {
  // The character before the matching tail must be a dot. For "zod.ai", "a.zod.ai" passes, while
  // "myzod.ai" fails because a "y" stands there.
  return host == name || (host.size() > name.size() && ends_with(host, name) && host[host.size() - name.size() - 1] == '.');
}

}  // namespace

Json to_json(const WallpaperItem& item) {
  Json j{{"id", item.id}, {"thumbUrl", item.thumbUrl}, {"fullUrl", item.fullUrl}, {"kind", item.kind}};
  if (item.width) j["width"] = *item.width;
  if (item.height) j["height"] = *item.height;
  j["source"] = item.source;
  if (item.username) j["username"] = *item.username;
  if (item.postUrl) j["postUrl"] = *item.postUrl;
  if (item.textPreview) j["textPreview"] = *item.textPreview;
  if (item.likes) j["likes"] = *item.likes;
  if (item.localPath) j["localPath"] = *item.localPath;
  if (item.prompt) j["prompt"] = *item.prompt;
  return j;
}

// The items array is written even when empty, so a failure still has the same shape as a success.
Json to_json(const WallpaperItemsResult& result) {
  Json items = Json::array();
  for (const auto& i : result.items) items.push_back(to_json(i));
  Json j{{"items", items}};
  if (result.errorCode) j["errorCode"] = *result.errorCode;
  if (result.message) j["message"] = *result.message;
  return j;
}

// Looks for the items directly first, then inside an agent's envelope, with "structuredOutput"
// ahead of "text". If neither yields anything, the raw answer goes through wi_extract.
std::optional<Json> parse_agent_items_json(std::string_view answer) {
  const std::string_view text = trim_unicode(answer);
  if (text.empty()) return std::nullopt;
  if (auto v = wi_parse(text)) {
    if (auto items = wi_as_items(*v)) return items;
    if (v->is_object()) {
      if (auto so = v->find("structuredOutput"); so != v->end() && !so->is_null()) {
        if (auto items = wi_as_items(*so)) return items;
      }
      if (auto t = v->find("text"); t != v->end() && t->is_string()) {
        // The string is already unescaped by the parser, so JSON quoted inside the envelope can be
        // read like a plain answer.
        if (auto r = wi_extract(t->get_ref<const std::string&>())) return r;
      }
    }
  }
  return wi_extract(text);
}

// Elements that are not objects, or whose link is missing or blank, are skipped without an error.
// A value of the wrong shape gives an empty list. The order of the input is kept.
std::vector<WallpaperItem> wallpaper_items_from_value(const Json& value, const std::string& source) {
  const Json* list = nullptr;
  if (value.is_array()) {
    list = &value;
  } else if (value.is_object()) {
    if (auto it = value.find("items"); it != value.end() && it->is_array()) list = &*it;
  }
  std::vector<WallpaperItem> out;
  if (list == nullptr) return out;
  std::set<std::string> seen;
  for (size_t index = 0; index < list->size(); ++index) {
    const Json& e = (*list)[index];
    if (!e.is_object()) continue;
    const std::string raw = wi_text(wi_first_member(e, {"fullUrl", "full_url", "url", "imageUrl"})).value_or("");
    const std::string_view url = trim_unicode(raw);
    if (url.empty()) continue;
    // Normalised before the duplicate test, so the small and large forms of one X image count as
    // the same item and the first one is kept.
    const std::string full = normalize_x_media_url(url);
    if (!seen.insert(full).second) continue;
    WallpaperItem item;
    item.fullUrl = full;
    item.thumbUrl = wi_text(wi_first_member(e, {"thumbUrl", "thumb_url"})).value_or(full);
    item.kind = wi_text(wi_first_member(e, {"kind"})).value_or("image");
    // The index is the position in the incoming list, skipped elements included, so made-up ids
    // may have gaps. They read like "x-3-" followed by the link's short hash.
    item.id = wi_text(wi_first_member(e, {"id"})).value_or(fmt::format("{}-{}-{}", source, index, short_hash(full)));
    item.width = wi_dimension(wi_first_member(e, {"width"}));
    item.height = wi_dimension(wi_first_member(e, {"height"}));
    item.source = source;
    // Strips leading "@" signs: "@@ann" becomes "ann". When the name holds nothing else the search
    // gives npos, and std::min turns that into the length, since substr throws beyond the end.
    if (auto u = wi_text(wi_first_member(e, {"username"}))) item.username = u->substr(std::min(u->find_first_not_of('@'), u->size()));
    item.postUrl = wi_text(wi_first_member(e, {"postUrl", "post_url"}));
    if (auto t = wi_text(wi_first_member(e, {"textPreview", "text_preview"}))) item.textPreview = utf8_first_chars(*t, 160);
    item.likes = wi_likes(wi_first_member(e, {"likes"}));
    item.localPath = wi_text(wi_first_member(e, {"localPath", "local_path"}));
    item.prompt = wi_text(wi_first_member(e, {"prompt"}));
    out.push_back(std::move(item));
  }
  return out;
}

std::optional<Json> scan_urls_as_items(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Json items = Json::array();
  std::set<std::string> kept;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = text.find("http://", pos);
    if (start == std::string_view::npos) start = text.find("https://", pos);
    if (start == std::string_view::npos) break;
    size_t end = start;
    while (end < text.size() && !wi_link_end(text, end)) ++end;
    std::string_view link = text.substr(start, end - start);
    // Punctuation that closes a sentence or list is not part of the link. The backslashes removed
    // next are left over from an escaped quote, where the link ended at the quote itself.
    while (!link.empty() && (link.back() == ':' || link.back() == ';' || link.back() == ',' || link.back() == '.')) {
      link.remove_suffix(1);
    }
    while (!link.empty() && link.back() == '\\') link.remove_suffix(1);
    const std::string normal = normalize_x_media_url(link);
    // The set is touched last, so it holds accepted links only, in their normalised form; two
    // sizes of one image give one item.
    if (!normal.empty() && is_wallpaper_media_url(normal) && kept.insert(normal).second) {
      items.push_back(Json{{"fullUrl", normal}, {"kind", "image"}});
    }
    // A link is at least its scheme long, so this moves forward on every round and the loop ends.
    pos = end;
  }
  if (items.empty()) return std::nullopt;
  return Json{{"items", items}};
}

std::string normalize_x_media_url(std::string_view url_in) {
  const std::string url(trim_unicode(url_in));
  if (url.empty()) return url;
  if (url.find(std::string(kXImageHost) + "/media/") == std::string::npos) return url;
  // The older form puts the size after the path: "a.jpg:large" becomes "a.jpg:orig", and no query
  // is added.
  for (const char* suffix : {":thumb", ":small", ":medium", ":large"}) {
    if (ends_with(url, suffix)) return url.substr(0, url.size() - std::string_view(suffix).size()) + ":orig";
  }
  if (!wi_parses_as_url(url)) return url;
  // The fragment is set aside and put back at the end, because a name=orig added behind it would
  // not be sent to the server.
  const size_t hash = url.find('#');
  const std::string before_fragment = url.substr(0, hash);
  const std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
  const size_t q = before_fragment.find('?');
  const std::string base = before_fragment.substr(0, q);
  const std::string query = q == std::string::npos ? "" : before_fragment.substr(q + 1);
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t at = 0;
  // Uses "<=" so that the last piece, which has no "&" after it, is handled too; at then becomes
  // size + 1 and the loop ends. Empty pieces, as in "a=1&&b=2", are dropped.
  while (at <= query.size()) {
    const size_t amp = std::min(query.find('&', at), query.size());
    const std::string_view piece = std::string_view(query).substr(at, amp - at);
    if (!piece.empty()) {
      const size_t eq = piece.find('=');
      pairs.emplace_back(form_decode_bytes(piece.substr(0, eq)),
                         eq == std::string_view::npos ? "" : form_decode_bytes(piece.substr(eq + 1)));
    }
    at = amp + 1;
  }
  bool named = false;
  // Overwrites every "name" pair in place, repeated ones too, and keeps the order:
  // "format=jpg&name=small" becomes "format=jpg&name=orig".
  for (auto& [k, v] : pairs) {
    if (k == "name") {
      v = "orig";
      named = true;
    }
  }
  if (!named) pairs.emplace_back("name", "orig");
  std::string out = base + "?";
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += "&";
    out += wi_form_encode(pairs[i].first) + "=" + wi_form_encode(pairs[i].second);
  }
  return out + fragment;
}

// Narrower than is_allowed_media_host, which it calls first. The image host of X passes only under
// "/media/", so its avatars and other pictures may be downloadable without counting as wallpapers.
bool is_wallpaper_media_url(std::string_view url) {
  if (!is_allowed_media_host(url)) return false;
  // The lists below are lower case, so the link is compared in lower case as well.
  const std::string low = ascii_lower(url);
  for (const char* bad : {"placeholder", "/profile_images/", "/profile_banners/", "/emoji/", "/ext_tw_video_thumb/",
                          "default_profile"}) {
    if (low.find(bad) != std::string::npos) return false;
  }
  // The trailing slashes tie each marker to a host followed by a path. The maker's domain starts
  // with a dot, so it matches subdomains only.
  std::vector<std::string> markers = {std::string(kXImageHost) + "/media/", std::string(kXVideoHost) + "/",
                                      std::string(kXUploadHost) + "/", std::string(kXStaticHost) + "/",
                                      "." + std::string(kMakerWebDomain) + "/", std::string(kFileHost) + "/"};
  for (const char* cdn : kMakerCdnHosts) markers.emplace_back(cdn);
  for (const auto& m : markers) {
    if (low.find(m) != std::string::npos) return true;
  }
  return false;
}

// Judges the parsed host, not the raw text, so an allowed name in the path or the user part does
// not count. The downloader uses this for the first link and again for each redirect.
bool is_allowed_media_host(std::string_view url) {
  const auto parts = wi_url_parts(trim_unicode(url));
  if (!parts || (parts->scheme != "https" && parts->scheme != "http") || parts->host.empty()) return false;
  const std::string& host = parts->host;
  std::vector<std::string_view> allowed = {kXImageHost, kXVideoHost, kXUploadHost, kXStaticHost, kFileHost};
  for (const char* h : kMakerCdnHosts) allowed.emplace_back(h);
  for (const char* h : kZodImageHosts) allowed.emplace_back(h);
  for (auto h : allowed) {
    if (wi_host_is_or_under(host, h)) return true;
  }
  if (wi_host_is_or_under(host, kZodDomain)) return true;
  // Any host below this domain passes, but the bare domain does not, unlike the one tested just
  // above.
  return host.size() > std::string_view(kXMediaDomain).size() && wi_host_is_or_under(host, kXMediaDomain) &&
         host != kXMediaDomain;
}

std::string short_hash(std::string_view text) {
  const std::string hex = sha256_hex(text).substr(0, 8);
  const size_t nz = hex.find_first_not_of('0');
  // "00a1b2c3" becomes "a1b2c3". Eight zeros give "0", so the result is never empty and can always
  // form part of a file name or id.
  return nz == std::string::npos ? "0" : hex.substr(nz);
}

// The source must be a single folder name: joining an absolute path would drop everything before
// it. Since a failed creation is not reported, it shows up only when a file is written there.
fs::path wallpaper_day_dir(std::string_view source) {
  const fs::path dir = wallpapers_dir() / std::string(source) / local_time_text("%Y-%m-%d");
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

std::optional<std::string> media_type_of_bytes(std::string_view b) {
  // Reads past the end give 0, which none of the signatures expects, so short or empty input
  // simply does not match.
  auto at = [&](size_t i) { return i < b.size() ? static_cast<unsigned char>(b[i]) : 0u; };
  if (at(0) == 0x89 && b.substr(1, 3) == "PNG") return "image/png";
  if (at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF) return "image/jpeg";
  // RIFF is a container shared with WAV and AVI, so the format name at offset 8 has to match as
  // well.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  if (b.substr(0, 4) == "GIF8") return "image/gif";
  // The first four bytes are the box size, which varies, so the mark is looked for at offset 4.
  if (b.size() >= 8 && b.substr(4, 4) == "ftyp") return "video/mp4";
  if (at(0) == 0x1A && at(1) == 0x45 && at(2) == 0xDF && at(3) == 0xA3) return "video/webm";
  return std::nullopt;
}

// Opened without blocking and judged on what was opened: a FIFO or a device at the name is no media,
// never waited on. Any length: only the first bytes are held.
std::optional<std::string> media_type_of_file(const fs::path& file) {
  // 16 bytes are enough, since the longest signature, WebP, ends at byte 12.
  const WholeFile head = read_file_head(file, 16, {.cap = std::numeric_limits<size_t>::max(), .quiet = true});
  if (!head.read()) return std::nullopt;
  return media_type_of_bytes(head.text);
}

}  // namespace morvet
