// The MCP doctor run and the reading of its report.
#include "extensions/mcp_doctor.hpp"

#include <fmt/format.h>

#include <thread>

#include "agent_env/cli_probe.hpp"
#include "agent_env/cli_run.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "mcp/bearer.hpp"
#include "stores/redact.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

constexpr const char* kDoctorLog = "morvet_gui_lib::hooks_setup_p2";

// Trimmed; longer than n characters: the first n and "…".
std::string doctor_cut(std::string_view text, size_t n) {
  const std::string_view t = trim_unicode(text);
  if (utf8_char_count(t) <= n) return std::string(t);
  return utf8_first_chars(t, n) + "\u2026";
}

// Missing, non-string and blank values all come back as nothing, so a row leaves the key out
// instead of carrying an empty text.
std::optional<std::string> doctor_trimmed_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  std::string t(trim_unicode(it->get_ref<const std::string&>()));
  if (t.empty()) return std::nullopt;
  return t;
}

// Copies the string as it stands, untrimmed; a missing key or another type adds nothing to the
// row.
void doctor_put_text(Json& out, const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string()) out[key] = *it;
}

// Only a JSON true counts. A text "true" or the number 1 reads as false, so a malformed flag
// cannot make a server healthy.
bool doctor_is_true(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

Json doctor_report(bool ok, uint32_t total, uint32_t healthy, Json servers, Json sources) {
  Json r = Json::object();
  r["ok"] = ok;
  // The counts are unsigned, so the comparison keeps the subtraction from wrapping around. With a
  // total of 3 and 2 healthy, unhealthy is 1.
  r["summary"] = Json{{"total", total}, {"healthy", healthy}, {"unhealthy", total >= healthy ? total - healthy : 0}};
  r["servers"] = std::move(servers);
  r["sources"] = std::move(sources);
  return r;
}

// What an output that holds no readable report is answered with: no rows, and the masked text.
Json doctor_unreadable(std::string_view text) {
  Json r = doctor_report(false, 0, 0, Json::array(), Json::array());
  // Masking comes before the cut: a secret split at character 800 might no longer be recognised.
  r["rawText"] = utf8_first_chars(trim_unicode(redact_secrets(text)), 800);
  return r;
}

// The caller must have checked that `s` is an object with a string "name"; at() and get_ref would
// throw otherwise.
Json read_doctor_server(const Json& s) {
  Json row = Json::object();
  row["name"] = std::string(trim_unicode(s.at("name").get_ref<const std::string&>()));
  doctor_put_text(row, s, "transport");
  doctor_put_text(row, s, "target");
  doctor_put_text(row, s, "source");
  row["healthy"] = doctor_is_true(s, "healthy");
  Json checks = Json::array();
  if (auto c = s.find("checks"); c != s.end() && c->is_array()) {
    for (const auto& ck : *c) {
      if (!ck.is_object()) continue;
      Json one = Json::object();
      auto label = ck.find("label");
      // A check without a string label is still shown, under the plain label "check".
      one["label"] = label != ck.end() && label->is_string() ? *label : Json("check");
      one["passed"] = doctor_is_true(ck, "passed");
      if (auto d = doctor_trimmed_text(ck, "detail")) one["detail"] = *d;
      if (auto h = doctor_trimmed_text(ck, "hint")) one["hint"] = *h;
      checks.push_back(std::move(one));
    }
  }
  row["checks"] = std::move(checks);
  return row;
}

// Needs a "path" in `s`, which the caller checks. The status comes in two shapes: the text
// "missing" gives that status and no count, while {"status": "ok", "server_count": 3} gives "ok"
// and a serverCount of 3. Anything else leaves "unknown".
Json read_doctor_source(const Json& s) {
  Json row = Json::object();
  row["path"] = s.at("path");
  auto st = s.find("status");
  std::string status = "unknown";
  std::optional<uint32_t> count;
  if (st != s.end() && st->is_object()) {
    if (auto inner = st->find("status"); inner != st->end() && inner->is_string()) status = inner->get<std::string>();
    // The JSON value may hold a whole number as unsigned or signed, so both are accepted. A
    // negative or fractional count leaves serverCount out.
    if (auto n = st->find("server_count"); n != st->end() && n->is_number_unsigned()) {
      count = static_cast<uint32_t>(n->get<uint64_t>());
    } else if (n != st->end() && n->is_number_integer() && n->get<int64_t>() >= 0) {
      count = static_cast<uint32_t>(n->get<int64_t>());
    }
  } else if (st != s.end() && st->is_string()) {
    status = st->get<std::string>();
  }
  row["status"] = status;
  if (count) row["serverCount"] = *count;
  return row;
}

}  // namespace

std::string_view extract_json_object_span(std::string_view text) {
  const size_t first = text.find('{');
  if (first == std::string_view::npos) return text;
  // Text around the report is dropped: in `x {"a":{}} y` the depth goes 1, 2, 1, 0 and the span is
  // `{"a":{}}`. The scan goes on after a return to zero, so a later balanced object extends the
  // span.
  long depth = 0;
  std::optional<size_t> last;
  for (size_t i = first; i < text.size(); ++i) {
    if (text[i] == '{') {
      ++depth;
    } else if (text[i] == '}') {
      if (--depth == 0) last = i;
    }
  }
  if (!last) return text;
  return text.substr(first, *last - first + 1);
}

namespace {

// The answer to a CLI that says it knows no such server (anywhere in its text): the guiding row for a
// named server, none otherwise; nothing when the text does not say so.
std::optional<Json> doctor_not_found(std::string_view text, const std::optional<std::string>& name) {
  // Both phrases must occur, in any ASCII case, but they need not be next to each other.
  const std::string lower = ascii_lower(text);
  if (lower.find("not found") != std::string::npos && lower.find("mcp server") != std::string::npos) {
    Json servers = Json::array();
    if (name) {
      Json row = Json::object();
      row["name"] = *name;
      row["source"] = "agent-home";
      row["healthy"] = false;
      row["checks"] = Json::array({Json{
          {"label", "server present"},
          {"passed", false},
          {"detail", fmt::format("MCP server '{}' not found under active agent home. It may only exist in ~/.morvet "
                                 "(terminal CLI). Re-add in App or re-run doctor after sync.",
                                 *name)},
          {"hint", "Independent mode uses App agent-home; add HTTP MCP there or re-run doctor (auto-mirrors from "
                   "~/.morvet)."}}});
      servers.push_back(std::move(row));
    }
    Json r = doctor_report(false, 1, 0, std::move(servers), Json::array());
    r["rawText"] = doctor_cut(redact_secrets(text), 400);
    return r;
  }
  return std::nullopt;
}

}  // namespace

Json parse_mcp_doctor_output(std::string_view text, const std::optional<std::string>& name) {
  // Asked before any parsing, so the CLI's message is answered with the guiding row even when the
  // text also holds braces.
  if (auto not_found = doctor_not_found(text, name)) return std::move(*not_found);
  auto parsed = parse_json(extract_json_object_span(text));
  if (!parsed) return doctor_unreadable(text);
  Json servers = Json::array(), sources = Json::array();
  uint32_t healthy = 0;
  if (parsed->is_object()) {
    if (auto s = parsed->find("servers"); s != parsed->end() && s->is_array()) {
      for (const auto& one : *s) {
        if (!one.is_object()) continue;
        auto n = one.find("name");
        // A server without a usable name is left out before counting, so the totals match the rows
        // that are returned.
        if (n == one.end() || !n->is_string() || trim_unicode(n->get_ref<const std::string&>()).empty()) continue;
        Json row = read_doctor_server(one);
        if (row["healthy"].get<bool>()) ++healthy;
        servers.push_back(std::move(row));
      }
    }
    if (auto s = parsed->find("sources"); s != parsed->end() && s->is_array()) {
      for (const auto& one : *s) {
        if (!one.is_object()) continue;
        auto p = one.find("path");
        if (p == one.end() || !p->is_string() || p->get_ref<const std::string&>().empty()) continue;
        sources.push_back(read_doctor_source(one));
      }
    }
  }
  // Taken before `servers` is moved into the report. The counts come from the rows read here, not
  // from a summary in the CLI's output: with 3 rows and 2 healthy, ok is false; with no rows, 0
  // equals 0 and ok is true.
  const auto total = static_cast<uint32_t>(servers.size());
  return doctor_report(healthy == total, total, healthy, std::move(servers), std::move(sources));
}

Result<Json> run_mcp_doctor(const std::optional<std::string>& name_in, std::chrono::milliseconds wait) {
  const AppSettings settings = load_settings();
  const AgentCliResolution cli = resolve_agent_cli(settings.manualCliPath);
  if (!cli.found || !cli.path) return fail("Morvet CLI not found");
  // Has to precede the run, since the doctor looks at the agent home and would not see servers
  // mirrored later.
  if (size_t n = mirror_user_mcp_to_agent_home(settings.sessionDataMode); n > 0) {
    log::info(kDoctorLog, "mcp doctor: mirrored {} HTTP MCP server(s) into agent-home", n);
  }
  const fs::path home = agent_home_dir(settings.sessionDataMode);
  std::vector<std::string> args{"mcp", "doctor", "--json"};
  std::optional<std::string> name;
  if (name_in) {
    const std::string t(trim_unicode(*name_in));
    if (!t.empty()) {
      // The explicit length 3 puts the NUL character into the searched set; a view made from the
      // bare literal would end before it. A leading "-" would be read by the CLI as an option.
      if (t.front() == '-' || t.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
        return fail("invalid MCP server name");
      }
      args.push_back(t);
      name = t;
    }
  }
  auto [tx, rx] = Channel<CliRunOutcome>::make();
  // The job kills the CLI's group at the limit and reaps it before reporting, so a timed-out doctor
  // leaves nothing running behind the answer.
  CliJobInput in{*cli.path, args, home, std::nullopt, wait, kMcpDoctorOutputBytes};
  (void)start_cli_job(run_cli_job_with_home_var_and_proxy, std::move(tx), std::move(in));
  // Waits longer than the job's own limit by the kill grace, so that the job has time to kill the
  // CLI and report. Having no outcome by then is answered as a timeout too.
  const auto outcome = rx.receive_until(std::chrono::steady_clock::now() + wait + kCliKillGrace);
  if (!outcome || outcome->timed_out) return fail(fmt::format("morvet mcp doctor timed out after {}s", kMcpDoctorSecs));
  if (!outcome->finished) {
    return fail(fmt::format("Failed to run morvet mcp doctor: {}", doctor_cut(redact_secrets(outcome->error), 240)));
  }
  // The std::string copy must be made in this statement: trim_unicode gives a view into the
  // temporary that utf8_lossy returns. The lossy conversion also copes with a character split at
  // the byte cap.
  const std::string out(trim_unicode(utf8_lossy(outcome->stdout_bytes)));
  const std::string err(trim_unicode(utf8_lossy(outcome->stderr_bytes)));
  // A stream cut at the cap wrote something, blank as its kept part may be.
  const bool from_out = !out.empty() || outcome->stdout_dropped > 0;
  const std::string& text = from_out ? out : err;
  // Only the stream that is answered from matters: dropped stderr bytes do not spoil a report read
  // whole from stdout.
  const bool cut = (from_out ? outcome->stdout_dropped : outcome->stderr_dropped) > 0;
  if (text.empty() && !cut) return fail("mcp doctor returned no output");
  // A cut output is text that holds no readable report: the servers past the cut are unknown, and what
  // is left could read healthy. Its kept head that says the server is unknown is answered as that,
  // which no later byte can take back. The runner logged the cut.
  if (cut) {
    if (auto not_found = doctor_not_found(text, name)) return std::move(*not_found);
    return doctor_unreadable(text);
  }
  return parse_mcp_doctor_output(text, name);
}

}  // namespace morvet
