// Addresses read as a browser reads them (the WHATWG URL rules) for the forms people type and paste:
// hierarchical URLs with an authority (http, https, ws, wss, ftp, file, and others written with "//").
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace morvet {

struct WhatwgUrl {
  std::string scheme;  // lower case, without ':'
  std::string username;
  std::string password;
  std::string host;              // serialised: ASCII domain, dotted IPv4, [IPv6], or a non-special scheme's opaque host
  std::optional<uint16_t> port;  // none for the scheme's default port
  std::string path;              // starts with '/' for special schemes
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The URL's serialisation (what a browser's `href` gives).
  std::string href() const;
};

// True for http, https, ws, wss, ftp and file.
bool is_special_url_scheme(std::string_view scheme);

// Parses `input` (white space and C0 controls at both ends are dropped, tabs and line breaks anywhere)
// as an absolute URL with an authority. The failure names the fault: "invalid scheme", "empty host",
// "invalid host", "invalid port", "invalid IPv4 address", "invalid IPv6 address", "no authority".
Result<WhatwgUrl> parse_whatwg_url(std::string_view input);

// The serialisation of an address with an opaque path ("about:blank", "data:text/plain,..."): `scheme`
// lower case, then what follows its ':' (tabs and line breaks already dropped) with the path, the query and
// the fragment percent-encoded as the parser encodes them (control bytes and every byte past ASCII).
std::string opaque_url_href(std::string_view scheme, std::string_view rest);

}  // namespace morvet
