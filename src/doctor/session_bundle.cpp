// The diagnostic bundle of one chat session.
#include "doctor/session_bundle.hpp"

#include <fmt/format.h>

#include "agent_env/cli_run.hpp"
#include "cli_sessions/session_folders.hpp"
#include "core/file_io.hpp"
#include "core/named_thread.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"
#include "doctor/bundle_files.hpp"
#include "doctor/bundle_meta.hpp"
#include "doctor/bundle_redact.hpp"
#include "doctor/bundle_zip.hpp"
#include "doctor/save_dialog.hpp"
#include "doctor/streaming_probe.hpp"
#include "stores/projects.hpp"
#include "stores/redact.hpp"
#include "stores/sessions_index.hpp"
#include "stores/settings.hpp"
#include "stores/stored_secret_files.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// The three placeholders take the session id, the title and the generation time, in that order.
// The text is formatted through fmt::runtime, so a mismatch is not caught at compile time: an
// extra placeholder would throw when a bundle is written, and a literal brace added to the text
// must be doubled.
constexpr const char* kSessionReadme =
    "Morvet GUI session diagnostic bundle\n\nSession: {}\nTitle: {}\nGenerated: {}\n\nContents:\n"
    "- meta.json — export metadata (app/OS versions)\n"
    "- host/session_meta.json — App session index row\n"
    "- host/messages.json — full chat journal (redacted)\n"
    "- host/transcript.md — human-readable transcript\n"
    "- host/settings.json — app settings (secrets redacted)\n"
    "- host/runtime.json — live/parked process snapshot (if attached)\n"
    "- host/project.json — bound project (if any)\n"
    "- host/cli_probe.json — Morvet CLI discovery\n"
    "- logs/ — recent App log files (if present)\n"
    "- agent/ — Morvet session trail (events, history, terminal logs)\n\n"
    "Never includes secrets.json, OS keychain material, or raw API keys.\n"
    "Attach this zip when reporting bugs such as early end_turn / mid-task stop.\n";

// An unlisted role is returned as it is, so its messages still get a heading.
std::string role_label(const std::string& role) {
  if (role == "user") return "User";
  if (role == "assistant") return "Assistant";
  if (role == "tool") return "Tool";
  return role;
}

// No more than two newlines in a row anywhere.
std::string squeeze_blank_lines(const std::string& text) {
  // `run` counts the newlines in a row up to the current character, and the third and later ones
  // are dropped. "a\n\n\n\nb" becomes "a\n\nb", which leaves one empty line between the two.
  std::string out;
  out.reserve(text.size());
  size_t run = 0;
  for (char c : text) {
    run = c == '\n' ? run + 1 : 0;
    if (run <= 2) out.push_back(c);
  }
  return out;
}

// The trail's own entry text: JSON files masked value by value, the rest as text.
std::string redact_trail_text(const TrailEntry& e, const std::vector<std::string>& keys) {
  // The name is lowered so that "STATE.JSON" is masked as JSON too. The two suffixes exclude each
  // other, since a name ending in ".jsonl" does not end in ".json".
  const std::string lowered = ascii_lower(e.name);
  if (ends_with(lowered, ".json")) return redact_bundle_json_text(e.text, keys);
  if (ends_with(lowered, ".jsonl")) return redact_bundle_json_text(e.text, keys, true);
  return redact_secrets_with(e.text, keys);
}

}  // namespace

// Nothing is masked here: titles, paths and messages go in as stored. A caller that lets the text
// leave the machine must redact the result, as write_support_bundle does.
std::string build_transcript_markdown(std::string_view title, const std::optional<std::string>& project_name,
                                      const std::optional<std::string>& project_path, std::string_view session_id,
                                      const std::vector<ChatMessageStored>& messages) {
  std::vector<std::string> lines;
  const std::string_view shown_title = trim_unicode(title);
  lines.push_back(fmt::format("# {}", shown_title.empty() ? std::string_view("Untitled") : shown_title));
  lines.emplace_back();
  if (project_name && !project_name->empty()) lines.push_back("- Project: " + *project_name);
  if (project_path && !project_path->empty()) lines.push_back("- Path: " + *project_path);
  lines.push_back(fmt::format("- Session: {}", session_id));
  lines.push_back("- Exported: " + format_rfc3339_utc_offset(utc_now()));
  // Empty strings in `lines` turn into the blank lines that separate Markdown blocks once the list
  // is joined.
  lines.insert(lines.end(), {"", "---", ""});
  for (const auto& m : messages) {
    const std::string content(trim_unicode(m.content));
    const std::string thought(m.thought ? trim_unicode(*m.thought) : std::string_view());
    // Blank content and blank thought together drop the message before its heading is written,
    // even if it carries an error flag or a marker.
    if (content.empty() && thought.empty()) continue;
    // A tool message needs content of its own; a thought alone does not give it a section.
    if (m.role == "tool" && content.empty()) continue;
    lines.push_back("## " + role_label(m.role));
    lines.push_back("*" + format_rfc3339_utc_offset(m.createdAt) + "*");
    lines.emplace_back();
    // The empty line after the summary lets Markdown inside the thought be rendered, because
    // without it the text would still belong to the HTML block.
    if (!thought.empty()) lines.insert(lines.end(), {"<details>", "<summary>Thinking</summary>", "", thought, "", "</details>", ""});
    if (!content.empty()) lines.insert(lines.end(), {content, ""});
    if (m.isError) lines.insert(lines.end(), {"_error marker_", ""});
    if (m.marker) lines.insert(lines.end(), {fmt::format("_marker: {}_", *m.marker), ""});
  }
  // Squeezing runs over the joined text, so it also shortens long gaps inside the messages
  // themselves, including those in quoted code.
  std::string text = squeeze_blank_lines(join_lines(lines));
  if (!text.ends_with('\n')) text.push_back('\n');
  return text;
}

// The deadline is set before the thread starts, so starting it counts against `wait`. The thread
// owns the sender and its own copy of the path: it can still be running after this function has
// returned, when a captured reference would dangle.
Json probe_cli_for_export(const std::optional<std::string>& manual_path, std::chrono::milliseconds wait) {
  auto [tx, rx] = Channel<Json>::make();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  spawn_named_thread("export-cli-probe", [tx = std::move(tx), manual_path]() mutable {
    cli_probe_job(std::move(tx), manual_path);
  });
  if (auto answer = rx.receive_until(deadline)) return std::move(*answer);
  // `found` is null rather than false because the lookup gave no answer in time, which does not
  // mean that the CLI is missing.
  return Json{{"found", nullptr}, {"reason", "cli_probe_timeout"}, {"skipped", true},
              {"timeoutSecs", static_cast<uint64_t>(kExportCliProbeWait.count())}};
}

// Works in three stages: look up the session and what belongs to it, add the entries one by one,
// then finish the zip. The first entry that cannot be added ends the whole export with its error,
// so a path is returned only for a complete archive.
Result<fs::path> write_support_bundle(std::string_view session_id, const std::optional<Json>& runtime,
                                      std::chrono::milliseconds cli_probe_wait) {
  const std::string id(trim_unicode(session_id));
  if (id.empty()) return fail("session id is empty");
  std::optional<SessionMeta> meta;
  for (auto& m : load_sessions_index()) {
    if (m.id == id) {
      meta = std::move(m);
      break;
    }
  }
  // This check precedes the creation of the zip, so an unknown id leaves no file behind.
  if (!meta) return fail(fmt::format("session not found: {}", id));
  const std::vector<ChatMessageStored> messages = load_messages(id);
  const AppSettings settings = load_settings();
  // The project may be gone although the session still names it. The bundle then keeps `projectId`
  // in meta.json, with null name and path, and has no host/project.json.
  std::optional<Project> project;
  if (meta->projectId) {
    for (auto& p : load_projects()) {
      if (p.id == *meta->projectId) {
        project = std::move(p);
        break;
      }
    }
  }
  // Stays empty when the session has no agent session id or its folder is not found. The bundle is
  // still written; meta.json and agent/resolved.json record the absence.
  std::optional<fs::path> agent_dir;
  if (meta->agentSessionId) {
    agent_dir = find_cli_session_dir(*meta->agentSessionId, project ? std::optional(project->path) : std::nullopt,
                                     settings.sessionDataMode);
  }

  // Only the first 8 characters of the id go into the name: "3f2a9c01-77be" gives
  // "morvet-gui-session-3f2a9c01-" followed by the stamp.
  auto zip = create_bundle_zip(fmt::format("morvet-gui-session-{}-{}.zip", utf8_first_chars(id, 8), utc_file_stamp()));
  if (!zip) return fail(zip.error());
  // Loaded once and handed to the redaction calls below, so those entries are masked against the
  // same set of values.
  const std::vector<std::string> keys = stored_secret_values();
  auto add = [&](std::string_view name, std::string_view text) { return add_zip_text_entry(*zip, name, text); };

  SortedJson m = bundle_meta_base();
  m["kind"] = "session_diagnostic_bundle";
  m["sessionId"] = id;
  m["sessionTitle"] = meta->title;
  m["agentSessionId"] = json_or_null(meta->agentSessionId);
  m["projectId"] = json_or_null(meta->projectId);
  m["projectName"] = project ? SortedJson(project->name) : SortedJson(nullptr);
  m["projectPath"] = project ? SortedJson(project->path) : SortedJson(nullptr);
  m["sessionDataMode"] = settings.sessionDataMode;
  m["agentDirFound"] = agent_dir.has_value();
  m["messageCount"] = messages.size();
  m["hasRuntimeSnapshot"] = runtime.has_value();
  if (auto st = add("meta.json", pretty_json_text(m)); !st) return fail(st.error());
  if (auto st = add("host/session_meta.json", redact_bundle_json(Json(*meta), keys)); !st) return fail(st.error());
  {
    // Each message is copied into the list because the transcript below still needs `messages`;
    // the list itself is moved into the redaction.
    Json list = Json::array();
    for (const auto& msg : messages) list.push_back(Json(msg));
    if (auto st = add("host/messages.json", redact_bundle_json(std::move(list), keys)); !st) return fail(st.error());
  }
  const std::string transcript = build_transcript_markdown(
      meta->title, project ? std::optional(project->name) : std::nullopt,
      project ? std::optional(project->path) : std::nullopt, id, messages);
  // The finished text is masked as a whole, which also covers the title and the project path in
  // its head.
  if (auto st = add("host/transcript.md", redact_secrets_with(transcript, keys)); !st) return fail(st.error());
  // Every file of the bundle is read from what was opened and judged: no home's secret file, by its
  // place or its identity, goes in under another name.
  const PrivateFiles private_files = current_private_files();
  // Settings that cannot be read leave the entry out instead of failing the export.
  if (auto text = read_home_text(app_home_dir(), "settings.json", private_files)) {
    if (auto st = add("host/settings.json", redact_bundle_json_text(*text, keys)); !st) return fail(st.error());
  }
  // Without a snapshot the entry is missing, and `hasRuntimeSnapshot` in meta.json tells the
  // reader that this is expected.
  if (runtime) {
    if (auto st = add("host/runtime.json", pretty_json_text(SortedJson(*runtime))); !st) return fail(st.error());
  }
  if (project) {
    const SortedJson p{{"id", project->id},
                       {"name", project->name},
                       {"path", project->path},
                       {"trusted", project->trusted},
                       {"permissionPolicy", project->permissionPolicy ? SortedJson(*project->permissionPolicy)
                                                                      : SortedJson(nullptr)}};
    if (auto st = add("host/project.json", pretty_json_text(p)); !st) return fail(st.error());
  }
  // This can hold up the packing for as long as `cli_probe_wait`. A lookup that is too slow does
  // not fail the bundle; its "skipped" answer is stored as the entry.
  const SortedJson probe(probe_cli_for_export(settings.manualCliPath, cli_probe_wait));
  if (auto st = add("host/cli_probe.json", pretty_json_text(probe)); !st) return fail(st.error());
  auto logs = recent_log_files(app_home_dir() / "logs");
  if (!logs) return fail(logs.error());
  for (const auto& log : *logs) {
    // The file is addressed by its bare name within the logs folder, and only its tail, bounded by
    // kAppLogTailBytes, is asked for, which keeps large logs from swelling the zip.
    auto text = read_judged_tail(app_home_dir() / "logs", log.path.filename(), kAppLogTailBytes, private_files,
                                 PlaceRule::Ignore);
    // Two levels are checked in turn: an error ends the export, while a successful read that holds
    // no text just passes over this log.
    if (!text) return fail(text.error());
    if (!*text) continue;
    if (auto st = add("logs/" + log.name, redact_secrets_with(**text, keys)); !st) return fail(st.error());
  }
  if (agent_dir) {
    for (const auto& entry : choose_agent_trail(*agent_dir)) {
      if (auto st = add("agent/" + entry.name, redact_trail_text(entry, keys)); !st) return fail(st.error());
    }
  }
  // Written in either case, so an agent folder that was not found can be told apart from one that
  // was found but gave no trail entries.
  const SortedJson resolved =
      agent_dir ? SortedJson{{"pathExists", true}, {"resolvedPath", path_text(*agent_dir)}}
                : SortedJson{{"pathExists", false},
                             {"reason", "agent session directory not found (orphan, recycled, or never connected)"}};
  if (auto st = add("agent/resolved.json", pretty_json_text(resolved)); !st) return fail(st.error());
  const std::string readme =
      fmt::format(fmt::runtime(kSessionReadme), id, meta->title, format_rfc3339_utc_offset(utc_now()));
  if (auto st = add("README.txt", readme); !st) return fail(st.error());
  // Finishing comes after the last entry, and its failure is an error too, so the path below is
  // not handed out for an unfinished archive.
  if (auto st = zip->finish(); !st) return fail(fmt::format("finish zip: {}", st.error()));
  return zip->path();
}

// Packing runs on its own thread so that the caller can give up on it. On a timeout the worker is
// not stopped: it carries on and its result goes unused, which is why it holds copies of the id
// and the runtime description instead of references to the caller's arguments.
Result<Json> export_session_bundle(platform::Shell* shell, std::string_view session_id,
                                   const std::optional<Json>& runtime, std::chrono::milliseconds pack_limit,
                                   std::chrono::milliseconds cli_probe_wait) {
  const std::string id(trim_unicode(session_id));
  // Checked before the thread is started, so an empty id is answered at once.
  if (id.empty()) return fail("session id is empty");
  auto [tx, rx] = Channel<Result<fs::path>>::make();
  // The limit covers the packing alone. The Save dialog opens after the result has arrived, so a
  // user may take longer than 90 seconds to choose a place.
  const auto deadline = std::chrono::steady_clock::now() + pack_limit;
  // The result of the send is ignored because the receiver may already have given up by then.
  if (auto st = spawn_named_thread("session-bundle",
                                   [tx = std::move(tx), id, runtime, cli_probe_wait]() mutable {
                                     (void)tx.send(write_support_bundle(id, runtime, cli_probe_wait));
                                   });
      !st) {
    return fail(st.error());
  }
  // Three outcomes are nested here: an empty `written` means that no result arrived in time, an
  // error inside it is the one from write_support_bundle, and otherwise `**written` is the path of
  // the finished zip.
  auto written = rx.receive_until(deadline);
  if (!written) return fail("diagnostic export timed out while packing files (90s). Try again or free disk.");
  if (!*written) return fail(written->error());
  // The name given here has no stamp and is only a fallback: pick_save_path proposes the zip's own
  // stamped name whenever that is usable.
  return pick_save_path(shell, **written, "Save session diagnostic bundle",
                        fmt::format("morvet-gui-session-{}.zip", utf8_first_chars(id, 8)), "Zip", {"zip"});
}

}  // namespace morvet
