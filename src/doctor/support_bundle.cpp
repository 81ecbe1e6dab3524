// The application-wide support bundle.
#include "doctor/support_bundle.hpp"

#include <fmt/format.h>

#include "core/file_io.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "doctor/bundle_files.hpp"
#include "doctor/bundle_meta.hpp"
#include "doctor/bundle_redact.hpp"
#include "doctor/bundle_zip.hpp"
#include "doctor/report.hpp"
#include "doctor/save_dialog.hpp"
#include "stores/projects.hpp"
#include "stores/redact.hpp"
#include "stores/sessions_index.hpp"
#include "stores/stored_secret_files.hpp"

namespace morvet {

namespace fs = std::filesystem;

// Gathers the diagnostic texts into one zip and then offers that file for saving. The stored
// secret values are read once and handed to the redaction of the doctor report, settings, stall
// timeline and logs; the metadata and the README are added as they are. An entry that cannot be
// added ends the assembly with an error text, while absent settings or an empty log result merely
// leave their entry out. The path is returned only after the zip has been finished.
const std::string_view kSupportBundleReadme =
    "Morvet GUI support bundle\n\nContents:\n"
    "- doctor.json — health checks (paths only, no keys)\n"
    "- settings.json — app settings with secrets redacted\n"
    "- meta.json — app/OS versions and counts\n"
    "- stall-timeline.json — optional Reliability-center stall snapshot (redacted)\n"
    "- logs/ — recent log files (redacted, size-capped)\n\n"
    "This archive never includes secrets.json or account auth snapshots.\n";

namespace {

// Adds an entry with the support bundle's own messages: "zip {what}: {}" and "write {what}: {}".
Status add_support_entry(BundleZip& zip, std::string_view name, std::string_view what, std::string_view text) {
  // The add call answers with an error object on failure and with nothing on success, so a set
  // value is the bad case here, the reverse of a Status. A failure at the start of the doctor
  // entry reads "zip doctor: ...", a later one "write doctor: ...".
  if (auto e = zip.add(name, text)) return fail(fmt::format("{} {}: {}", e->at_start ? "zip" : "write", what, e->text));
  return {};
}

}  // namespace

Result<fs::path> assemble_support_bundle(std::string_view doctor_text, const std::optional<std::string>& stall_timeline) {
  const fs::path home = app_home_dir();
  auto zip = create_bundle_zip(fmt::format("morvet-gui-support-{}.zip", utc_file_stamp()));
  if (!zip) return fail(zip.error());
  const std::vector<std::string> keys = stored_secret_values();
  if (auto st = add_support_entry(*zip, "doctor.json", "doctor", redact_bundle_json_text(doctor_text, keys)); !st) {
    return fail(st.error());
  }
  const PrivateFiles private_files = current_private_files();
  // Settings that cannot be read give no entry and no error, so the bundle can still be made
  // without them.
  if (auto text = read_home_text(home, "settings.json", private_files)) {
    if (auto st = add_support_entry(*zip, "settings.json", "settings", redact_bundle_json_text(*text, keys)); !st) {
      return fail(st.error());
    }
  }
  SortedJson meta = bundle_meta_base();
  meta["dataRootExists"] = is_directory_path(home);
  // Sessions and projects add only their number to the metadata, not their names or paths.
  meta["sessionCount"] = load_sessions_index().size();
  meta["projectCount"] = load_projects().size();
  meta["hasStallTimeline"] = stall_timeline.has_value();
  if (auto st = add_support_entry(*zip, "meta.json", "meta", pretty_json_text(meta)); !st) return fail(st.error());
  if (stall_timeline) {
    // The cut is a view into the caller's string, so that string has to stay alive until the
    // redaction has produced its own text.
    const std::string_view cut = utf8_cut_bytes(trim_unicode(*stall_timeline), kStallTimelineMaxBytes);
    if (auto st = add_support_entry(*zip, "stall-timeline.json", "stall-timeline", redact_bundle_json_text(cut, keys));
        !st) {
      return fail(st.error());
    }
  }
  auto logs = recent_log_files(home / "logs");
  if (!logs) return fail(logs.error());
  for (const auto& log : *logs) {
    auto text =
        read_judged_tail(home / "logs", log.path.filename(), kAppLogTailBytes, private_files, PlaceRule::Ignore);
    // Two levels are checked: a failed read ends the whole bundle, while a successful read without
    // a text skips just this log.
    if (!text) return fail(text.error());
    if (!*text) continue;
    // Logs are plain lines, so they go through the text redaction rather than the JSON one used
    // for the other entries, with the same secret values.
    if (auto st = add_support_entry(*zip, "logs/" + log.name, "log " + log.name, redact_secrets_with(**text, keys));
        !st) {
      return fail(st.error());
    }
  }
  if (auto st = add_support_entry(*zip, "README.txt", "readme", kSupportBundleReadme); !st) return fail(st.error());
  if (auto st = zip->finish(); !st) return fail(fmt::format("finish zip: {}", st.error()));
  return zip->path();
}

Result<Json> export_support_bundle(platform::Shell* shell, const std::optional<std::string>& doctor_json,
                                   const std::optional<std::string>& stall_timeline_json) {
  // A report of only whitespace counts as not given and leads to a fresh one; a usable report is
  // passed on untrimmed.
  const bool given = doctor_json && !trim_unicode(*doctor_json).empty();
  const std::string doctor_text =
      given ? *doctor_json : pretty_json_text(build_doctor_report());
  std::optional<std::string> timeline;
  // A blank timeline becomes an absent one, so the bundle has no stall-timeline.json and its
  // metadata says hasStallTimeline false.
  if (stall_timeline_json && !trim_unicode(*stall_timeline_json).empty()) timeline = *stall_timeline_json;
  auto zip = assemble_support_bundle(doctor_text, timeline);
  // The dialog opens only for a finished zip; an assembly error is returned before the user is
  // asked for a place.
  if (!zip) return fail(zip.error());
  return pick_save_path(shell, *zip, "Save support bundle", "morvet-gui-support.zip", "Zip", {"zip"});
}

}  // namespace morvet
