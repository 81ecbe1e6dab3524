// Event-stream cleaning for the relay: UTF-8 re-joining, event cutting and the drop rules.
#include <fmt/format.h>

#include "providers/sse_clean.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "core/json_strict.hpp"
#include "core/utf8_stream.hpp"

namespace morvet {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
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
    // A line ends at CRLF, LF or a lone CR, as the event-stream format has it.
    size_t end = block.find_first_of("\r\n", pos);
    std::string_view line = end == std::string_view::npos ? block.substr(pos) : block.substr(pos, end - pos);
    pos = end == std::string_view::npos ? block.size() : end + 1;
    if (end != std::string_view::npos && block[end] == '\r' && pos < block.size() && block[pos] == '\n') ++pos;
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

size_t RelaySseStream::next_event_end() {
  size_t i = scan_from_;
  const size_t n = buffer_.size();
  while (i < n) {
    char c = buffer_[i];
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') {  // the LF of a CRLF whose CR ended the line before
        ++i;
        continue;
      }
    }
    if (c == '\r' || c == '\n') {
      after_cr_ = c == '\r';
      ++i;
      if (line_empty_) return i;  // a blank line ends the event
      line_empty_ = true;
      continue;
    }
    line_empty_ = false;
    size_t next = buffer_.find_first_of("\r\n", i);
    i = next == std::string::npos ? n : next;
  }
  scan_from_ = n;
  return std::string::npos;
}

bool RelaySseStream::drain() {
  for (;;) {
    size_t end = next_event_end();
    if (end == std::string::npos) return true;
    std::string cleaned = relay_clean_sse_block(std::string_view(buffer_).substr(0, end));
    buffer_.erase(0, end);
    scan_from_ = 0;
    if (!cleaned.empty() && !sink_(cleaned)) return false;
  }
}

bool RelaySseStream::feed(std::string_view chunk) {
  if (chunk.empty()) return true;
  pending_.append(chunk);
  utf8_decode_pending(pending_, buffer_, false);
  return drain();
}

bool RelaySseStream::finish() {
  utf8_decode_pending(pending_, buffer_, true);
  if (!drain()) return false;
  if (buffer_.empty()) return true;
  std::string cleaned = relay_clean_sse_block(buffer_);
  reset_scan();
  return cleaned.empty() || sink_(cleaned);
}

void RelaySseStream::abandon() {
  pending_.clear();
  reset_scan();
}

void RelaySseStream::reset_scan() {
  buffer_.clear();
  scan_from_ = 0;
  line_empty_ = true;
  after_cr_ = false;
}

}  // namespace morvet
