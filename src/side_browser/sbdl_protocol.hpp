// The download protocol of side-browser pages: the "sbdl" URI scheme, the document-title markers, and
// the queueing of URL downloads for the HTTP worker.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.hpp"

namespace morvet {

inline constexpr uint64_t kMaxSbdlPostBytes = 1572864000;
inline constexpr size_t kMaxDownloadUrlBytes = 32000;
// The only origin the scheme's replies are shared with: its own.
inline constexpr const char* kSbdlAllowedOrigin = "sbdl://localhost";

// Runs handle_sbdl_request on its own "sbdl-proto" thread; the label is the requesting webview's.
void spawn_sbdl_protocol_thread(std::shared_ptr<platform::Shell> shell, platform::UriRequest request,
                                platform::UriResponder responder);
void handle_sbdl_request(const std::shared_ptr<platform::Shell>& shell, const platform::UriRequest& request,
                         const platform::UriResponder& responder);

// The first value of `key` in the URI's query, decoded ("+" a space, %XX a byte, raw when that fails).
std::optional<std::string> sbdl_query_param(std::string_view uri, std::string_view key);
platform::UriResponse sbdl_json_response(int status, std::string body);

// The document-title handler of side-browser webviews.
void handle_title_marker(const std::shared_ptr<platform::Shell>& shell, const std::string& held_label,
                         const std::string& label, const std::string& title);
// Checks the URL, takes its in-flight key, emits "requested" and starts the worker thread.
void queue_http_download(const std::shared_ptr<platform::Shell>& shell, const std::string& label, const std::string& url,
                         const std::string& name);

}  // namespace morvet
