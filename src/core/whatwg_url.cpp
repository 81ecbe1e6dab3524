// The WHATWG URL parse and serialisation for addresses with an authority, with IDNA by libidn2.
#include "core/whatwg_url.hpp"

#include <fmt/format.h>
#include <idn2.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "core/form_decode.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

// Besides the controls this takes DEL and every byte past ASCII, so UTF-8 text is escaped byte by
// byte: C3 A9 becomes "%C3%A9". The other sets build on it, and '%' is in none of them, so an
// escape already in the input passes through and is not encoded twice.
bool url_c0_control(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
  return url_c0_control(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return url_c0_control(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
// Chromium also escapes '|' in a path; the side browser compares with the address Chromium reports.
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}' || c == '|';
}
// The characters that split an authority are escaped here, so that a name or password holding '@',
// ':' or '/' still reads back as one piece from the serialised URL. The range from '[' to '^' also
// covers the backslash and ']'.
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

template <class InSet>
std::string url_percent_encode(std::string_view s, InSet in_set) {
  std::string out;
  // The bytes are taken unsigned because the sets compare against 0x7E and the format must give
  // two digits; a negative char would break both.
  for (unsigned char c : s) {
    if (in_set(c)) out += fmt::format("%{:02X}", c);
    else out.push_back(static_cast<char>(c));
  }
  return out;
}

// "%XX" as its byte; unlike a query piece, "+" stays.
std::string url_percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is copied as it stands: "%4" and "%zz" stay whole. In
    // a special host that leftover '%' is then refused by forbidden_domain_char.
    if (s[i] == '%' && i + 2 < s.size() && hex_digit_value(s[i + 1]) >= 0 && hex_digit_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool forbidden_host_char(unsigned char c) {
  // The length is given because the literal begins with a NUL, at which a view built from the bare
  // pointer would end.
  static constexpr std::string_view kForbidden("\0\t\n\r #/:<>?@[\\]^|", 17);
  return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}
bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// One IPv4 part: decimal, 0x hexadecimal or 0-led octal.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  // An empty part is no number, which is how parse_ipv4 refuses "1..2". A bare "0x" is different:
  // it has a prefix and no digits, and counts as zero.
  if (s.empty()) return std::nullopt;
  int base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char c : s) {
    const int d = hex_digit_value(c);
    if (d < 0 || d >= base) return std::nullopt;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // The test runs after each digit, so v is at most 2^40 before the next multiplication by 16 or
    // less and cannot wrap 64 bits.
    if (v > 0xFFFFFFFFull * 256) return std::nullopt;  // beyond any address; stops the growth
  }
  return v;
}

// There is always at least one part, an empty one for empty input, so callers may use back()
// unchecked. "a." gives "a" and "". The parts are views into s and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Digits alone decide here, not whether they form a valid number: "example.09" counts as numeric
  // although 09 is no octal, so parse_host sends it to parse_ipv4, which refuses it, instead of
  // keeping it as a domain.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') && ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  // The last number fills all the bytes that the earlier ones leave: with n numbers it must be
  // below 2^(8*(5-n)). One number may reach 2^32-1, while the fourth of four stops at 255.
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return fail("invalid IPv4 address");
  uint64_t v = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (v >> 24) & 255, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

Result<std::string> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> a{};
  size_t piece = 0, i = 0;
  std::optional<size_t> compress;
  auto bad = [] { return fail("invalid IPv6 address"); };
  if (i < in.size() && in[i] == ':') {
    if (in.size() < 2 || in[1] != ':') return bad();
    i += 2;
    // The "::" uses up one piece itself, so it stands for at least one zero, and compress marks
    // the index just after it. Eight written pieces plus a "::" are therefore too many.
    compress = ++piece;
  }
  while (i < in.size()) {
    if (piece == 8) return bad();
    // The single colon after a piece is consumed with that piece, so a colon met here is the
    // second of a "::". Only one is allowed, since with two the lengths of the gaps would be
    // ambiguous.
    if (in[i] == ':') {
      if (compress) return bad();
      ++i;
      compress = ++piece;
      continue;
    }
    uint32_t value = 0;
    size_t len = 0;
    while (len < 4 && i < in.size() && hex_digit_value(in[i]) >= 0) {
      value = value * 16 + static_cast<uint32_t>(hex_digit_value(in[i]));
      ++i;
      ++len;
    }
    if (i < in.size() && in[i] == '.') {
      // The digits just read were the first decimal part, not a hex piece, so the position goes
      // back over them. The tail needs two pieces, hence none may start after index 6.
      if (len == 0 || piece > 6) return bad();
      i -= len;
      auto v4 = parse_ipv4(in.substr(i));
      // The dotted tail must be four plain decimal parts.
      if (!v4 || split_dots(in.substr(i)).size() != 4 ||
          in.substr(i).find_first_not_of("0123456789.") != std::string_view::npos)
        return bad();
      unsigned b[4];
      std::sscanf(v4->c_str(), "%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]);
      a[piece++] = static_cast<uint16_t>(b[0] << 8 | b[1]);
      a[piece++] = static_cast<uint16_t>(b[2] << 8 | b[3]);
      i = in.size();
      break;
    }
    if (i < in.size()) {
      // A fifth hex digit ends up here too, because the loop above stops at four. A single colon
      // at the very end is refused just below, while "1::" passes because its second colon is
      // still to be read.
      if (in[i] != ':') return bad();
      ++i;
      if (i == in.size()) return bad();
    }
    if (len == 0) return bad();
    a[piece++] = static_cast<uint16_t>(value);
  }
  // The pieces written after "::" are moved to the end, last one first, and the zeros they trade
  // places with fill the gap. For "::1", piece is 2 and compress is 1, so one swap exchanges a[1]
  // and a[7], giving seven zeros and a 1.
  if (compress) {
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }
  // The longest run of two or more zero pieces (the first of equal ones) is written as "::".
  size_t best = 8, best_len = 1;
  // Starting best_len at 1 with a strict comparison leaves a lone zero piece written as "0" and
  // keeps the first of equal runs. If none qualifies, best stays 8, which no index below matches.
  for (size_t s = 0; s < 8;) {
    size_t e = s;
    while (e < 8 && a[e] == 0) ++e;
    if (e - s > best_len) {
      best = s;
      best_len = e - s;
    }
    s = e == s ? s + 1 : e;
  }
  std::string out = "[";
  for (size_t k = 0; k < 8; ++k) {
    if (k == best) {
      // Past the start, the piece before has already written one colon, so one more completes the
      // "::". For 2001:db8::1 the run starts at 2 with length 5, k moves to 6, and the loop goes
      // on with piece 7.
      out += k == 0 ? "::" : ":";
      k += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", a[k]);
    if (k != 7) out += ":";
  }
  return out + "]";
}

Result<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  // A domain wholly in ASCII never reaches libidn2; it is only lowered.
  if (ascii) return ascii_lower(domain);
  char* out = nullptr;
  // Nontransitional processing keeps characters such as the sharp s: "faß.de" becomes
  // "xn--fa-hia.de", not "fass.de".
  if (idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) != IDN2_OK) {
    if (out) idn2_free(out);
    return fail("invalid host");
  }
  // The library owns the buffer behind out, so the text is copied before it is freed.
  std::string ascii_form = ascii_lower(out);
  idn2_free(out);
  return ascii_form;
}

Result<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return fail("invalid IPv6 address");
    // Front and back differ here, so the input has at least two characters and the length cannot
    // go below zero.
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (unsigned char c : input)
      if (forbidden_host_char(c)) return fail("invalid host");
    return url_percent_encode(input, url_c0_control);
  }
  const std::string decoded = url_percent_decode(input);
  if (!is_valid_utf8(decoded)) return fail("invalid host");
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return ascii;
  if (ascii->empty()) return fail("empty host");
  // This check must follow decoding and IDNA mapping, since either can produce a separator:
  // "a%2Fb" decodes to "a/b" and is refused here. The IPv4 test also works on the mapped text, so
  // "%3127.1" becomes 127.0.0.1.
  for (unsigned char c : *ascii)
    if (forbidden_domain_char(c)) return fail("invalid host");
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_url_separator(char c, bool special) { return c == '/' || (special && c == '\\'); }

bool single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
bool double_dot(std::string_view s) {
  const std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

std::string parse_path(std::string_view p, bool special) {
  if (p.empty()) return special ? "/" : "";
  std::vector<std::string> segments;
  // The leading separator opens the first segment; counting it as an end would put an empty
  // segment in front.
  size_t start = is_url_separator(p[0], special) ? 1 : 0;
  for (size_t i = start; i <= p.size(); ++i) {
    if (i < p.size() && !is_url_separator(p[i], special)) continue;
    const std::string_view seg = p.substr(start, i - start);
    const bool last = i == p.size();
    // A ".." with nothing left to remove stays at the root. A dot segment at the end leaves an
    // empty segment so that the closing slash survives: "/a/b/.." gives "/a/". Escaped dots count
    // as dots, and empty segments as in "/a//b" are kept.
    if (double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(url_percent_encode(seg, in_path_set));
    }
    start = i + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

}  // namespace

bool is_special_url_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::string WhatwgUrl::href() const {
  std::string out = scheme + ":";
  out += "//";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<WhatwgUrl> parse_whatwg_url(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  // This string backs each view taken below (rest, authority, path, host and port), so it must
  // stay unchanged until the parse ends.
  std::string s;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);

  WhatwgUrl u;
  size_t colon = 0;
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return fail("invalid scheme");
  while (colon < s.size() &&
         (std::isalnum(static_cast<unsigned char>(s[colon])) || s[colon] == '+' || s[colon] == '-' || s[colon] == '.'))
    ++colon;
  if (colon == s.size() || s[colon] != ':') return fail("invalid scheme");
  u.scheme = ascii_lower(std::string_view(s).substr(0, colon));
  const bool special = is_special_url_scheme(u.scheme);
  std::string_view rest = std::string_view(s).substr(colon + 1);

  // The fragment and the query come off first: nothing in them ends the authority or the path.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = url_percent_encode(rest.substr(hash + 1), in_fragment_set);
    rest = rest.substr(0, hash);
  }
  // The fragment is already cut off, so a '?' inside it starts no query: "a#b?c" has the fragment
  // "b?c" and no query.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = special ? url_percent_encode(rest.substr(q + 1), in_special_query_set)
                      : url_percent_encode(rest.substr(q + 1), in_query_set);
    rest = rest.substr(0, q);
  }

  size_t slashes = 0;
  while (slashes < rest.size() && is_url_separator(rest[slashes], special)) ++slashes;
  if (u.scheme == "file") {
    if (slashes < 2) return fail("no authority");
    rest.remove_prefix(2);
  } else if (special) {
    rest.remove_prefix(slashes);
  } else {
    if (slashes < 2) return fail("no authority");
    rest.remove_prefix(2);
  }
  size_t end = 0;
  while (end < rest.size() && !is_url_separator(rest[end], special)) ++end;
  std::string_view authority = rest.substr(0, end);
  const std::string_view path = rest.substr(end);

  if (u.scheme != "file") {
    // The last '@' ends the credentials and the first ':' within them splits name from password.
    // "a@b:c:d@h" gives the name "a%40b", the password "c%3Ad" and the host h.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      const size_t c = userinfo.find(':');
      u.username = url_percent_encode(userinfo.substr(0, c), in_userinfo_set);
      if (c != std::string_view::npos) u.password = url_percent_encode(userinfo.substr(c + 1), in_userinfo_set);
      authority = authority.substr(at + 1);
    }
  }
  std::string_view host_text = authority;
  std::optional<std::string_view> port_text;
  // The search for the port starts at the closing bracket, because an IPv6 host has colons of its
  // own: "[::1]:8080" splits into "[::1]" and "8080".
  const size_t bracket = authority.find(']');
  const size_t port_colon =
      authority.find(':', authority.starts_with("[") && bracket != std::string_view::npos ? bracket : 0);
  if (port_colon != std::string_view::npos) {
    host_text = authority.substr(0, port_colon);
    port_text = authority.substr(port_colon + 1);
  }
  if (host_text.empty()) {
    if (special && u.scheme != "file") return fail("empty host");
    // File and non-special URLs may have an empty host, but then credentials or a port would
    // belong to nothing. A bare ':' with no digits is let through as no port.
    if (!u.username.empty() || !u.password.empty() || (port_text && !port_text->empty())) return fail("invalid host");
  } else {
    auto host = parse_host(host_text, special);
    if (!host) return fail(host.error());
    u.host = std::move(*host);  // Chromium keeps a file URL's "localhost"
  }
  if (port_text && !port_text->empty()) {
    if (u.scheme == "file" || port_text->find_first_not_of("0123456789") != std::string_view::npos)
      return fail("invalid port");
    uint64_t v = 0;
    for (char c : *port_text) {
      v = v * 10 + static_cast<uint64_t>(c - '0');
      // Checking at each digit keeps v below 655360, so a long run of digits cannot overflow,
      // while leading zeros do no harm: "00080" is 80.
      if (v > 65535) return fail("invalid port");
    }
    // A scheme without a default compares as an empty optional, which differs from every number,
    // so its port is always kept. For https, 443 is dropped and 80 stays.
    if (default_port(u.scheme) != static_cast<uint16_t>(v)) u.port = static_cast<uint16_t>(v);
  }
  u.path = parse_path(path, special);
  return u;
}

std::string opaque_url_href(std::string_view scheme, std::string_view rest) {
  std::string out = std::string(scheme) + ":";
  const size_t hash = rest.find('#');
  const std::string_view before_hash = rest.substr(0, hash);
  const size_t q = before_hash.find('?');
  // The path escapes only controls and bytes past ASCII, so a space stays in the path but becomes
  // "%20" in the query. The scheme is copied as given, so the caller must have lowered it. Without
  // a '#' or '?', npos makes substr take all that remains.
  out += url_percent_encode(before_hash.substr(0, q), url_c0_control);
  if (q != std::string_view::npos) out += "?" + url_percent_encode(before_hash.substr(q + 1), in_query_set);
  if (hash != std::string_view::npos) out += "#" + url_percent_encode(rest.substr(hash + 1), in_fragment_set);
  return out;
}

}  // namespace morvet
