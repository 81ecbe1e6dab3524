// Reading the headless agent's streaming JSON lines.
#include "remote_im/output_reader.hpp"

#include <cmath>
#include <initializer_list>
#include <limits>

#include "core/json_strict.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

using Keys = std::initializer_list<const char*>;

const SortedJson* first_present(const SortedJson& obj, Keys keys) {
  for (const char* k : keys) {
    auto it = obj.find(k);
    if (it != obj.end()) return &*it;
  }
  return nullptr;
}

const SortedJson* first_string(const SortedJson& obj, Keys keys) {
  for (const char* k : keys) {
    auto it = obj.find(k);
    if (it != obj.end() && it->is_string()) return &*it;
  }
  return nullptr;
}

// A number as a token count: negatives 0, fractions truncated, too large the largest count.
uint64_t count_of(const SortedJson& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    return i < 0 ? 0 : static_cast<uint64_t>(i);
  }
  const double d = std::trunc(v.get<double>());
  if (!(d > 0)) return 0;
  if (d >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(d);
}

std::optional<uint64_t> first_count(const SortedJson& obj, Keys keys) {
  for (const char* k : keys) {
    auto it = obj.find(k);
    if (it != obj.end() && it->is_number()) return count_of(*it);
  }
  return std::nullopt;
}

bool has_word(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

}  // namespace

void scan_usage_and_compaction(const SortedJson& value, std::optional<ContextUsageSnapshot>& usage,
                               std::optional<ContextCompactSnapshot>& compact) {
  if (!value.is_object()) return;
  std::string kind;
  if (const SortedJson* k = first_string(value, {"sessionUpdate", "session_update", "type", "event", "kind"}))
    kind = ascii_lower(k->get_ref<const std::string&>());

  const SortedJson* counts = &value;
  if (const SortedJson* u = first_present(value, {"usage", "tokenUsage", "token_usage", "tokens"}); u && u->is_object())
    counts = u;
  const auto input = first_count(*counts, {"inputTokens", "input_tokens", "promptTokens", "prompt_tokens", "input"});
  const auto output =
      first_count(*counts, {"outputTokens", "output_tokens", "completionTokens", "completion_tokens", "output"});
  auto total = first_count(*counts, {"totalTokens", "total_tokens", "contextTokens", "context_tokens", "usedTokens",
                                     "used_tokens", "tokens", "total"});
  const auto system = first_count(*counts, {"systemTokens", "system_tokens", "system"});
  const auto tools = first_count(*counts, {"toolsTokens", "tools_tokens", "toolTokens", "tool_tokens", "tools"});
  const auto history =
      first_count(*counts, {"historyTokens", "history_tokens", "messagesTokens", "messages_tokens", "history"});
  if (!total && input && output) {
    const uint64_t sum = *input + *output;
    total = sum < *input ? std::numeric_limits<uint64_t>::max() : sum;
  }
  const bool compact_kind = has_word(kind, "compact");
  const bool has_compact_counts =
      first_present(value, {"tokens_before", "tokensBefore", "tokens_after", "tokensAfter"}) != nullptr;
  const bool any_count = input || output || system || tools || history;
  if (total || (any_count && !(compact_kind && has_compact_counts))) {
    usage = ContextUsageSnapshot{total, input, output, system, tools, history, kind.empty() ? "usage" : kind};
  }

  const auto before = first_count(value, {"tokens_before", "tokensBefore"});
  const auto after = first_count(value, {"tokens_after", "tokensAfter"});
  if (before || after || compact_kind) {
    std::optional<std::string> raw;
    if (const SortedJson* t = first_present(value, {"trigger", "trigger_type", "triggerType"}); t && t->is_string())
      raw = t->get<std::string>();
    std::string trigger;
    if (raw && ascii_lower(*raw) == "manual") trigger = "manual";
    else if (has_word(kind, "manual")) trigger = "manual";
    else if (raw && ascii_lower(*raw) == "auto") trigger = "auto";
    else if (raw && !raw->empty() && !has_word(kind, "auto")) trigger = *raw;
    else trigger = "auto";
    std::optional<std::string> preview;
    if (const SortedJson* p = first_present(value, {"summary_preview", "summaryPreview", "summary"}); p && p->is_string())
      preview = utf8_first_chars(p->get_ref<const std::string&>(), 500);
    std::optional<std::string> note;
    if (const SortedJson* n = first_present(value, {"note", "message", "reason"}); n && n->is_string())
      note = n->get<std::string>();
    compact = ContextCompactSnapshot{trigger, before, after, preview, note};
  }

  for (const auto& [key, child] : value.items()) {
    if (child.is_object()) {
      scan_usage_and_compaction(child, usage, compact);
    } else if (child.is_array()) {
      for (const auto& element : child) {
        if (element.is_object()) scan_usage_and_compaction(element, usage, compact);
      }
    }
  }
}

void apply_output_line(std::string_view line, AgentOutputAccumulator& acc) {
  if (trim_unicode(line).empty()) return;
  const SortedJson value = parse_json_or_discarded<SortedJson>(line);
  if (value.is_discarded()) {
    acc.answer.append(line);
    acc.answer.push_back('\n');
    return;
  }
  std::optional<ContextUsageSnapshot> usage;
  std::optional<ContextCompactSnapshot> compact;
  scan_usage_and_compaction(value, usage, compact);
  if (usage) acc.usage = std::move(usage);
  if (compact) acc.compact = std::move(compact);
  if (!value.is_object()) return;

  if (const SortedJson* sid = first_present(value, {"session_id", "sessionId"}); sid && sid->is_string())
    acc.session_id = sid->get<std::string>();
  std::string type;
  if (const SortedJson* t = first_present(value, {"type", "event"}); t && t->is_string()) type = t->get<std::string>();
  if (type == "content_block_delta" || type == "assistant" || type == "text") {
    const SortedJson* text = first_present(value, {"data", "text"});
    if (!text) {
      auto delta = value.find("delta");
      if (delta != value.end() && delta->is_object()) {
        auto dt = delta->find("text");
        if (dt != delta->end()) text = &*dt;
      }
    }
    if (text && text->is_string() && !text->get_ref<const std::string&>().empty())
      acc.answer += text->get_ref<const std::string&>();
  }
  if (type == "error") {
    const SortedJson* msg = first_present(value, {"message", "error"});
    acc.error = msg && msg->is_string() ? msg->get<std::string>() : std::string("morvet error");
  }
}

}  // namespace morvet
