// Searching the agent CLI's sessions: the CLI's own `sessions search` (JSON or text answer) completed
// from the on-disk listing, with a local filter over the listing as the fallback.
#include "cli_sessions/search.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <unordered_map>

#include "agent_env/child_env.hpp"
#include "agent_env/cli_run.hpp"
#include "agent_runs/run_child.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/text_util.hpp"
#include "session_manager/tool_identity.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWarnTarget = "session";
constexpr size_t kExcerptChars = 240;

// The order is the priority: an object holding both "sessionId" and "id" is known by its
// "sessionId". The four lists below work the same way.
constexpr const char* kIdNames[] = {"agentSessionId", "agent_session_id", "sessionId", "session_id", "id"};
constexpr const char* kTitleNames[] = {"title",          "summary",         "generatedTitle",
                                       "generated_title", "sessionSummary", "session_summary"};
constexpr const char* kPromptNames[] = {"firstPrompt", "first_prompt", "prompt", "firstUserPrompt",
                                        "first_user_prompt"};
constexpr const char* kStatusNames[] = {"status", "location", "source"};
constexpr const char* kUpdatedNames[] = {"updatedLabel", "updatedAt", "updated_at",
                                         "updated",      "lastActiveAt", "last_active_at"};

// Walks the names in order and answers the first value that is a string with something left after
// trimming. Numbers, nulls and blank strings are passed over, so {"title": "  ", "summary": "Fix"}
// read with the title names gives "Fix". A value that is not an object answers nothing.
template <size_t N>
std::optional<std::string> first_text_field(const Json& v, const char* const (&names)[N]) {
  if (!v.is_object()) return std::nullopt;
  for (const char* n : names) {
    auto it = v.find(n);
    if (it == v.end() || !it->is_string()) continue;
    const std::string_view t = trim_unicode(it->get_ref<const std::string&>());
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

std::string fallback_title(std::string_view id) {
  // The ids are ASCII in practice; cut at a character boundary all the same.
  return "CLI " + utf8_first_chars(id, 8);
}

// An element without a usable id is dropped, because the id is what merge_with_listing looks
// sessions up by. Order and repeated ids are kept. Since the id is not blank here, the fallback
// keeps the title from being empty.
std::vector<CliSearchMatch> search_hits_from_values(const Json& candidates) {
  std::vector<CliSearchMatch> out;
  for (const Json& c : candidates) {
    auto id = first_text_field(c, kIdNames);
    if (!id) continue;
    CliSearchMatch m;
    m.id = *id;
    m.title = first_text_field(c, kTitleNames).value_or(fallback_title(*id));
    m.firstPrompt = first_text_field(c, kPromptNames);
    m.status = first_text_field(c, kStatusNames);
    m.updated = first_text_field(c, kUpdatedNames);
    out.push_back(std::move(m));
  }
  return out;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Tests for hex digits in groups of 8-4-4-4-12 with dashes at 8, 13, 18 and 23. The length test
// comes first so that the loop stays in bounds. What follows the 36th byte is not looked at;
// parse_search_hits_text reads it as status and time.
bool header_shaped(std::string_view t) {
  if (t.size() < 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    const bool dash_pos = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_pos ? t[i] != '-' : !is_hex(t[i])) return false;
  }
  return true;
}

// The session being collected while parse_search_hits_text walks the lines under its header;
// finish_text_hit turns it into a match.
struct OpenTextHit {
  std::string id;
  std::vector<std::string> lines;
  std::optional<std::string> status;
  std::optional<std::string> updated;
};

std::optional<std::string> non_blank(std::string_view s) {
  const std::string_view t = trim_unicode(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The first collected line is the title and the others, joined by newlines, are the prompt: "Fix
// build", "run make", "then test" give the title "Fix build" and the prompt "run make\nthen test".
// With one line there is no prompt, with none the title comes from the id.
CliSearchMatch finish_text_hit(OpenTextHit&& open) {
  std::vector<std::string> lines;
  for (const std::string& l : open.lines) {
    if (auto t = non_blank(l)) lines.push_back(*t);
  }
  CliSearchMatch m;
  // Moved before the title is chosen, so the fallback below has to read m.id; open.id no longer
  // holds the text.
  m.id = std::move(open.id);
  m.title = lines.empty() ? fallback_title(m.id) : lines.front();
  if (lines.size() >= 2) {
    std::string prompt;
    for (size_t i = 1; i < lines.size(); ++i) {
      if (i > 1) prompt.push_back('\n');
      prompt += lines[i];
    }
    m.firstPrompt = std::move(prompt);
  }
  m.status = std::move(open.status);
  m.updated = std::move(open.updated);
  return m;
}

// Drops a carriage return only where a newline follows; one standing alone stays in the text.
std::string replace_crlf(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

// The first user prompt of a chat history, cut to its first 500 characters.
std::optional<std::string> first_user_prompt(const std::string& dir) {
  const fs::path path = fs::path(dir) / "chat_history.jsonl";
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  auto text = read_utf8_file(path);
  if (!text) return std::nullopt;
  for (const Json& line : json_object_lines(*text)) {
    // "type" decides when the line has it; "role" is looked at only in its absence. A line whose
    // "type" is something else is therefore skipped even if its "role" is "user".
    auto kind = line.find("type");
    if (kind == line.end()) kind = line.find("role");
    if (kind == line.end() || !kind->is_string() || kind->get_ref<const std::string&>() != "user") continue;
    auto content = line.find("content");
    // A user line without readable text does not end the search; the next user line is tried.
    const std::string text_value(trim_unicode(content == line.end() ? std::string() : content_to_text(*content)));
    if (text_value.empty()) continue;
    const std::string prompt = strip_user_query(text_value).value_or(text_value);
    return utf8_first_chars(prompt, kCliSearchPromptChars);
  }
  return std::nullopt;
}

// Joins the CLI's matches with the on-disk listing by id and keeps the CLI's order. If the listing
// fails the map stays empty and the rows are built from the CLI's answer alone. The listing is
// capped, so an old session can miss from it and take that path too.
std::vector<CliSessionSearchHit> merge_with_listing(const std::vector<CliSearchMatch>& matches,
                                                    std::string_view session_data_mode, const std::string& home_text) {
  std::unordered_map<std::string, CliSessionEntry> listed;
  if (auto all = list_cli_sessions(session_data_mode)) {
    for (CliSessionEntry& e : *all) listed[e.agentSessionId] = std::move(e);
  }
  std::vector<CliSessionSearchHit> rows;
  for (const CliSearchMatch& m : matches) {
    CliSessionSearchHit h;
    h.source = "cli";
    h.status = m.status;
    auto it = listed.find(m.id);
    if (it != listed.end()) {
      // Copied, not moved: if the CLI names the same id twice, the second row still finds a whole
      // entry.
      h.entry = it->second;
      if (!m.title.empty()) h.entry.title = m.title;
      // Here the disk wins, unlike for title and prompt: the CLI's time may be a free-form label,
      // so it fills in only when the listing has none.
      if (h.entry.updatedAt.empty()) h.entry.updatedAt = m.updated.value_or("");
      if (m.firstPrompt) h.entry.firstPrompt = m.firstPrompt;
    } else {
      h.entry.agentSessionId = m.id;
      h.entry.title = m.title;
      h.entry.updatedAt = m.updated.value_or("");
      h.entry.sourceHome = home_text;
      h.entry.firstPrompt = m.firstPrompt;
    }
    rows.push_back(std::move(h));
  }
  return rows;
}

// The CLI's matches, or the failure text that sends the search to the local filter.
Result<std::vector<CliSearchMatch>> ask_cli(const std::string& cli_path, const std::string& home_text,
                                            const std::string& query, uint32_t n,
                                            std::chrono::milliseconds run_limit) {
  auto failed = [](const CliSearchRunOutput& o) {
    return fmt::format("morvet sessions search failed: {}", error_output_excerpt(o.stderr.empty() ? o.stdout : o.stderr));
  };
  // The first run asks for JSON. A second run may follow, each with its own run_limit, so a search
  // can take up to twice that: 50 s at the default of 25 s.
  auto first = run_cli_sessions_search(cli_path, home_text, query, n, true, run_limit);
  if (!first) return fail(first.error());
  // A readable JSON answer settles it, whatever the exit status, and an empty list counts as an
  // answer.
  if (auto parsed = parse_search_hits_json(first->stdout)) return std::move(*parsed);
  // Otherwise a rejected option, or an answer worth asking again without "--json", runs the search once more.
  if (!is_cli_option_rejected(first->stderr, "")) {
    // With the option accepted, output that is not JSON is tried as text and returned if it has
    // hits or the run succeeded. A failed run without output ends here as an error. What remains
    // goes on to the second run: a success with no output, or a failure whose text held no hits.
    if (!trim_unicode(first->stdout).empty()) {
      auto text_hits = parse_search_hits_text(first->stdout);
      if (!text_hits.empty() || first->success) return text_hits;
    } else if (!first->success) {
      return fail(failed(*first));
    }
  }
  auto second = run_cli_sessions_search(cli_path, home_text, query, n, false, run_limit);
  if (!second) return fail(second.error());
  // Output from a failed run is still read. If it holds no hits the result is an empty list, not
  // an error, and search_cli_sessions then turns to the local filter without a warning.
  if (second->success || !trim_unicode(second->stdout).empty()) {
    if (auto parsed = parse_search_hits_json(second->stdout)) return std::move(*parsed);
    return parse_search_hits_text(second->stdout);
  }
  return fail(failed(*second));
}

}  // namespace

void to_json(Json& j, const CliSessionSearchHit& h) {
  // Has to come first: the entry's own to_json assigns a fresh object to j, which would wipe keys
  // set before it.
  to_json(j, h.entry);
  if (h.status) j["status"] = *h.status;
  j["source"] = h.source;
}

// Absent gives 40, 0 gives 1, 250 gives 100. A zero is raised to one, so it does not mean "no
// limit".
uint32_t effective_search_limit(std::optional<uint32_t> limit) {
  if (!limit) return kCliSearchDefaultLimit;
  if (*limit == 0) return 1;
  return std::min(*limit, kCliSearchMaxLimit);
}

Result<CliSearchRunOutput> run_cli_sessions_search(const std::string& cli_path, const std::string& home_text,
                                                   const std::string& query, uint32_t limit, bool json,
                                                   std::chrono::milliseconds run_limit) {
  // Options first and "--" before the query, so a query such as "--help" is searched for, not obeyed.
  std::vector<std::string> args = {"sessions", "search", "-n", std::to_string(limit)};
  if (json) args.push_back("--json");
  args.push_back("--");
  args.push_back(query);
  Command cmd(cli_path, std::move(args));
  prepare_child_env(cmd);
  // The same home the caller derives from the session data mode, so the CLI searches the store
  // that list_cli_sessions lists.
  cmd.set_env("MORVET_HOME", home_text);
  cmd.stdin_mode = Stdio::Null;
  cmd.new_process_group = true;  // the kill at the limit reaches whatever the CLI started
  // Failing to run and running out of time are errors. A non-zero exit is not: it comes back as
  // success = false with both streams, because ask_cli may still find hits in them.
  auto out = run_child_output(std::move(cmd), run_limit, kCliSearchOutputBytes);
  if (!out) return fail(fmt::format("Failed to run morvet sessions search: {}", out.error()));
  if (out->timed_out) {
    return fail(fmt::format("morvet sessions search timed out after {}s",
                            std::chrono::duration_cast<std::chrono::seconds>(run_limit).count()));
  }
  return CliSearchRunOutput{utf8_lossy(out->stdout_bytes), utf8_lossy(out->stderr_bytes), out->status.success()};
}

// Nothing and an empty list mean different things to ask_cli: nothing sends it on to the text
// reader, an empty list is a final answer without matches.
std::optional<std::vector<CliSearchMatch>> parse_search_hits_json(std::string_view stdout_text) {
  const std::string_view t = trim_unicode(stdout_text);
  // Checking the first character turns away plain text, and bare JSON strings or numbers, before a
  // parse is tried.
  if (t.empty() || (t.front() != '{' && t.front() != '[')) return std::nullopt;
  const Json v = parse_json_or_discarded(t);
  if (v.is_discarded()) return std::nullopt;
  if (v.is_array()) return search_hits_from_values(v);
  if (v.is_object()) {
    // The first of these keys that holds an array is taken even when that array is empty; later
    // keys are then not looked at.
    for (const char* k : {"sessions", "results", "items", "data", "hits"}) {
      auto it = v.find(k);
      if (it != v.end() && it->is_array()) return search_hits_from_values(*it);
    }
    // An object that carries an id itself is one hit, wrapped in an array so that the same reader
    // handles it.
    if (first_text_field(v, kIdNames)) return search_hits_from_values(Json::array({v}));
  }
  return std::nullopt;
}

// Reads line by line: an unindented line starting with an id opens a session, the lines after it
// are collected, and the next header, a "total:" line or the end of the text closes it. Lines
// before the first header belong to no session and are dropped.
std::vector<CliSearchMatch> parse_search_hits_text(std::string_view stdout_text) {
  const std::string text = replace_crlf(stdout_text);
  std::vector<CliSearchMatch> out;
  if (trim_unicode(text).empty()) return out;
  OpenTextHit open;
  bool is_open = false;
  // Does nothing to the output while no session is open, so it can be called at the first header
  // and after the loop. The reset gives the next session empty fields after the move.
  auto finish = [&] {
    if (is_open) out.push_back(finish_text_hit(std::move(open)));
    open = OpenTextHit{};
    is_open = false;
  };
  size_t pos = 0;
  // With "<=" and pos set one past each newline, a last line without a newline is read too; pos
  // then becomes size + 1 and the loop ends.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    const std::string_view line(text.data() + pos, nl - pos);
    pos = nl + 1;
    const std::string_view t = trim_unicode(line);
    if (t.empty()) continue;
    const std::string lower = ascii_lower(t);
    if (starts_with(lower, "total:")) break;
    if (starts_with(lower, "warning:") || starts_with(lower, "error:")) continue;
    // Taken from the raw line, since the trimmed one has lost its indent. It keeps an indented
    // title or prompt that happens to begin with an id from opening a new session.
    const bool indented = starts_with(line, "  ") || starts_with(line, "\t");
    if (header_shaped(t) && !indented) {
      finish();
      is_open = true;
      open.id = std::string(t.substr(0, 36));
      const std::string_view rest = trim_unicode(t.substr(36));
      if (!rest.empty()) {
        const size_t close = rest.find(')');
        // After the id, "(local) 2 days ago" gives the status "local" and the time "2 days ago".
        // Here close is 6, so the 5 characters from index 1 are the status. Without a leading "("
        // and a ")", the whole rest is the time.
        if (rest.front() == '(' && close != std::string_view::npos) {
          open.status = non_blank(rest.substr(1, close - 1));
          open.updated = non_blank(rest.substr(close + 1));
        } else {
          open.updated = std::string(rest);
        }
      }
      continue;
    }
    if (!is_open) continue;
    // The first collected line must be indented. Once there is one, unindented lines are taken as
    // well, so a prompt that wraps to the left margin stays whole.
    if (indented || !open.lines.empty()) open.lines.emplace_back(t);
  }
  finish();
  return out;
}

std::string error_output_excerpt(std::string_view text) {
  const std::string t(trim_unicode(text));
  const std::string cut = utf8_first_chars(t, kExcerptChars);
  // The cut text is a prefix of the whole, so fewer bytes means something was dropped; text of
  // exactly 240 characters gets no ellipsis.
  return cut.size() < t.size() ? cut + "\xE2\x80\xA6" : t;
}

Result<std::vector<CliSessionSearchHit>> filter_cli_sessions_locally(std::string_view query, uint32_t limit,
                                                                     std::string_view session_data_mode) {
  const std::string needle = ascii_lower(trim_unicode(query));
  std::vector<CliSessionSearchHit> rows;
  // An empty needle would be found in every text and match the whole listing.
  if (needle.empty()) return rows;
  auto listed = list_cli_sessions(session_data_mode);
  if (!listed) return fail(listed.error());
  // Only ASCII letters are folded, on both sides: "FIX" finds "fix", while accented letters must
  // agree exactly.
  auto has = [&](std::string_view hay) { return ascii_lower(hay).find(needle) != std::string::npos; };
  for (CliSessionEntry& e : *listed) {
    if (rows.size() >= limit) break;
    // Read before the title is tested because the prompt also goes into the row. This costs one
    // history file per session looked at, which is why the limit is checked first.
    std::optional<std::string> prompt = first_user_prompt(e.dir);
    const bool match = has(e.title) || has(e.agentSessionId) || (e.cwd && !e.cwd->empty() && has(*e.cwd)) ||
                       (prompt && has(*prompt));
    if (!match) continue;
    CliSessionSearchHit h;
    // Moved only after the tests above have read e; the prompt is then set on the moved entry.
    h.entry = std::move(e);
    h.entry.firstPrompt = std::move(prompt);
    h.status = "local";
    h.source = "local";
    rows.push_back(std::move(h));
  }
  return rows;
}

// Asks the CLI first when its path names a regular file and completes its matches from the
// listing. Without a CLI, after a failed run, or when the CLI finds nothing, the local filter
// answers instead, with the same trimmed query and limit. A CLI failure is logged and not
// returned; an error reaching the caller comes from the local listing.
Result<std::vector<CliSessionSearchHit>> search_cli_sessions(std::string_view query, std::optional<uint32_t> limit,
                                                             std::string_view session_data_mode,
                                                             const std::optional<std::string>& cli_path,
                                                             std::chrono::milliseconds run_limit) {
  const std::string q(trim_unicode(query));
  if (q.empty()) return std::vector<CliSessionSearchHit>{};
  const uint32_t n = effective_search_limit(limit);
  const std::string home_text = path_text(agent_home_dir(session_data_mode));
  std::error_code ec;
  if (cli_path && fs::is_regular_file(*cli_path, ec)) {
    auto matches = ask_cli(*cli_path, home_text, q, n, run_limit);
    if (!matches) {
      if (log_enabled(LogLevel::Warn, kWarnTarget)) {
        log_emit(LogLevel::Warn, kWarnTarget, "morvet sessions search failed; falling back to local filter",
                 {{"error", matches.error()}});
      }
    } else if (!matches->empty()) {
      return merge_with_listing(*matches, session_data_mode, home_text);
    }
  }
  return filter_cli_sessions_locally(q, n, session_data_mode);
}

}  // namespace morvet
