// The long-connection frame codec: varints, length-delimited fields and the frame's field table.
#include "remote_im/pb_frame.hpp"

#include <fmt/format.h>

#include <charconv>

namespace morvet {

namespace {

void write_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// The standard decoder's wording for a text that is not UTF-8.
Status check_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t need = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c >= 0xE0 && c <= 0xEF) need = 2;
    else if (c >= 0xF0 && c <= 0xF4) need = 3;
    else return fail(fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i));
    size_t good = 1;
    for (size_t k = 1; k <= need; ++k) {
      if (i + k >= s.size()) return fail(fmt::format("incomplete utf-8 byte sequence from index {}", i));
      const auto b = static_cast<unsigned char>(s[i + k]);
      unsigned char lo = 0x80, hi = 0xBF;
      if (k == 1) {
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
      }
      if (b < lo || b > hi) return fail(fmt::format("invalid utf-8 sequence of {} bytes from index {}", good, i));
      ++good;
    }
    i += need + 1;
  }
  return {};
}

Result<PbHeader> decode_header(std::string_view in) {
  PbHeader h;
  size_t pos = 0;
  while (pos < in.size()) {
    auto key = read_varint(in, pos);
    if (!key) return fail(key.error());
    const uint64_t field = *key >> 3;
    const auto wire = static_cast<uint32_t>(*key & 7);
    if ((field == 1 || field == 2) && wire == 2) {
      auto s = read_string(in, pos);
      if (!s) return fail(s.error());
      (field == 1 ? h.key : h.value) = std::move(*s);
    } else if (auto st = skip_field(in, pos, wire); !st) {
      return fail(st.error());
    }
  }
  return h;
}

}  // namespace

std::optional<std::string> PbFrame::header(std::string_view key) const {
  for (const auto& h : headers) {
    if (h.key == key) return h.value;
  }
  return std::nullopt;
}

Result<uint64_t> read_varint(std::string_view in, size_t& pos) {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= in.size()) return fail("truncated varint");
    const auto b = static_cast<unsigned char>(in[pos++]);
    if (i == 9) {
      if (b & 0x80) return fail("varint overflow");
      v |= static_cast<uint64_t>(b & 1) << 63;
      return v;
    }
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return v;
}

Result<std::string> read_len_delimited(std::string_view in, size_t& pos) {
  auto len = read_varint(in, pos);
  if (!len) return fail(len.error());
  if (*len > in.size() - pos) return fail("truncated bytes");
  std::string out(in.substr(pos, static_cast<size_t>(*len)));
  pos += static_cast<size_t>(*len);
  return out;
}

Result<std::string> read_string(std::string_view in, size_t& pos) {
  auto bytes = read_len_delimited(in, pos);
  if (!bytes) return bytes;
  if (auto st = check_utf8(*bytes); !st) return fail(st.error());
  return bytes;
}

Status skip_field(std::string_view in, size_t& pos, uint32_t wire_type) {
  switch (wire_type) {
    case 0: {
      auto v = read_varint(in, pos);
      if (!v) return fail(v.error());
      return {};
    }
    case 1:
      if (in.size() - pos < 8) return fail("skip64");
      pos += 8;
      return {};
    case 2: {
      auto b = read_len_delimited(in, pos);
      if (!b) return fail(b.error());
      return {};
    }
    case 5:
      if (in.size() - pos < 4) return fail("skip32");
      pos += 4;
      return {};
    default:
      return fail(fmt::format("unknown wire {}", wire_type));
  }
}

void write_len_delimited(std::string& out, uint32_t field, std::string_view bytes) {
  out.push_back(static_cast<char>(field * 8 + 2));
  write_varint(out, bytes.size());
  out.append(bytes);
}

std::string encode_frame(const PbFrame& f) {
  std::string out;
  out.reserve(128);
  out.push_back(0x08);
  write_varint(out, f.first_id);
  out.push_back(0x10);
  write_varint(out, f.second_id);
  out.push_back(0x18);
  write_varint(out, static_cast<uint64_t>(static_cast<int64_t>(f.service)));
  out.push_back(0x20);
  write_varint(out, static_cast<uint64_t>(static_cast<int64_t>(f.frame_kind)));
  for (const auto& h : f.headers) {
    std::string one;
    write_len_delimited(one, 1, h.key);
    write_len_delimited(one, 2, h.value);
    write_len_delimited(out, 5, one);
  }
  if (f.aux_6) write_len_delimited(out, 6, *f.aux_6);
  if (f.aux_7) write_len_delimited(out, 7, *f.aux_7);
  if (f.payload) write_len_delimited(out, 8, *f.payload);
  if (f.aux_9) write_len_delimited(out, 9, *f.aux_9);
  return out;
}

Result<PbFrame> decode_frame(std::string_view in) {
  PbFrame f;
  size_t pos = 0;
  while (pos < in.size()) {
    auto key = read_varint(in, pos);
    if (!key) return fail(key.error());
    const uint64_t field = *key >> 3;
    const auto wire = static_cast<uint32_t>(*key & 7);
    if (field >= 1 && field <= 4 && wire == 0) {
      auto v = read_varint(in, pos);
      if (!v) return fail(v.error());
      if (field == 1) f.first_id = *v;
      else if (field == 2) f.second_id = *v;
      else (field == 3 ? f.service : f.frame_kind) = static_cast<int32_t>(static_cast<uint32_t>(*v));
    } else if ((field == 6 || field == 7 || field == 9) && wire == 2) {
      auto s = read_string(in, pos);
      if (!s) return fail(s.error());
      (field == 6 ? f.aux_6 : field == 7 ? f.aux_7 : f.aux_9) = std::move(*s);
    } else if (field == 8 && wire == 2) {
      auto b = read_len_delimited(in, pos);
      if (!b) return fail(b.error());
      f.payload = std::move(*b);
    } else if (field == 5 && wire == 2) {
      auto b = read_len_delimited(in, pos);
      if (!b) return fail(b.error());
      auto h = decode_header(*b);
      if (!h) return fail(h.error());
      f.headers.push_back(std::move(*h));
    } else if (auto st = skip_field(in, pos, wire); !st) {
      return fail(st.error());
    }
  }
  return f;
}

std::optional<int32_t> parse_service_id(std::string_view url) {
  const auto q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, query.find('?'));
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const auto eq = piece.find('=');
    if (piece.substr(0, eq) == "service_id") {
      if (eq == std::string_view::npos) return std::nullopt;
      std::string_view v = piece.substr(eq + 1);
      if (!v.empty() && v.front() == '+') {
        v.remove_prefix(1);
        if (!v.empty() && v.front() == '-') return std::nullopt;
      }
      int32_t n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
      return n;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace morvet
