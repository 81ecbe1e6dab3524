// The agent's session updates, requests and usage figures read tolerantly into agent events.
#include "acp/translate.hpp"

#include <fmt/format.h>

#include "core/json_path.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

// Only `a` is lowered, so `b` has to be given in lower case already: "Manual" matches "manual",
// but nothing would match "Manual" as the second argument.
bool ieq_ascii(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_lower(a) == b; }

// One shared null that lives as long as the program, so a reference to a missing member can be
// bound to it without dangling.
const Json& null_json() {
  static const Json n;
  return n;
}

// An update that is not an object gets an empty kind, which matches none of the named branches in
// translate_update and so ends in its last one.
std::string kind_of(const Json& update) {
  if (!update.is_object()) return {};
  return json_text(json_first_member(update, {"sessionUpdate", "session_update"}));
}

// The first key of `keys` in `obj` that holds a number, as a count.
std::optional<uint64_t> count_group(const Json& obj, std::initializer_list<std::string_view> keys,
                                    std::string_view* which = nullptr) {
  // A key that holds something other than a number is passed over and the next spelling is tried:
  // {"inputTokens": "12", "input": 12} gives 12. The first number found ends the search, so the
  // order of `keys` is their precedence. `which` is written only on a find, and points at the
  // caller's key text, not into the JSON.
  for (auto k : keys) {
    const Json* v = json_member(obj, k);
    if (v && v->is_number()) {
      if (which) *which = k;
      return json_count_u64(v);
    }
  }
  return std::nullopt;
}

// These names mark an update as a compaction report: parse_usage_update holds back on it, and
// translate_update reads a compaction out of a kind it does not know.
bool has_before_after(const Json& update) {
  return json_first_member(update, {"tokens_before", "tokensBefore", "tokens_after", "tokensAfter"}) != nullptr;
}

}  // namespace

std::string stop_reason_from(const Json* primary, const Json* secondary) {
  // A primary that is present decides alone. If it is not a string the result is "end_turn", and
  // the secondary is not consulted.
  const Json* v = primary ? primary : secondary;
  if (v && v->is_string()) return v->get_ref<const std::string&>();
  return "end_turn";
}

std::optional<AcpEvent::Usage> parse_usage_update(std::string_view kind, const Json& update) {
  const Json* usage = &update;
  // The figures may sit in a nested object or in the update itself. "tokens" can also be a plain
  // number, as in {"tokens": 1200}; the object test then fails and the update itself is searched,
  // where "tokens" is one of the names for the total.
  if (const Json* u = json_first_member(update, {"usage", "tokenUsage", "token_usage", "tokens"});
      u && u->is_object()) {
    usage = u;
  }
  const Json& uo = *usage;
  AcpEvent::Usage ev;
  ev.input_tokens = count_group(uo, {"inputTokens", "input_tokens", "promptTokens", "prompt_tokens", "input"});
  ev.output_tokens =
      count_group(uo, {"outputTokens", "output_tokens", "completionTokens", "completion_tokens", "output"});
  // Keeps the spelling that supplied the total, which the choice of source below depends on. It
  // stays empty when no total was found.
  std::string_view total_key;
  // The "used" spellings come before the "total" ones, so {"used_tokens": 10, "total_tokens": 50}
  // gives 10.
  ev.total_tokens = count_group(uo,
                                {"tokens_used", "tokensUsed", "usedTokens", "used_tokens", "totalTokens", "total_tokens",
                                 "contextTokens", "context_tokens", "tokens", "total"},
                                &total_key);
  ev.system_tokens = count_group(uo, {"systemTokens", "system_tokens", "system"});
  ev.tools_tokens = count_group(uo, {"toolsTokens", "tools_tokens", "toolTokens", "tool_tokens", "tools"});
  ev.history_tokens =
      count_group(uo, {"historyTokens", "history_tokens", "messagesTokens", "messages_tokens", "history"});
  ev.cached_read_tokens =
      count_group(uo, {"cachedReadTokens", "cached_read_tokens", "cache_read_input_tokens", "cachedTokens"});
  ev.cache_creation_tokens =
      count_group(uo, {"cacheCreationTokens", "cache_creation_tokens", "cache_creation_input_tokens"});
  ev.reasoning_tokens = count_group(uo, {"reasoningTokens", "reasoning_tokens"});
  ev.cost_usd_ticks = count_group(uo, {"costUsdTicks", "cost_usd_ticks"});
  ev.context_window = count_group(uo, {"context_window", "contextWindow", "context_window_tokens"});
  // The window and the percentage may stand beside the nested usage object instead of inside it,
  // as in {"usage": {"input": 5}, "contextWindow": 200000}, so the outer update is searched as
  // well.
  if (!ev.context_window) ev.context_window = count_group(update, {"context_window", "contextWindow", "context_window_tokens"});
  ev.percentage = count_group(uo, {"percentage", "percent", "context_usage_pct"});
  if (!ev.percentage) ev.percentage = count_group(update, {"percentage", "percent", "context_usage_pct"});

  // Taken before the sum below can fill in the total, so it speaks only of a total that the update
  // itself carried.
  const bool total_given = ev.total_tokens.has_value();
  if (!ev.total_tokens && ev.input_tokens && ev.output_tokens) {
    uint64_t a = *ev.input_tokens, b = *ev.output_tokens;
    // The sum stops at UINT64_MAX instead of wrapping: UINT64_MAX - 5 plus 10 would otherwise come
    // out as 4.
    ev.total_tokens = a > UINT64_MAX - b ? UINT64_MAX : a + b;
  }
  if (!ev.total_tokens) {
    // The context window and the percentage are not counted here, so an update that carries only
    // those gives no usage event.
    const bool none = !ev.input_tokens && !ev.output_tokens && !ev.system_tokens && !ev.tools_tokens &&
                      !ev.history_tokens && !ev.cached_read_tokens && !ev.cache_creation_tokens &&
                      !ev.reasoning_tokens && !ev.cost_usd_ticks;
    if (none) return std::nullopt;
    // With before and after figures but no total, a compaction update is left to
    // parse_compaction_update. An "auto_compact_completed" with tokens_before 9000, tokens_after
    // 2000 and input_tokens 2000 therefore gives no usage event, while a "started" kind goes on.
    if (kind.contains("compact") && !kind.contains("started") && has_before_after(update)) return std::nullopt;
  }
  // Matched by its ending, so a prefixed form of the kind gets the same plain source.
  if (ends_with(kind, "auto_compact_started")) {
    // An update with no kind and just a "used" count is named for that count: {"used_tokens":
    // 1200} gets the source "tokens_used", whereas {"total": 1200} keeps an empty source.
    ev.source = "auto_compact_started";
  } else if (kind.empty() && !ev.input_tokens && !ev.output_tokens && total_given &&
             (total_key == "tokens_used" || total_key == "tokensUsed" || total_key == "usedTokens" ||
              total_key == "used_tokens")) {
    ev.source = "tokens_used";
  } else {
    ev.source = std::string(kind);
  }
  return ev;
}

std::optional<AcpEvent::Compaction> parse_compaction_update(std::string_view kind, const Json& update) {
  AcpEvent::Compaction ev;
  ev.tokens_before = json_u64(json_first_member(update, {"tokens_before", "tokensBefore"}));
  ev.tokens_after = json_u64(json_first_member(update, {"tokens_after", "tokensAfter"}));
  if (auto s = json_opt_text(json_first_member(update, {"summary_preview", "summaryPreview", "summary"}))) {
    // The preview is cut by characters and not by bytes, so a multibyte character is not split at
    // the limit.
    ev.summary_preview = utf8_first_chars(*s, 500);
  }
  ev.note = json_opt_text(json_first_member(update, {"note", "message", "reason"}));
  auto raw = json_opt_text(json_first_member(update, {"trigger", "trigger_type", "triggerType"}));
  // The trigger is settled in order: "manual" in the text or in the kind wins, then "auto" from
  // either or for want of any text, and other text is kept as sent. A "Manual" trigger on
  // "auto_compact" gives "manual"; "threshold" gives "threshold" on "compaction" but "auto" on
  // "auto_compact".
  if (raw && ieq_ascii(*raw, "manual")) {
    ev.trigger = "manual";
  } else if (kind.contains("manual")) {
    ev.trigger = "manual";
  } else if ((raw && ieq_ascii(*raw, "auto")) || kind.contains("auto") || kind == "compaction_checkpoint" ||
             kind == "tokens_used" || !raw || raw->empty()) {
    ev.trigger = "auto";
  } else {
    ev.trigger = *raw;
  }
  // One readable figure or a summary is enough, and so is the kind alone. A note or a trigger by
  // itself is not, so an unknown kind that carries only those gives no event.
  if (ev.tokens_before || ev.tokens_after || ev.summary_preview || kind.contains("compact") || kind == "tokens_used") {
    return ev;
  }
  return std::nullopt;
}

std::optional<AcpEvent::Goal> parse_goal_update(const Json& update) {
  AcpEvent::Goal ev;
  ev.goal_id = json_opt_text(json_first_member(update, {"goalId", "goal_id"}));
  ev.current_subagent_role =
      json_opt_text(json_first_member(update, {"currentSubagentRole", "current_subagent_role", "role"}));
  ev.current_deliverable_title =
      json_opt_text(json_first_member(update, {"currentDeliverableTitle", "current_deliverable_title"}));
  ev.completed_deliverables =
      json_count_u32(json_first_member(update, {"completedDeliverables", "completed_deliverables"}));
  ev.total_deliverables = json_count_u32(json_first_member(update, {"totalDeliverables", "total_deliverables"}));
  if (const Json* v = json_first_member(update, {"verifyingCompletion", "verifying_completion"});
      v && v->is_boolean()) {
    ev.verifying_completion = v->get<bool>();
  }
  ev.last_classifier_verdict =
      json_opt_text(json_first_member(update, {"lastClassifierVerdict", "last_classifier_verdict"}));
  // Whether at least one of the fields above was read; the fallback tests below matter only when
  // none was.
  const bool any = ev.goal_id || ev.current_subagent_role || ev.current_deliverable_title ||
                   ev.completed_deliverables || ev.total_deliverables || ev.verifying_completion ||
                   ev.last_classifier_verdict;
  bool keep = any;
  // With no field read, the update is still kept if it names an objective or deliverables, or if
  // its kind says outright that the goal was updated. The kind is read again here because the
  // caller does not pass it. Another goal kind with none of this, such as a bare "goal_started",
  // gives no event.
  if (!keep && update.is_object()) {
    keep = json_member(update, "objective") || json_member(update, "deliverables");
    if (!keep) {
      const std::string k = kind_of(update);
      keep = k == "goalUpdated" || k == "goal_updated";
    }
  }
  if (!keep) return std::nullopt;
  // The whole update travels with the event, so members not read above, such as "objective", still
  // reach whoever handles it.
  ev.update = update;
  return ev;
}

AcpEvent::Hook parse_hook_update(std::string_view kind, const Json& update) {
  AcpEvent::Hook ev;
  ev.kind = std::string(kind);
  ev.event_name = json_text(json_first_member(update, {"event_name", "eventName", "hook_event_name", "hookEventName"}));
  ev.detail = utf8_first_chars(json_text(json_first_member(update, {"detail", "message", "text", "reason",
                                                                    "additional_context", "additionalContext"})),
                               500);
  ev.tool_name = json_opt_text(json_first_member(update, {"tool_name", "toolName"}));
  ev.update = update;
  const Json* okv = json_member(update, "ok");
  const Json* status = json_member(update, "status");
  // The outcome comes from the first source that applies: a boolean "ok", then a non-empty
  // "status" text, then the list of runs. Once a status text is there the runs are not looked at,
  // even if the text is in neither table; a status such as "running" leaves ev.ok at its initial
  // value.
  if (okv && okv->is_boolean()) {
    ev.ok = okv->get<bool>();
  } else if (status && status->is_string() && !status->get_ref<const std::string&>().empty()) {
    // The tables are in lower case and compared whole, so the status is lowered first: "Denied"
    // matches "denied".
    const std::string s = ascii_lower(status->get_ref<const std::string&>());
    static const char* const oks[] = {"ok", "allow", "allowed", "success", "succeeded", "completed"};
    static const char* const bad[] = {"fail",  "failed",  "deny",    "denied",   "error",
                                      "block", "blocked", "timeout", "timedout", "timed_out"};
    for (const char* o : oks) {
      if (s == o) ev.ok = true;
    }
    for (const char* b : bad) {
      if (s == b) ev.ok = false;
    }
  } else if (const Json* runs = json_first_member(update, {"hooks", "runs", "entries"});
             runs && runs->is_array() && !runs->empty()) {
    // One failed run fails the whole hook. The status is searched for fragments here instead of
    // being compared whole, so "completed" beside "hook_failed" gives false. A run with no status
    // and no "ok" counts as not failed.
    bool failed = false;
    for (const auto& el : *runs) {
      const Json* st = json_member(el, "status");
      if (st && st->is_string()) {
        const std::string s = ascii_lower(st->get_ref<const std::string&>());
        // A status may also be an object whose member "Failed" marks the failure; its mere
        // presence is enough.
        if (s.contains("fail") || s.contains("error") || s.contains("denied") || s.contains("timeout")) failed = true;
      } else if (st && st->is_object() && json_member(*st, "Failed")) {
        failed = true;
      }
      if (const Json* o = json_member(el, "ok"); o && o->is_boolean() && !o->get<bool>()) failed = true;
    }
    ev.ok = !failed;
  }
  return ev;
}

AcpEvent::PermissionRequest parse_permission_request(uint64_t rpc_id, const Json& params) {
  AcpEvent::PermissionRequest ev;
  const Json* tc_ptr = json_member(params, "toolCall");
  // Without a "toolCall" the lookups below run on the shared null, and the request still gets its
  // default title and the options found in params.
  const Json& tc = tc_ptr ? *tc_ptr : null_json();
  ev.tool_call_id = json_text(json_first_member(tc, {"toolCallId", "tool_call_id"}));
  const Json* title = json_member(tc, "title");
  ev.title = title && title->is_string() ? title->get<std::string>() : "Tool permission";

  // The most specific name is taken first: the two metadata paths, then the call's own "name". The
  // search stops at the first of them that is present, even if its value turns out unusable below.
  const Json* name = json_at(tc, "/_meta/z.od/tool/name");
  if (!name) name = json_at(tc, "/_meta/tool/name");
  if (!name) name = json_member(tc, "name");
  // A name of just "tool" says nothing about which tool is meant, so it is treated like a missing
  // one and the title is tried.
  if (name && name->is_string() && !name->get_ref<const std::string&>().empty() &&
      name->get_ref<const std::string&>() != "tool") {
    ev.tool_name = name->get<std::string>();
  } else {
    std::string_view t = trim_unicode(ev.title);
    // A title with an underscore and no space looks like an identifier and serves as the name.
    // With no usable name, the title "read_file" gives "read_file", while "Read file" with kind
    // "read" gives "read".
    if (!t.empty() && !t.contains(" ") && t.contains("_")) {
      ev.tool_name = std::string(t);
    } else if (const Json* k = json_member(tc, "kind"); k && k->is_string()) {
      ev.tool_name = k->get<std::string>();
    } else {
      ev.tool_name = "tool";
    }
  }
  // The options are looked for beside the tool call under two names, then inside it. If they are
  // nowhere, the event carries an empty array and not a null.
  const Json* opts = json_member(params, "options");
  if (!opts) opts = json_member(params, "permissionOptions");
  if (!opts) opts = json_member(tc, "options");
  ev.options = opts ? *opts : Json::array();
  ev.params = params;
  ev.rpc_id = rpc_id;
  return ev;
}

// Reads one question from a plain string or an object; `k` is its position in the agent's list. It
// stands in for a missing id and numbers a question without text. The result is empty when there
// is nothing to ask.
std::optional<AskUserQuestion> parse_ask_user_question(const Json& v, size_t k) {
  if (v.is_string()) {
    // A plain string is a question without choices: "  Which branch? " at position 2 becomes
    // "Which branch?" with the id "2".
    std::string t = trimmed(v.get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return AskUserQuestion{std::to_string(k), std::move(t), {}, false};
  }
  if (!v.is_object()) return std::nullopt;
  AskUserQuestion q;
  const Json* tv = json_first_member(v, {"question", "prompt", "text", "header", "title"});
  std::string text = tv && tv->is_string() ? trimmed(tv->get_ref<const std::string&>()) : std::string();
  const Json* ms = json_first_member(v, {"multiSelect", "multi_select"});
  q.multi_select = ms && ms->is_boolean() && ms->get<bool>();
  const Json* idv = json_first_member(v, {"id", "questionId", "question_id"});
  q.id = idv && idv->is_string() ? idv->get<std::string>() : std::to_string(k);
  if (const Json* ch = json_first_member(v, {"options", "choices"}); ch && ch->is_array()) {
    size_t i = 0;
    for (const auto& el : *ch) {
      // The position advances over skipped entries too, so a made-up id still points at the
      // agent's own list: ["A", "", "B"] gives opt-0 and opt-2.
      const size_t pos = i++;
      if (el.is_string()) {
        std::string label = trimmed(el.get_ref<const std::string&>());
        if (label.empty()) continue;
        q.choices.push_back({fmt::format("opt-{}", pos), std::move(label), std::nullopt});
      } else if (el.is_object()) {
        const Json* lv = json_first_member(el, {"label", "name", "text", "title", "value"});
        std::string label = lv && lv->is_string() ? trimmed(lv->get_ref<const std::string&>()) : std::string();
        if (label.empty()) continue;
        AskUserChoice c;
        // "value" is the last resort for both the label and the id, so {"value": "x"} becomes a
        // choice labelled x with the id x.
        const Json* cid = json_first_member(el, {"id", "optionId", "option_id", "value"});
        c.id = cid && cid->is_string() ? cid->get<std::string>() : fmt::format("opt-{}", pos);
        c.label = std::move(label);
        if (const Json* d = json_first_member(el, {"description", "desc", "detail"}); d && d->is_string()) {
          std::string dt = trimmed(d->get_ref<const std::string&>());
          if (!dt.empty()) c.description = std::move(dt);
        }
        q.choices.push_back(std::move(c));
      }
    }
  }
  // A question without text is worth showing only if it has choices. It is then titled by its
  // position counted from one, "Question 1" for k = 0.
  if (text.empty()) {
    if (q.choices.empty()) return std::nullopt;
    text = fmt::format("Question {}", k + 1);
  }
  q.question = std::move(text);
  return q;
}

// Tries three shapes in turn: a list of questions, the params as one question, and a bare message.
// The list of questions may still come back empty, which the caller has to allow for.
AskUserRequest parse_ask_user_request(const Json& params) {
  AskUserRequest r;
  r.tool_call_id = json_opt_text(json_first_member(params, {"toolCallId", "tool_call_id"}));
  if (const Json* qs = json_member(params, "questions"); qs && qs->is_array() && !qs->empty()) {
    size_t k = 0;
    for (const auto& el : *qs) {
      if (auto q = parse_ask_user_question(el, k)) r.questions.push_back(std::move(*q));
      // Counts unreadable entries as well, so the ids keep to the agent's positions: ["",
      // "Which?"] gives one question with the id "1".
      ++k;
    }
    // A list in which no entry could be read does not end the search; the params themselves are
    // tried next.
    if (!r.questions.empty()) return r;
  }
  if (auto q = parse_ask_user_question(params, 0)) {
    r.questions.push_back(std::move(*q));
    return r;
  }
  if (params.is_object()) {
    // "message" is not among the names parse_ask_user_question reads, so a request like
    // {"message": "Go on?"} gets its question here.
    if (const Json* t = json_first_member(params, {"prompt", "message", "text"}); t && t->is_string()) {
      std::string text = trimmed(t->get_ref<const std::string&>());
      if (!text.empty()) r.questions.push_back(AskUserQuestion{"0", std::move(text), {}, false});
    }
  }
  return r;
}

AcpEvent::Plan parse_exit_plan_request(uint64_t rpc_id, const Json& params) {
  AcpEvent::Plan ev;
  // Set only for this request form; the plan that translate_update makes from an update leaves
  // rpc_id at its initial value.
  ev.rpc_id = rpc_id;
  ev.plan = json_opt_text(json_first_member(params, {"planContent", "plan_content"}));
  ev.tool_call_id = json_opt_text(json_first_member(params, {"toolCallId", "tool_call_id"}));
  const Json* entries = json_member(params, "entries");
  ev.entries = entries ? *entries : Json::array();
  return ev;
}

AcpEvent::Usage parse_reply_usage(const Json& u) {
  AcpEvent::Usage ev;
  ev.source = "turn_completed";
  // A zero counts as not given, so the field stays empty. The second name is tried only if the
  // first is absent: {"totalTokens": 0, "total_tokens": 50} gives nothing. No total is summed up
  // here, unlike in parse_usage_update.
  auto read = [&](std::string_view a, std::string_view b) -> std::optional<uint64_t> {
    const Json* v = json_member(u, a);
    if (!v) v = json_member(u, b);
    auto n = json_u64(v);
    if (n && *n > 0) return n;
    return std::nullopt;
  };
  ev.total_tokens = read("totalTokens", "total_tokens");
  ev.input_tokens = read("inputTokens", "input_tokens");
  ev.output_tokens = read("outputTokens", "output_tokens");
  ev.cached_read_tokens = read("cachedReadTokens", "cache_read_input_tokens");
  ev.cache_creation_tokens = read("cacheCreationTokens", "cache_creation_input_tokens");
  ev.reasoning_tokens = read("reasoningTokens", "reasoning_tokens");
  ev.cost_usd_ticks = read("costUsdTicks", "cost_usd_ticks");
  return ev;
}

namespace {

// Tested before the compaction kinds in translate_update. "auto_compact_started" stands here
// because it gives a usage event alone and no compaction.
bool is_usage_kind(std::string_view k) {
  static constexpr std::string_view kinds[] = {"usage",         "tokenUsage",    "token_usage",       "turn_usage",
                                               "turnUsage",     "contextUsage",  "context_usage",     "turn_completed",
                                               "response_completed", "tokens_used", "auto_compact_started"};
  for (auto x : kinds) {
    if (k == x) return true;
  }
  return false;
}

bool is_compaction_kind(std::string_view k) {
  static constexpr std::string_view kinds[] = {"compaction",           "compaction_completed", "compaction_checkpoint",
                                               "context_compact",      "auto_compact",         "auto_compact_completed",
                                               "auto_compact_failed",  "auto_compact_cancelled"};
  for (auto x : kinds) {
    if (k == x) return true;
  }
  return false;
}

}  // namespace

namespace {

// A value of params the caller gave up (`owned`) is moved out instead of copied; the const_cast is sound
// because such params are never const objects.
Json take_or_copy(const Json& v, bool owned) { return owned ? std::move(const_cast<Json&>(v)) : v; }

// `v` must hold a string. When owned, its text is moved out, so the same value must not be read
// again afterwards.
std::string take_text(const Json& v, bool owned) {
  return owned ? std::move(const_cast<Json&>(v).get_ref<std::string&>()) : v.get<std::string>();
}

// Turns one notification into its events. With `owned`, large values are moved out of params, so
// within a branch whatever else is needed from a value has to be read before that value is taken.
SessionUpdateEvents translate_update(const Json& params, bool owned) {
  SessionUpdateEvents out;
  if (const Json* sid = json_first_member(params, {"sessionId", "session_id"}); sid && sid->is_string()) {
    out.session_id = sid->get<std::string>();
  }
  const Json* up = json_member(params, "update");
  // An update may come wrapped in "update" or as the params themselves.
  const Json& update = up ? *up : params;
  out.kind = kind_of(update);
  // Refers to the copy of the kind in the result, so it stays valid when the update itself is
  // moved into an event.
  const std::string& kind = out.kind;
  auto& evs = out.events;
  // Set when a compaction was read from an unknown kind, to keep the total in "_meta" from adding
  // a usage event beside it.
  bool skip_context_fallback = false;

  if (kind == "agent_message_chunk") {
    AcpEvent::MessageChunk c;
    if (const Json* t = json_at(update, "/content/text"); t && t->is_string()) c.text = take_text(*t, owned);
    c.message_id = json_opt_text(json_member(update, "messageId"));
    // A message chunk is passed on even with empty text, whereas an empty thought chunk is dropped
    // below.
    evs.push_back(AcpEvent{std::move(c)});
  } else if (kind == "agent_thought_chunk" || kind == "thought") {
    AcpEvent::MessageChunk c;
    if (const Json* t = json_at(update, "/content/text"); t && t->is_string()) {
      c.text = take_text(*t, owned);
    } else if (const Json* t2 = json_member(update, "text"); t2 && t2->is_string()) {
      c.text = take_text(*t2, owned);
    }
    c.message_id = json_opt_text(json_first_member(update, {"messageId", "message_id"}));
    c.thought = true;
    if (!c.text.empty()) evs.push_back(AcpEvent{std::move(c)});
  } else if (kind == "tool_call" || kind == "tool_call_update") {
    AcpEvent::ToolCall t;
    // These fields are read before the update is moved into the event, after which they would be
    // gone.
    t.tool_call_id = json_text(json_member(update, "toolCallId"));
    t.title = json_text(json_member(update, "title"));
    t.kind = json_text(json_member(update, "kind"));
    t.status = json_text(json_member(update, "status"));
    // Without an "update" member the update is the params themselves, whose "_meta" is still to be read.
    t.update = up ? take_or_copy(update, owned) : update;
    evs.push_back(AcpEvent{std::move(t)});
  } else if (kind == "task_backgrounded" || kind == "task_completed") {
    const Json* id = nullptr;
    if (kind == "task_backgrounded") {
      id = json_first_member(update, {"tool_call_id", "toolCallId", "task_id", "taskId"});
    } else {
      // A completed task is known first by the id in its snapshot, and by the tool call's id only
      // when no snapshot id is there. A backgrounded one goes by the tool call's id first.
      id = json_at(update, "/task_snapshot/task_id");
      if (!id) id = json_at(update, "/taskSnapshot/taskId");
      if (!id) id = json_first_member(update, {"tool_call_id", "toolCallId", "task_id"});
    }
    // Without a usable id there is nothing to release, so no event is made.
    if (id && id->is_string() && !id->get_ref<const std::string&>().empty()) {
      evs.push_back(AcpEvent{AcpEvent::TaskReleased{id->get<std::string>()}});
    }
  } else if (kind == "plan") {
    AcpEvent::Plan p;
    const Json* entries = json_member(update, "entries");
    p.entries = entries ? take_or_copy(*entries, owned) : Json::array();
    p.plan = json_opt_text(json_first_member(update, {"planContent", "plan_content", "content"}));
    evs.push_back(AcpEvent{std::move(p)});
  } else if (kind == "retry_state") {
    AcpEvent::RetryState r;
    r.attempt = json_count_u32(json_member(update, "attempt")).value_or(0);
    r.max_retries = json_count_u32(json_first_member(update, {"max_retries", "maxRetries"})).value_or(15);
    r.reason = json_text(json_member(update, "reason"));
    const Json* st = json_first_member(update, {"type", "status"});
    r.status = st && st->is_string() ? st->get<std::string>() : "retrying";
    evs.push_back(AcpEvent{std::move(r)});
  } else if (is_usage_kind(kind)) {
    if (auto u = parse_usage_update(kind, update)) evs.push_back(AcpEvent{std::move(*u)});
  } else if (is_compaction_kind(kind)) {
    if (auto c = parse_compaction_update(kind, update)) evs.push_back(AcpEvent{std::move(*c)});
    // Both parsers run on a compaction kind. The usage one declines when it finds only before and
    // after figures, so a second event appears just when the update carries usage of its own.
    if (auto u = parse_usage_update(kind, update)) evs.push_back(AcpEvent{std::move(*u)});
  } else if (kind == "goalUpdated" || kind == "goal_updated") {
    if (auto g = parse_goal_update(update)) evs.push_back(AcpEvent{std::move(*g)});
  } else if (kind == "hook_execution" || kind == "hookExecution" || kind == "hook_annotation" ||
             kind == "hookAnnotation") {
    evs.push_back(AcpEvent{parse_hook_update(kind, update)});
  } else if (starts_with(kind, "goal_") || (starts_with(kind, "goal") && kind.contains("update"))) {
    if (auto g = parse_goal_update(update)) evs.push_back(AcpEvent{std::move(*g)});
  } else {
    // An unknown kind is judged by its content. {"tokens_before": 9000, "tokens_after": 2000}
    // without a kind gives no usage but a compaction with the trigger "auto".
    if (auto u = parse_usage_update(kind, update)) evs.push_back(AcpEvent{std::move(*u)});
    if (update.is_object() && has_before_after(update)) {
      if (auto c = parse_compaction_update(kind, update)) {
        evs.push_back(AcpEvent{std::move(*c)});
        skip_context_fallback = true;
      }
    }
  }

  // Has to come after the branches, since the total in "_meta" is checked against the usage events
  // they have added.
  if (!skip_context_fallback && params.is_object()) add_context_size_usage(json_member(params, "_meta"), evs);
  return out;
}

}  // namespace

SessionUpdateEvents translate_session_update(const Json& params) { return translate_update(params, false); }

// Moves texts and updates out of params instead of copying them; the caller must not rely on the
// contents of params afterwards.
SessionUpdateEvents translate_session_update(Json&& params) { return translate_update(params, true); }

void add_context_size_usage(const Json* meta, std::vector<AcpEvent>& evs) {
  const Json* tt = json_member(meta, "totalTokens");
  add_context_size_total(tt ? tt : json_member(meta, "total_tokens"), evs);
}

void add_context_size_total(const Json* tt, std::vector<AcpEvent>& evs) {
  // An unsigned value is let through before the signed read, because one of 2^63 or more would
  // look negative as int64_t. Negative integers and values that are not numbers add nothing.
  if (!tt || !tt->is_number() || (tt->is_number_integer() && !tt->is_number_unsigned() && tt->get<int64_t>() < 0)) {
    return;
  }
  uint64_t n = json_count_u64(tt).value_or(0);
  bool dup = false;
  // A total that a usage event already reports is not repeated: with 1200 in the update and 1200
  // in "_meta" one event remains, while 1500 in "_meta" adds a second one with the source
  // "context_size".
  for (const auto& e : evs) {
    if (auto* u = e.get<AcpEvent::Usage>(); u && u->total_tokens == n) dup = true;
  }
  if (n > 0 && !dup) {
    AcpEvent::Usage u;
    u.total_tokens = n;
    u.source = "context_size";
    evs.push_back(AcpEvent{std::move(u)});
  }
}

}  // namespace morvet
