// Event-stream cleaning for the relay: UTF-8 re-joining, event cutting and the drop rules.
#include <fmt/format.h>

#include "providers/sse_clean.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "core/json_strict.hpp"

namespace morvet {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// At p: 0 = a complete valid character of length `len`; 1 = an incomplete character running to
// the end (len = bytes present); 2 = an invalid sequence of `len` bytes.
int utf8_step(const unsigned char* p, size_t n, size_t& len) {
  unsigned char c = p[0];
  if (c < 0x80) {
    len = 1;
    return 0;
  }
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    len = 1;
    return 2;
  }
  for (size_t k = 1; k < need; ++k) {
    if (k >= n) {
      len = k;
      return 1;
    }
    unsigned char b = p[k];
    bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) {
      len = k;
      return 2;
    }
  }
  len = need;
  return 0;
}

// Moves the decodable part of `pending` into `out`; with `final` an incomplete tail becomes U+FFFD.
void decode_pending(std::string& pending, std::string& out, bool final) {
  const auto* p = reinterpret_cast<const unsigned char*>(pending.data());
  size_t n = pending.size(), i = 0, run = 0;
  while (i < n) {
    size_t len = 0;
    int kind = utf8_step(p + i, n - i, len);
    if (kind == 0) {
      i += len;
      continue;
    }
    out.append(pending, run, i - run);
    if (kind == 1 && !final) {
      pending.erase(0, i);
      return;
    }
    out += kReplacement;
    i += len;
    run = i;
  }
  out.append(pending, run, n - run);
  pending.clear();
}

}  // namespace

bool relay_sse_keep_event(std::string_view value) {
  std::string_view v = trim(value);
  if (v.empty() || v == "[DONE]") return true;
  auto j = parse_json_or_discarded<nlohmann::json>(v);
  if (j.is_discarded()) return true;
  if (!j.is_object()) return true;
  bool has_id = false;
  if (!j.empty()) {
    if (j.contains("x-opencode-type")) return false;
    auto type = j.find("type");
    if (type != j.end() && type->is_string() && type->get_ref<const std::string&>() == "ping") return false;
    auto id = j.find("id");
    has_id = id != j.end() && !id->is_null();
    auto object = j.find("object");
    if (object != j.end() && object->is_string() && object->get_ref<const std::string&>() == "chat.completion.chunk" &&
        !has_id)
      return false;
    if (has_id) return true;
    auto choices = j.find("choices");
    if (choices != j.end() && choices->is_array() && choices->empty()) return false;
    if (j.contains("cost")) return false;
  }
  if (j.contains("normalizedUsage")) return false;
  auto type = j.find("type");
  if (type != j.end() && type->is_string()) {
    const auto& t = type->get_ref<const std::string&>();
    if (t.size() >= 9 && t.compare(0, 9, "response.") == 0 && !j.contains("sequence_number") &&
        (t.find("delta") != std::string::npos || t.find("ping") != std::string::npos))
      return false;
  }
  return true;
}

std::string relay_clean_sse_block(std::string_view block) {
  std::vector<std::string_view> others;
  std::vector<std::string_view> data;
  size_t pos = 0;
  while (pos < block.size()) {
    size_t nl = block.find('\n', pos);
    std::string_view line = nl == std::string_view::npos ? block.substr(pos) : block.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl == std::string_view::npos ? block.size() : nl + 1;
    if (line.empty()) continue;
    if (line.substr(0, 5) == "data:") {
      std::string_view value = line.substr(5);
      while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
      data.push_back(value);
    } else {
      others.push_back(line);
    }
  }
  std::string out;
  if (!data.empty()) {
    std::vector<std::string_view> kept;
    for (auto v : data) {
      if (relay_sse_keep_event(v)) kept.push_back(v);
    }
    if (kept.empty()) return {};
    for (auto o : others) {
      out += o;
      out.push_back('\n');
    }
    for (auto v : kept) {
      out += "data: ";
      out += v;
      out.push_back('\n');
    }
    out.push_back('\n');
    return out;
  }
  if (others.empty()) return {};
  for (size_t i = 0; i < others.size(); ++i) {
    if (i) out.push_back('\n');
    out += others[i];
  }
  out += "\n\n";
  return out;
}

bool RelaySseStream::drain() {
  for (;;) {
    size_t at = buffer_.find("\n\n", scan_from_);
    if (at == std::string::npos) {
      scan_from_ = buffer_.empty() ? 0 : buffer_.size() - 1;
      return true;
    }
    std::string cleaned = relay_clean_sse_block(std::string_view(buffer_).substr(0, at + 2));
    buffer_.erase(0, at + 2);
    scan_from_ = 0;
    if (!cleaned.empty() && !sink_(cleaned)) return false;
  }
}

bool RelaySseStream::feed(std::string_view chunk) {
  if (chunk.empty()) return true;
  pending_.append(chunk);
  decode_pending(pending_, buffer_, false);
  return drain();
}

bool RelaySseStream::finish() {
  decode_pending(pending_, buffer_, true);
  if (!drain()) return false;
  if (buffer_.empty()) return true;
  std::string cleaned = relay_clean_sse_block(buffer_);
  buffer_.clear();
  scan_from_ = 0;
  return cleaned.empty() || sink_(cleaned);
}

void RelaySseStream::abandon() {
  pending_.clear();
  buffer_.clear();
  scan_from_ = 0;
}

}  // namespace morvet
