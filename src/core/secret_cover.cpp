// The masked-byte cover and the one-pass matcher of held secrets, plain and in their escaped forms.
#include "core/secret_cover.hpp"

#include <algorithm>
#include <cstring>
#include <deque>

#include "core/base64.hpp"
#include "core/form_decode.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

bool base64_text_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

}  // namespace

std::string MaskCover::apply(std::string_view text, size_t limit, std::string_view marker) const {
  limit = std::min(limit, text.size());
  while (limit > 0 && limit < text.size() && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
  if (bits_.empty()) return std::string(text.substr(0, limit));
  std::string out;
  out.reserve(limit);
  const uint8_t* bits = bits_.data();
  size_t i = 0;
  while (i < limit) {
    const void* hit = std::memchr(bits + i, 1, limit - i);
    const size_t run = hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - bits) : limit;
    out.append(text.substr(i, run - i));
    if (run >= limit) break;
    out.append(marker);
    const void* clear = std::memchr(bits + run, 0, size_ - run);
    i = clear ? static_cast<size_t>(static_cast<const uint8_t*>(clear) - bits) : size_;
  }
  return out;
}

SecretMatcher::SecretMatcher(const std::vector<std::string>& secrets, bool widen_to_base64, size_t runs_of)
    : widen_(widen_to_base64) {
  root_.fill(0);
  nodes_.emplace_back();
  std::vector<std::string_view> patterns;
  for (const std::string& s : secrets) {
    if (s.empty()) continue;
    patterns.push_back(s);
    if (runs_of == 0 || s.size() <= runs_of) continue;
    for (size_t at = 0; at + runs_of <= s.size(); ++at) patterns.push_back(std::string_view(s).substr(at, runs_of));
  }
  for (std::string_view s : patterns) {
    int node = 0;
    for (unsigned char c : s) {
      int next = node == 0 ? root_[c] : child(node, c);
      if (next == 0) {
        next = static_cast<int>(nodes_.size());
        nodes_.emplace_back();
        if (node == 0) root_[c] = next;
        else nodes_[static_cast<size_t>(node)].next.emplace_back(c, next);
      }
      node = next;
    }
    Node& end = nodes_[static_cast<size_t>(node)];
    end.out = std::max<uint32_t>(end.out, static_cast<uint32_t>(s.size()));
    longest_ = std::max(longest_, s.size());
  }
  // Failure links breadth first; a node's output also counts the longest secret its failure ends.
  std::deque<int> queue;
  for (int c = 0; c < 256; ++c) {
    if (root_[static_cast<size_t>(c)] != 0) queue.push_back(root_[static_cast<size_t>(c)]);
  }
  while (!queue.empty()) {
    const int node = queue.front();
    queue.pop_front();
    for (const auto& [c, next] : nodes_[static_cast<size_t>(node)].next) {
      Node& n = nodes_[static_cast<size_t>(next)];
      n.fail = step(nodes_[static_cast<size_t>(node)].fail, c);
      n.out = std::max(n.out, nodes_[static_cast<size_t>(n.fail)].out);
      queue.push_back(next);
    }
  }
}

void SecretMatcher::cover(std::string_view text, MaskCover& out) const {
  if (empty()) return;
  const size_t n = text.size();
  size_t widened_until = 0;
  int node = 0;
  for (size_t i = 0; i < n; ++i) {
    // Most bytes start no secret: pass them in a tight loop.
    if (node == 0) {
      while (i < n && root_[static_cast<unsigned char>(text[i])] == 0) ++i;
      if (i == n) break;
    }
    node = step(node, static_cast<unsigned char>(text[i]));
    const uint32_t len = nodes_[static_cast<size_t>(node)].out;
    if (len == 0) continue;
    size_t begin = i + 1 - len, end = i + 1;
    if (widen_) {
      // A run is widened once: later finds inside it end before its end.
      if (end <= widened_until) continue;
      while (begin > 0 && base64_text_char(text[begin - 1])) --begin;
      while (end < n && base64_text_char(text[end])) ++end;
      widened_until = end;
    }
    out.add(begin, end);
  }
}

std::vector<std::string> base64_cores(std::string_view secret) {
  std::vector<std::string> cores;
  for (size_t skip = 0; skip < 3 && skip < secret.size(); ++skip) {
    const std::string_view whole = secret.substr(skip, (secret.size() - skip) / 3 * 3);
    if (whole.size() < 6) continue;
    std::string core = base64_encode(whole);
    cores.push_back(std::move(core));
  }
  return cores;
}

namespace {

// The value of the hex digits text[at, at + count), or -1.
long hex_at(std::string_view text, size_t at, size_t count) {
  if (at + count > text.size()) return -1;
  long v = 0;
  for (size_t k = 0; k < count; ++k) {
    const int d = hex_digit_value(text[at + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// One unit of the text read decoded: the bytes it stands for and how many text bytes it takes.
struct DecodedUnit {
  char bytes[4];
  size_t count = 0;
  size_t width = 1;
};

DecodedUnit decode_unit(std::string_view text, size_t i) {
  DecodedUnit u;
  const char c = text[i];
  if (c == '\n' || c == '\r') return u;  // a wrapped line reads as one
  if (c == '%') {
    if (const long v = hex_at(text, i + 1, 2); v >= 0) {
      u.bytes[0] = static_cast<char>(v);
      u.count = 1;
      u.width = 3;
      return u;
    }
  }
  if (c == '\\' && i + 1 < text.size()) {
    const char e = text[i + 1];
    if (e == 'u') {
      long cp = hex_at(text, i + 2, 4);
      size_t width = 6;
      if (cp >= 0xD800 && cp < 0xDC00 && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
        const long low = hex_at(text, i + 8, 4);
        if (low >= 0xDC00 && low < 0xE000) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          width = 12;
        }
      }
      if (cp >= 0 && (cp < 0xD800 || cp >= 0xE000)) {
        u.count = encode_utf8(static_cast<uint32_t>(cp), u.bytes);
        u.width = width;
        return u;
      }
    } else if (e == 'n' || e == 'r') {
      u.width = 2;
      return u;
    } else if (e == '"' || e == '\\' || e == '/' || e == 't' || e == 'b' || e == 'f') {
      u.bytes[0] = e == 't' ? '\t' : e == 'b' ? '\b' : e == 'f' ? '\f' : e;
      u.count = 1;
      u.width = 2;
      return u;
    }
  }
  u.bytes[0] = c;
  u.count = 1;
  return u;
}

bool has_escape_or_break(std::string_view text) {
  for (char c : {'%', '\\', '\n', '\r'}) {
    if (text.find(c) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

namespace {

// A text read with its escapes decoded: each decoded byte with the source bytes it came from.
struct DecodedLayer {
  std::string text;
  std::vector<size_t> begin, end;
};

DecodedLayer decode_layer(std::string_view text) {
  DecodedLayer d;
  d.text.reserve(text.size());
  d.begin.reserve(text.size());
  d.end.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const DecodedUnit u = decode_unit(text, i);
    for (size_t k = 0; k < u.count; ++k) {
      d.text.push_back(u.bytes[k]);
      d.begin.push_back(i);
      d.end.push_back(i + u.width);
    }
    i += u.width;
  }
  return d;
}

// `inner` decoded from `outer.text`, its places taken back to what `outer` was decoded from.
void compose(DecodedLayer& inner, const DecodedLayer& outer) {
  for (size_t k = 0; k < inner.text.size(); ++k) {
    inner.end[k] = outer.end[inner.end[k] - 1];
    inner.begin[k] = outer.begin[inner.begin[k]];
  }
}

}  // namespace

void SecretMatcher::cover_decoded(std::string_view text, MaskCover& out) const {
  if (empty() || !has_escape_or_break(text)) return;
  auto cover_layer = [&](const DecodedLayer& d) {
    MaskCover found(d.text.size());
    cover(d.text, found);
    found.for_each_run([&](size_t b, size_t e) { out.add(d.begin[b], d.end[e - 1]); });
  };
  DecodedLayer once = decode_layer(text);
  cover_layer(once);
  if (!has_escape_or_break(once.text)) return;
  DecodedLayer twice = decode_layer(once.text);
  compose(twice, once);
  cover_layer(twice);
}

}  // namespace morvet
