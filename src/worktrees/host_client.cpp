// The worktree host client: the hosted copy of a repository on the maker's web site.
#include "worktrees/host_client.hpp"

#include <fmt/format.h>

#include <limits>

#include "account/membership.hpp"
#include "agent_env/proxy.hpp"
#include "app_config/service_hosts.hpp"
#include "core/json_strict.hpp"
#include "core/text_util.hpp"
#include "net/http_fetcher.hpp"

namespace morvet {

// The loopback service a test program points the client at (worktrees/host_origin_seam.cpp, built into
// the tests alone): weak, so the app, which links no seam, always speaks to the maker's site.
[[gnu::weak]] std::optional<std::string> worktree_host_origin_of_tests();

namespace {

constexpr const char* kHostUserAgent = "MorvetGUI/0.1 (desktop; worktree-host)";

std::optional<std::string> host_origin_override() {
  return worktree_host_origin_of_tests != nullptr ? worktree_host_origin_of_tests() : std::nullopt;
}

bool host_origin_overridden() { return host_origin_override().has_value(); }

std::string host_endpoint(std::string_view resource) { return worktree_host_origin() + "/api/worktree/" + std::string(resource); }

Result<std::unique_ptr<HttpFetcher>> build_worktree_host_client() {
  HttpClientOptions o;
  o.user_agent = kHostUserAgent;
  o.connect_timeout = std::chrono::milliseconds(20000);
  o.total_timeout = std::chrono::milliseconds(20000);
  // No redirect is followed: the bearer token stays with the one origin it was meant for.
  o.follow_redirects = false;
  o.protocols = host_origin_overridden() ? "http,https" : "https";
  o.plain_http_loopback_only = true;
  return curl_client_factory()(o);
}

// Visible ASCII, blanks, tabs and non-ASCII bytes only: a value with a line break would smuggle a header.
Status check_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return fail("invalid HTTP header value");
  }
  return {};
}

Result<std::string> host_token() {
  auto session = load_membership_session();
  if (!session) return fail(kWorktreeHostSignIn);
  std::string token(trim_unicode(session->sessionToken));
  if (token.empty()) return fail(kWorktreeHostSignIn);
  return token;
}

Json body_or_null(std::string_view body) {
  Json j = parse_json_or_discarded(body);
  return j.is_discarded() ? Json(nullptr) : j;
}

std::optional<std::string> member_string(const Json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
std::optional<bool> member_bool(const Json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}
std::optional<int64_t> member_i64(const Json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

template <class T>
void put_opt(Json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

std::string fetch_error_text(const FetchFailure& f) { return f.text; }

bool status_ok(long s) { return s >= 200 && s <= 299; }

std::optional<std::string> visible_header(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  for (unsigned char c : *v) {
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return std::nullopt;
  }
  return v;
}

}  // namespace

std::string worktree_host_origin() { return host_origin_override().value_or(kMakerWebOrigin); }

Result<std::string> normalize_host_path(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  std::string out;
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t slash = p.find('/', pos);
    if (slash == std::string::npos) slash = p.size();
    const std::string_view seg = std::string_view(p).substr(pos, slash - pos);
    pos = slash + 1;
    if (seg.empty()) continue;
    if (seg == "." || seg == ".." || seg.starts_with(".git")) return fail("invalid_path");
    if (!out.empty()) out += '/';
    out += seg;
  }
  return out;
}

std::string encode_query_value(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::optional<std::string> non_empty_opt_string(const std::optional<std::string>& v) {
  if (!v || trim_unicode(*v).empty()) return std::nullopt;
  return v;
}

std::string host_reply_error_text(long status, std::string_view body) {
  const Json j = body_or_null(body);
  if (auto e = member_string(j, "error"); e && !e->empty()) return *e;
  return fmt::format("http {}", status);
}

Result<Json> worktree_host_blob_put(std::string_view raw_path, std::string_view content,
                                    const std::optional<std::string>& content_type) {
  auto token = host_token();
  if (!token) return fail(token.error());
  auto path = normalize_host_path(raw_path);
  if (!path || path->empty()) return fail("invalid_path");
  auto client = build_worktree_host_client();
  if (!client) return fail(client.error());
  const std::string type = non_empty_opt_string(content_type).value_or("text/plain; charset=utf-8");
  for (const std::string* v : {static_cast<const std::string*>(&*token), &type}) {
    if (auto s = check_header_value(*v); !s) return fail(s.error());
  }
  auto reply = (*client)->put(host_endpoint("blob") + "?path=" + encode_query_value(*path),
                              {{"Authorization", "Bearer " + *token}, {"Content-Type", type}}, content);
  if (!reply) return fail(fetch_error_text(reply.error()));
  if (reply->body_error) return fail(*reply->body_error);
  const long status = reply->head.status;
  if (status == 401) return fail(kWorktreeHostSignIn);
  const Json body = body_or_null(reply->body);
  Json r{{"ok", member_bool(body, "ok").value_or(status_ok(status))},
         {"path", member_string(body, "path").value_or(*path)}};
  put_opt(r, "ref", member_string(body, "ref"));
  put_opt(r, "size", member_i64(body, "size"));
  if (status_ok(status)) {
    put_opt(r, "error", member_string(body, "error"));
  } else {
    r["ok"] = false;
    r["error"] = member_string(body, "error").value_or(fmt::format("http {}", status));
  }
  return r;
}

Result<Json> worktree_host_blob_get(std::string_view repo, std::string_view ref, std::string_view raw_path) {
  auto path = normalize_host_path(raw_path);
  if (!path || path->empty()) return fail("invalid_path");
  auto client = build_worktree_host_client();
  if (!client) return fail(client.error());
  const std::string url = fmt::format("{}?repo={}&ref={}&path={}", host_endpoint("blob"), encode_query_value(repo),
                                      encode_query_value(ref), encode_query_value(*path));
  auto reply = (*client)->get(url, {});
  if (!reply) return fail(fetch_error_text(reply.error()));
  const auto content_type = visible_header(reply->head.header("Content-Type"));
  if (reply->body_error) return fail(*reply->body_error);
  const auto size = static_cast<int64_t>(reply->body.size());
  if (!status_ok(reply->head.status)) {
    Json r{{"ok", false}, {"path", *path}, {"binary", false}, {"size", size}};
    put_opt(r, "contentType", content_type);
    r["error"] = "file not found";
    return r;
  }
  if (content_type && ascii_lower(*content_type).starts_with("image/")) {
    return Json{{"ok", true}, {"path", *path}, {"binary", true}, {"size", size}, {"contentType", *content_type}};
  }
  auto body = parse_json(reply->body);
  if (!body) return fail(body.error());
  Json r{{"ok", member_bool(*body, "ok").value_or(true)}, {"path", member_string(*body, "path").value_or(*path)}};
  put_opt(r, "text", member_string(*body, "text"));
  r["binary"] = member_bool(*body, "binary").value_or(false);
  put_opt(r, "size", member_i64(*body, "size"));
  put_opt(r, "contentType", content_type);
  put_opt(r, "error", member_string(*body, "error"));
  return r;
}

Result<Json> worktree_host_tree(std::string_view repo, std::string_view ref, const std::optional<std::string>& raw_path) {
  auto path = normalize_host_path(raw_path.value_or(""));
  if (!path) return fail("invalid_path");
  auto client = build_worktree_host_client();
  if (!client) return fail(client.error());
  const std::string url = fmt::format("{}?repo={}&ref={}&path={}", host_endpoint("tree"), encode_query_value(repo),
                                      encode_query_value(ref), encode_query_value(*path));
  auto reply = (*client)->get(url, {});
  if (!reply) return fail(fetch_error_text(reply.error()));
  if (reply->body_error) return fail(*reply->body_error);
  if (!status_ok(reply->head.status)) {
    return Json{{"ok", false}, {"files", Json::array()},
                {"error", host_reply_error_text(reply->head.status, reply->body)}};
  }
  auto body = parse_json(reply->body);
  if (!body) return fail(body.error());
  Json files = Json::array();
  if (body->is_object() && body->contains("files") && (*body)["files"].is_array()) {
    for (const auto& el : (*body)["files"]) {
      auto name = member_string(el, "name");
      if (!name) continue;
      const std::string trimmed(trim_unicode(*name));
      if (trimmed.empty()) continue;
      files.push_back(Json{{"name", trimmed}, {"kind", member_string(el, "kind").value_or("file")}});
    }
  }
  Json r{{"ok", true}};
  put_opt(r, "ref", member_string(*body, "ref"));
  r["files"] = files;
  return r;
}

Result<Json> worktree_host_match(const std::optional<std::string>& repo) {
  auto token = host_token();
  if (!token) return fail(token.error());
  auto client = build_worktree_host_client();
  if (!client) return fail(client.error());
  if (auto s = check_header_value(*token); !s) return fail(s.error());
  std::string url = host_endpoint("match");
  if (auto r = non_empty_opt_string(repo)) url += "?repo=" + encode_query_value(trim_unicode(*r));
  auto reply = (*client)->post(url, {{"Authorization", "Bearer " + *token}, {"Accept", "application/json"}}, {});
  if (!reply) return fail(fetch_error_text(reply.error()));
  if (reply->body_error) return fail(*reply->body_error);
  const long status = reply->head.status;
  if (status == 401) return fail(kWorktreeHostSignIn);
  const Json body = body_or_null(reply->body);
  std::optional<std::string> error;
  if (auto e = member_string(body, "error")) {
    std::string t(trim_unicode(*e));
    if (!t.empty()) error = t;
  }
  if (status >= 400 && status <= 599) return fail(error ? *error : host_reply_error_text(status, reply->body));
  // A redirect is not followed (the token stays with its origin), so it is no answer either.
  if (!status_ok(status)) return fail(host_reply_error_text(status, reply->body));
  Json r{{"ok", member_bool(body, "ok").value_or(!error.has_value())},
         {"matched", member_bool(body, "matched").value_or(false)},
         {"repo", std::string(trim_unicode(member_string(body, "repo").value_or("")))},
         {"branch", std::string(trim_unicode(member_string(body, "branch").value_or("")))},
         {"created", member_bool(body, "created").value_or(false)},
         {"exists", member_bool(body, "exists").value_or(false)}};
  put_opt(r, "bytes", member_i64(body, "bytes"));
  put_opt(r, "quotaBytes", member_i64(body, "quotaBytes"));
  put_opt(r, "error", error);
  return r;
}

}  // namespace morvet
