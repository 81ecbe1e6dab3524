// The CLI-made session exports: preparation, the killed-at-its-limit run, the trace and the markdown.
#include "doctor/cli_export.hpp"

#include <fmt/format.h>

#include "agent_env/cli_probe.hpp"
#include "core/file_io.hpp"
#include "core/json_strict.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "doctor/bundle_zip.hpp"
#include "doctor/private_export.hpp"
#include "doctor/save_dialog.hpp"
#include "stores/redact.hpp"
#include "stores/sessions_index.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kTraceLocalSecs = 90;
constexpr uint64_t kTraceUploadSecs = 180;
constexpr uint64_t kMarkdownExportSecs = 60;

std::string first8(std::string_view id) { return std::string(id.substr(0, std::min<size_t>(8, id.size()))); }

std::string redacted_trimmed(std::string_view text) { return std::string(trim_unicode(redact_secrets(text))); }

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

Result<CliExportTarget> prepare_cli_export(std::string_view session_id,
                                           const std::optional<std::string>& live_agent_session_id) {
  const std::vector<SessionMeta> index = load_sessions_index();
  const SessionMeta* meta = nullptr;
  for (const auto& m : index) {
    if (m.id == session_id) {
      meta = &m;
      break;
    }
  }
  if (!meta) return fail(fmt::format("session not found: {}", session_id));
  std::string agent_sid;
  if (live_agent_session_id) agent_sid = *live_agent_session_id;
  else if (meta->agentSessionId) agent_sid = std::string(trim_unicode(*meta->agentSessionId));
  if (agent_sid.empty())
    return fail("No agent session linked. Start a conversation first so the App has an agent session id.");
  const AppSettings settings = load_settings();
  const AgentCliResolution cli = resolve_agent_cli(settings.manualCliPath);
  if (!cli.found || !cli.path) return fail("Morvet CLI not found");
  return CliExportTarget{agent_sid, *cli.path, agent_home_dir(settings.sessionDataMode)};
}

Result<CliRunOutput> run_cli_export(const std::string& cli, const std::vector<std::string>& args,
                                    const fs::path& agent_home, uint64_t limit_secs, std::chrono::milliseconds limit,
                                    const CliExportTexts& texts) {
  // An answer after the limit means the CLI can no longer write a late archive that a later export
  // would pick up.
  auto got = run_cli_job_and_wait(run_cli_job_with_home_var, CliJobInput{cli, args, agent_home, std::nullopt, limit});
  if (!got || got->timed_out) return fail(fmt::vformat(texts.timed_out, fmt::make_format_args(limit_secs)));
  const std::string redacted = got->finished ? std::string() : redacted_trimmed(got->error);
  if (!got->finished) return fail(fmt::vformat(texts.failed_to_run, fmt::make_format_args(redacted)));
  CliRunOutput out;
  out.stdout = std::string(trim_unicode(utf8_lossy(got->stdout_bytes)));
  out.stderr = std::string(trim_unicode(utf8_lossy(got->stderr_bytes)));
  out.success = got->exit_code == 0 && got->signal == 0;
  if (!out.success) {
    const std::string& said = !out.stderr.empty() ? out.stderr : !out.stdout.empty() ? out.stdout : std::string(texts.fallback);
    return fail(utf8_first_chars(redacted_trimmed(said), 1200));
  }
  return out;
}

bool trace_upload_reported(const std::optional<Json>& report) {
  if (!report || !report->is_object()) return false;
  const Json& r = *report;
  if (auto it = r.find("uploaded"); it != r.end() && it->is_boolean() && it->get<bool>()) return true;
  if (auto it = r.find("status"); it != r.end() && it->is_string()) {
    const std::string s = ascii_lower(trim_unicode(it->get_ref<const std::string&>()));
    if (s == "upload_complete" || s == "upload-complete" || s == "ok_uploaded" || s == "uploaded") return true;
  }
  for (const char* key : {"remote_url", "upload_url", "share_url", "object_path"}) {
    auto it = r.find(key);
    if (it != r.end() && it->is_string() && !trim_unicode(it->get_ref<const std::string&>()).empty()) return true;
  }
  return false;
}

Result<Json> export_session_trace(platform::Shell* shell, std::string_view session_id,
                                  const std::optional<std::string>& live_agent_session_id, bool local_only,
                                  CliExportLimits limits) {
  auto target = prepare_cli_export(session_id, live_agent_session_id);
  if (!target) return fail(target.error());
  // The CLI writes the archive into this user's private folder: a predictable name in the shared
  // temporary folder could be claimed (or linked elsewhere) by another local user first.
  const auto dir = private_export_dir();
  if (!dir) return fail("Failed to run morvet trace: no private temporary folder");
  const std::string short_id = first8(target->agent_session_id);
  const fs::path archive = *dir / fmt::format("zivo-trace-{}-{}.tar.gz", short_id, utc_file_stamp());
  std::vector<std::string> args{"trace", target->agent_session_id};
  if (local_only) args.emplace_back("--local");
  args.insert(args.end(), {"-o", path_text(archive), "--json"});
  const uint64_t secs = local_only ? kTraceLocalSecs : kTraceUploadSecs;
  auto run = run_cli_export(target->cli_path, args, target->agent_home, secs,
                            limits.wait.value_or(std::chrono::seconds(secs)),
                            {"Failed to run morvet trace: {}", "morvet trace timed out after {}s", "morvet trace failed"});
  if (!run) return fail(run.error());
  std::optional<Json> report;
  if (auto doc = parse_json(run->stdout)) report = std::move(*doc);
  const bool uploaded = !local_only && trace_upload_reported(report);
  fs::path found;
  if (is_file(archive)) {
    found = archive;
  } else if (report && report->is_object() && report->contains("local_path") && (*report)["local_path"].is_string() &&
             is_file((*report)["local_path"].get<std::string>())) {
    found = (*report)["local_path"].get<std::string>();
  } else {
    const std::string said = run->stdout.empty() ? std::string("archive file not created")
                                                 : utf8_first_chars(redacted_trimmed(run->stdout), 400);
    return fail("morvet trace succeeded but archive missing: " + said);
  }
  auto saved = pick_save_path(shell, found, "Save session trace", fmt::format("zivo-trace-{}.tar.gz", short_id),
                              "Trace archive", {"tar.gz", "gz", "tgz"});
  if (!saved) return fail(saved.error());
  (*saved)["localOnly"] = local_only;
  if (uploaded) (*saved)["uploaded"] = true;
  return *saved;
}

Result<Json> export_session_markdown(std::string_view session_id,
                                     const std::optional<std::string>& live_agent_session_id,
                                     CliExportLimits limits) {
  auto target = prepare_cli_export(session_id, live_agent_session_id);
  if (!target) return fail(target.error());
  const auto dir = private_export_dir();
  if (!dir) return fail("Failed to run morvet export: no private temporary folder");
  const fs::path out_path =
      *dir / fmt::format("zivo-export-{}-{}.md", first8(target->agent_session_id), utc_file_stamp());
  auto run = run_cli_export(target->cli_path, {"export", target->agent_session_id, path_text(out_path)},
                            target->agent_home, kMarkdownExportSecs,
                            limits.wait.value_or(std::chrono::seconds(kMarkdownExportSecs)),
                            {"Failed to run morvet export: {}", "morvet export timed out after {}s", "morvet export failed"});
  if (!run) return fail(run.error());
  std::string markdown;
  if (is_file(out_path)) {
    auto text = read_whole_file(out_path, kJournalFileCap);
    if (text && !is_valid_utf8(*text)) text = fail(std::string("stream did not contain valid UTF-8"));
    if (!text) return fail("Failed to read morvet export output: " + redact_secrets(text.error()));
    std::error_code ec;
    fs::remove(out_path, ec);
    markdown = std::move(*text);
  } else {
    markdown = run->stdout;
    if (markdown.empty()) return fail("morvet export succeeded but produced no markdown");
  }
  if (trim_unicode(markdown).empty()) return fail("morvet export produced empty markdown");
  return Json{{"ok", true}, {"markdown", markdown}, {"agentSessionId", target->agent_session_id}, {"source", "cli"}};
}

}  // namespace morvet
