// The headless shell's child webviews: records, page loads, script evaluation, cookies and page reports.
#include <fmt/format.h>

#include <utility>

#include <boost/url/parse.hpp>

#include "core/text_util.hpp"
#include "platform/shell.hpp"

namespace morvet::platform {

// Keeps child webviews as records in `webviews_` and passes their page work to a `PageHost` when
// one is set. Operations that reach a host or handler change the record under `mu_`, copy the
// target out, release the lock and then call it; the lock is not recursive, so a call back into
// the shell would otherwise deadlock. Without a host, creating, navigating and reloading report a
// load at once through `page_load`; `page_loaded` and `page_title_changed` take reports from
// outside. Pointers from `find_webview_locked` hold only under the lock and until the list
// changes.
Shell::WebviewEntry* Shell::find_webview_locked(std::string_view label) {
  for (auto& w : webviews_)
    if (w.record.label == label) return &w;
  return nullptr;
}

const Shell::WebviewEntry* Shell::find_webview_locked(std::string_view label) const {
  for (const auto& w : webviews_)
    if (w.record.label == label) return &w;
  return nullptr;
}

// Reports a load of the webview's current page, outside the shell's lock (the handler calls back in).
void Shell::page_load(std::string_view label) {
  std::function<void(const std::string&, const std::string&, PageLoadPhase)> handler;
  std::string url, name(label);
  {
    std::lock_guard<std::mutex> g(mu_);
    auto* w = find_webview_locked(label);
    if (!w) return;
    handler = w->on_page_load;
    url = w->record.url;
  }
  if (!handler) return;
  // Both phases are reported back to back with the URL read above, even if the handler navigates
  // elsewhere during the first.
  handler(name, url, PageLoadPhase::Started);
  handler(name, url, PageLoadPhase::Finished);
}

// The parent window must exist, and the label is refused when a webview or a window already has
// it. The entry is stored before the host opens the page, so a load report arriving during `open`
// finds its handler.
Status Shell::create_webview(WebviewConfig c) {
  std::shared_ptr<PageHost> pages;
  std::vector<std::string> scripts;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (c.label.empty()) return fail("webview label is empty");
    if (find_locked(c.window) == nullptr) return fail(fmt::format("window `{}` not found", c.window));
    if (find_webview_locked(c.label) != nullptr || find_locked(c.label) != nullptr)
      return fail(fmt::format("a webview with label `{}` already exists", c.label));
    WebviewEntry e;
    e.record.label = c.label;
    e.record.window = c.window;
    e.record.url = c.url;
    e.record.x = c.x;
    e.record.y = c.y;
    e.record.width = c.width;
    e.record.height = c.height;
    // The scripts are moved out of `c` here, which is why the copy for the host is taken from the
    // stored record.
    e.record.init_scripts = std::move(c.init_scripts);
    e.on_page_load = std::move(c.on_page_load);
    e.on_title_change = std::move(c.on_title_change);
    e.on_download = std::move(c.on_download);
    webviews_.push_back(std::move(e));
    ops_.push_back(fmt::format("webview.create {} in {}", c.label, c.window));
    // Sharing ownership keeps the host alive through `open` even if `set_page_host` swaps it
    // meanwhile.
    pages = pages_;
    scripts = webviews_.back().record.init_scripts;
  }
  if (!pages) {
    page_load(c.label);
    return {};
  }
  if (auto st = pages->open(c.label, c.url, scripts); !st) {
    std::lock_guard<std::mutex> g(mu_);
    // A failed open takes the entry back out, so the label can be used again; the create line
    // stays in `ops_`.
    std::erase_if(webviews_, [&](const WebviewEntry& w) { return w.record.label == c.label; });
    return st;
  }
  return {};
}

bool Shell::has_webview(std::string_view label) const {
  std::lock_guard<std::mutex> g(mu_);
  return find_webview_locked(label) != nullptr;
}

std::optional<WebviewRecord> Shell::webview(std::string_view label) const {
  std::lock_guard<std::mutex> g(mu_);
  auto* w = find_webview_locked(label);
  if (!w) return std::nullopt;
  return w->record;
}

std::vector<std::string> Shell::webview_labels() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> out;
  for (const auto& w : webviews_) out.push_back(w.record.label);
  return out;
}

// Position and size changes touch the record and the log; no host is told.
Status Shell::set_webview_position(std::string_view label, double x, double y) {
  std::lock_guard<std::mutex> g(mu_);
  auto* w = find_webview_locked(label);
  if (!w) return fail(fmt::format("webview `{}` not found", label));
  w->record.x = x;
  w->record.y = y;
  ops_.push_back(fmt::format("webview.position {} {} {}", label, x, y));
  return {};
}

Status Shell::set_webview_size(std::string_view label, double width, double height) {
  std::lock_guard<std::mutex> g(mu_);
  auto* w = find_webview_locked(label);
  if (!w) return fail(fmt::format("webview `{}` not found", label));
  w->record.width = width;
  w->record.height = height;
  ops_.push_back(fmt::format("webview.size {} {} {}", label, width, height));
  return {};
}

Result<std::string> Shell::webview_url(std::string_view label) const {
  std::lock_guard<std::mutex> g(mu_);
  auto* w = find_webview_locked(label);
  if (!w) return fail(fmt::format("webview `{}` not found", label));
  if (w->url_unreadable) return fail("the page's address cannot be read");
  return w->record.url;
}

Status Shell::navigate_webview(std::string_view label, std::string url) {
  std::shared_ptr<PageHost> pages;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto* w = find_webview_locked(label);
    if (!w) return fail(fmt::format("webview `{}` not found", label));
    ops_.push_back(fmt::format("webview.navigate {} {}", label, url));
    // The requested address is recorded at once; a later report through `page_loaded` replaces it,
    // for instance after a redirect.
    w->record.url = url;
    pages = pages_;
  }
  if (pages) return pages->navigate(std::string(label), url);
  page_load(label);
  return {};
}

Status Shell::reload_webview(std::string_view label) {
  std::shared_ptr<PageHost> pages;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!find_webview_locked(label)) return fail(fmt::format("webview `{}` not found", label));
    ops_.push_back(fmt::format("webview.reload {}", label));
    pages = pages_;
  }
  if (pages) return pages->reload(std::string(label));
  page_load(label);
  return {};
}

Status Shell::close_webview(std::string_view label) {
  std::shared_ptr<PageHost> pages;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto before = webviews_.size();
    std::erase_if(webviews_, [&](const WebviewEntry& w) { return w.record.label == label; });
    if (before == webviews_.size()) return fail(fmt::format("webview `{}` not found", label));
    ops_.push_back(fmt::format("webview.close {}", label));
    pages = pages_;
  }
  // The entry is gone by now, so reports for this label that arrive while the host closes it are
  // dropped.
  if (pages) pages->close(std::string(label));
  return {};
}

// A `PageHost` takes precedence over the `PageScriptHost`. The script is stored in `evaluated`
// before anything runs, and with neither host the call still succeeds, having only recorded it.
Status Shell::eval_webview(std::string_view label, std::string script, ScriptResponder callback) {
  PageScriptHost host;
  std::shared_ptr<PageHost> pages;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto* w = find_webview_locked(label);
    if (!w) return fail(fmt::format("webview `{}` not found", label));
    w->record.evaluated.push_back(script);
    ops_.push_back(fmt::format("webview.eval {}", label));
    host = page_host_;
    pages = pages_;
  }
  // An empty callback becomes one that does nothing, so the host gets something it can call either
  // way.
  if (pages)
    return pages->eval(std::string(label), script,
                       callback ? std::move(callback) : ScriptResponder([](std::string) {}));
  // Without a page host nothing runs the script: the callback is dropped unanswered.
  if (host) host(std::string(label), script, callback ? std::move(callback) : ScriptResponder([](std::string) {}));
  return {};
}

void Shell::set_page_script_host(PageScriptHost host) {
  std::lock_guard<std::mutex> g(mu_);
  page_host_ = std::move(host);
}

void Shell::set_webview_url_unreadable(std::string_view label, bool unreadable) {
  std::lock_guard<std::mutex> g(mu_);
  if (auto* w = find_webview_locked(label)) w->url_unreadable = unreadable;
}

void Shell::set_webview_cookies(std::string_view label, std::vector<WebviewCookie> cookies) {
  std::lock_guard<std::mutex> g(mu_);
  if (auto* w = find_webview_locked(label)) w->cookies = std::move(cookies);
}

Result<std::vector<WebviewCookie>> Shell::webview_cookies(std::string_view label) const {
  std::lock_guard<std::mutex> g(mu_);
  auto* w = find_webview_locked(label);
  if (!w) return fail(fmt::format("webview `{}` not found", label));
  return w->cookies;
}

// Picks the stored cookies that fit `url` by secure flag, domain and path. `webview_cookies` takes
// the lock itself and returns a copy, so the filter runs unlocked, and an unknown label fails
// before the URL is parsed.
Result<std::vector<WebviewCookie>> Shell::webview_cookies_for_url(std::string_view label, std::string_view url) const {
  auto all = webview_cookies(label);
  if (!all) return all;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail("bad url: " + parsed.error().message());
  const std::string scheme = ascii_lower(parsed->scheme());
  const std::string host = ascii_lower(parsed->host());
  std::string path = parsed->path();
  if (path.empty()) path = "/";
  std::vector<WebviewCookie> out;
  for (auto& c : *all) {
    if (c.secure && scheme != "https") continue;
    std::string domain = ascii_lower(c.domain);
    const bool domain_cookie = starts_with(domain, ".");
    if (domain_cookie) domain.erase(0, 1);
    // A leading dot admits subdomains: `.example.com` matches `example.com` and `a.example.com`,
    // while `example.com` matches just itself. The dot put back before the suffix test keeps
    // `badexample.com` out.
    const bool host_ok = host == domain || (domain_cookie && ends_with(host, "." + domain));
    if (!host_ok) continue;
    const std::string& cp = c.path.empty() ? std::string("/") : c.path;
    // The prefix must end at a segment border: `/docs` covers `/docs` and `/docs/a` but not
    // `/docsearch`, where index 5 is `s`. Equality is tested first, so the index is reached only
    // when `path` is longer than `cp`.
    if (!(path == cp || (starts_with(path, cp) && (ends_with(cp, "/") || path[cp.size()] == '/')))) continue;
    out.push_back(c);
  }
  return out;
}

void Shell::set_page_host(std::shared_ptr<PageHost> host) {
  std::shared_ptr<PageHost> old;
  {
    std::lock_guard<std::mutex> g(mu_);
    old = std::exchange(pages_, std::move(host));
  }
  // The old host is stopped after the swap and outside the lock, so new calls already get the new
  // one and reports made while it stops cannot deadlock on `mu_`. A null `host` just detaches the
  // old one.
  if (old) old->stop();
}

std::shared_ptr<PageHost> Shell::page_host() const {
  std::lock_guard<std::mutex> g(mu_);
  return pages_;
}

void Shell::page_loaded(std::string_view label, const std::string& url, PageLoadPhase phase) {
  std::function<void(const std::string&, const std::string&, PageLoadPhase)> handler;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto* w = find_webview_locked(label);
    if (!w) return;
    // Stored before the handler runs, so a handler that looks up the record sees the reported
    // address.
    w->record.url = url;
    handler = w->on_page_load;
  }
  if (handler) handler(std::string(label), url, phase);
}

void Shell::page_title_changed(std::string_view label, const std::string& title) {
  std::function<void(const std::string&, const std::string&)> handler;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto* w = find_webview_locked(label);
    if (!w) return;
    handler = w->on_title_change;
  }
  // The title goes to the handler alone; the record does not keep it.
  if (handler) handler(std::string(label), title);
}

bool Shell::webview_download(std::string_view label, NativeDownload& download) {
  std::function<bool(const std::string&, NativeDownload&)> handler;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto* w = find_webview_locked(label);
    if (!w) return false;
    handler = w->on_download;
  }
  // No handler yields true, an unknown label false; otherwise the handler decides and may change
  // `download` through the reference.
  return handler ? handler(std::string(label), download) : true;
}
}  // namespace morvet::platform
