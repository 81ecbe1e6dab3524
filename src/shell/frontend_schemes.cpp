// The page and asset schemes' answers.
#include "shell/frontend_schemes.hpp"

#include <fmt/format.h>

#include "core/file_io.hpp"
#include "core/form_decode.hpp"
#include "core/logging.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

// Answers page requests from the embedded table and asset requests from local files. Both first
// cut the path out of the URI, but only the asset path is percent-decoded; a page key is looked up
// as written. An asset path must pass the scope check before any file is read. Both answers take
// their content type from the extension.
constexpr const char* kAssetTarget = "morvet_gui_lib::shell::asset_protocol";

// The URI's path: after "scheme://host", before any query or fragment.
std::string_view uri_path(std::string_view uri) {
  const size_t scheme = uri.find("://");
  std::string_view rest = scheme == std::string_view::npos ? uri : uri.substr(scheme + 3);
  const size_t slash = rest.find('/');
  rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  return rest.substr(0, rest.find_first_of("?#"));
}

// Decodes in a single pass: "%20" becomes byte 2*16+0 = 32, while "%2541" becomes "%41" and is not
// decoded again. A malformed escape such as "%zz" is copied unchanged.
std::string percent_decoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string: in "a%4" the test is 1 + 2 < 3, which fails, so the
    // "%" is kept.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_digit_value(s[i + 1]);
      const int lo = hex_digit_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Case is ignored, so "A.PNG" is image/png. A path without a dot, or with its last dot in a
// directory name, matches no entry and falls through to the generic binary type.
std::string content_type_of(std::string_view path) {
  const size_t dot = path.rfind('.');
  const std::string ext = ascii_lower(dot == std::string_view::npos ? "" : path.substr(dot + 1));
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html; charset=utf-8"}, {"js", "text/javascript"},     {"mjs", "text/javascript"},
      {"css", "text/css"},                  {"json", "application/json"}, {"png", "image/png"},
      {"jpg", "image/jpeg"},                {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
      {"svg", "image/svg+xml"},             {"webp", "image/webp"},       {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},              {"woff", "font/woff"},        {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},         {"mp4", "video/mp4"},         {"pdf", "application/pdf"}};
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

platform::UriResponse status_only(int status) {
  platform::UriResponse r;
  r.status = status;
  return r;
}

}  // namespace

platform::UriResponse frontend_page_response(const EmbeddedAssetTable& table, std::string_view csp,
                                             std::string_view uri) {
  std::string key(uri_path(uri));
  if (key.empty() || key == "/") key = "/index.html";
  auto content = table.lookup(key);
  if (!content) return status_only(404);
  platform::UriResponse r;
  r.headers["Content-Type"] = content_type_of(key);
  // Digests are looked up under the same key as the content, so the policy matches the scripts of
  // the page being sent.
  if (ends_with(key, ".html")) {
    std::vector<std::string> digests;
    for (auto d : table.script_digests(key)) digests.emplace_back(d);
    r.headers["Content-Security-Policy"] = csp_with_script_digests(csp, digests);
  }
  r.body = std::move(*content);
  return r;
}

platform::UriResponse asset_file_response(const AssetScope& scope, std::string_view uri) {
  const std::string path = percent_decoded(uri_path(uri));
  // The check sees the decoded path, so escapes cannot hide separators or dots from it.
  const AssetCheck checked = check_asset_path(scope, path);
  switch (checked.verdict) {
    case AssetVerdict::Refused:
      log::error(kAssetTarget, "asset protocol not configured to allow the path: {}", path);
      return status_only(403);
    case AssetVerdict::NotFound:
      return status_only(404);
    case AssetVerdict::Served:
      break;
  }
  // The checked path, links already resolved, is the one read.
  auto bytes = read_whole_file(checked.canonical, kContentFileCap);
  // A file that passed the check can still fail to be read, for instance when removed in between.
  if (!bytes) return status_only(404);
  platform::UriResponse r;
  // The type follows the requested name, not the resolved one: a link "a.png" to a file "data" is
  // sent as image/png.
  r.headers["Content-Type"] = content_type_of(path);
  r.body = std::move(*bytes);
  return r;
}

}  // namespace morvet
