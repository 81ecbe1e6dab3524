// The allowlisted views and patches of the agent home's config.toml: codebase indexing, privacy, agent configuration.
#include "agent_config/config_views.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agent_config/toml_lines.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

// Reads config.toml into three views (codebase indexing, privacy, agent configuration) and writes
// back a fixed set of keys. Each view is built twice over from the same text: one pass over the
// scanned key lines fills the values, another over the line document collects a preview that is
// masked before it leaves. Each patch refuses the shared mode first, then sets its keys inside one
// read-edit-write cycle, where a key without a value is left as it stands. The indexing and
// privacy patches then read the file again for the view they return, while the agent configuration
// patch returns only the normalized permission mode.
constexpr const char* kViewsLog = "morvet_gui_lib::agent_config_views";

const char* bool_word(bool b) { return b ? "true" : "false"; }

// The head fields go straight into the object of the view, so the view's own keys must not reuse
// these five names.
void put_head(Json& j, const ConfigViewHead& h) {
  j["path"] = h.path;
  j["zivoHome"] = h.zivo_home;
  j["mode"] = h.mode;
  j["writable"] = h.writable;
  j["fileExists"] = h.file_exists;
}

// Writable is decided by an exact match with "independent", so callers pass the word from
// session_mode_word and not the raw mode: "Independent" given here would come out as not writable.
ConfigViewHead make_head(const fs::path& path, const fs::path& home, std::string_view mode_word, bool exists) {
  return {path_text(path), path_text(home), std::string(mode_word), mode_word == "independent", exists};
}

// The config of the mode's agent, as the views read it.
struct ModeConfig {
  fs::path path;
  fs::path home;
  std::string word;
  CappedConfigText text;
};
// The mode is reduced to its word once, and both the path and the home are looked up by that word,
// so the head and the text read cannot disagree about the mode.
ModeConfig read_mode_config(std::string_view session_data_mode) {
  ModeConfig m;
  m.word = std::string(session_mode_word(session_data_mode));
  // Only the independent mode prepares the app home. A failure is ignored here because the capped
  // read reports a file it cannot get as not existing, and the view is still built.
  if (m.word == "independent") (void)ensure_app_home();
  m.path = agent_config_toml_path(m.word);
  m.home = agent_home_dir(m.word);
  m.text = read_config_text_capped(m.path);
  return m;
}

// A value that is no boolean leaves the field alone, so of several lines for one key the last
// valid one counts: true followed by "maybe" stays true.
void set_bool(std::optional<bool>& field, std::string_view value) {
  if (auto b = parse_toml_bool(value)) field = *b;
}

}  // namespace

void put_config_view_head(Json& j, const ConfigViewHead& h) { put_head(j, h); }

ConfigViewHead make_config_view_head(const fs::path& path, const fs::path& home, std::string_view mode_word,
                                     bool exists) {
  return make_head(path, home, mode_word, exists);
}

// The parts are moved out of the local value, which is not used again after this line.
ModeConfigText read_config_for_mode(std::string_view session_data_mode) {
  ModeConfig m = read_mode_config(session_data_mode);
  return {std::move(m.path), std::move(m.home), std::move(m.word), std::move(m.text)};
}

// ---- codebase indexing ----

Json to_json(const CodebaseIndexingView& v) {
  Json j = Json::object();
  put_head(j, v.head);
  j["kind"] = v.kind;
  j["enabled"] = json_or_null(v.enabled);
  j["customRaw"] = json_or_null(v.custom_raw);
  // This and inventsEmbeddings below are fixed answers, not taken from the config text.
  j["cliDefault"] = true;
  j["effectiveEnabled"] = v.effective_enabled;
  j["redactedPreview"] = v.redacted_preview;
  j["inventsEmbeddings"] = false;
  return j;
}

// Works only on the text and flags handed in and reads no file itself, so the load and the patch
// can share it.
CodebaseIndexingView build_codebase_indexing_view(const fs::path& path, const fs::path& agent_home,
                                                  std::string_view mode_word, const std::string& text, bool exists) {
  CodebaseIndexingView v;
  v.head = make_head(path, agent_home, mode_word, exists);
  for (const auto& l : scan_config_lines(text)) {
    // The table is optional, and an empty optional never equals "features", so a codebase_indexing
    // line above the first header is skipped.
    if (l.table != "features" || l.key != "codebase_indexing") continue;
    if (auto b = parse_toml_bool(l.value)) {
      v.enabled = *b;
      // Each branch clears the other field, so at most one of the two is set and the last usable
      // line decides: true followed by "local" ends as custom "local" with no boolean. An empty
      // value changes neither.
      v.custom_raw.reset();
    } else if (std::string raw = toml_value_text(l.value); !raw.empty()) {
      v.custom_raw = raw;
      v.enabled.reset();
    }
  }
  v.kind = v.custom_raw ? "custom" : (!v.enabled ? "unset" : "bool");
  // Only an explicit false turns indexing off. An unset optional compares unequal to false, so a
  // missing key gives true, and so does a custom value.
  v.effective_enabled = !(v.enabled == false && !v.custom_raw);
  std::string preview;
  bool inside = false, has_key = false;
  // A second pass is needed because the scan above drops the headers, comments and blank lines
  // that the preview shows.
  const TomlDocument doc(text);
  for (size_t i = 0; i < doc.size(); ++i) {
    const TomlLine l = doc.line(i);
    if (l.is_header()) {
      // Every header decides afresh, so the lines of a following table are left out, and a second
      // [features] header would be taken in again.
      inside = l.name == "features";
      if (inside) fmt::format_to(std::back_inserter(preview), "{}\n", l.trimmed);
      continue;
    }
    if (!inside) continue;
    const bool key_line = starts_with(l.trimmed, "codebase_indexing");
    // Other keys of the table are left out of the preview; only the indexing line and the blanks
    // and comments around it are kept.
    if (key_line || l.kind == TomlLineKind::Blank || l.kind == TomlLineKind::Comment) {
      fmt::format_to(std::back_inserter(preview), "{}\n", l.text);
    }
    has_key = has_key || key_line;
  }
  // Masked like every other preview: a comment in the table may still carry a pasted token.
  v.redacted_preview = has_key ? redact_config_secrets(preview) : "";
  return v;
}

CodebaseIndexingView load_codebase_indexing_view(std::string_view session_data_mode) {
  const ModeConfig m = read_mode_config(session_data_mode);
  return build_codebase_indexing_view(m.path, m.home, m.word, m.text.text, m.text.exists);
}

Result<CodebaseIndexingView> patch_codebase_indexing_config(std::string_view session_data_mode,
                                                            std::optional<bool> enabled) {
  // The shared mode is refused even when there is no value to set, so a caller never gets a view
  // back from a patch in that mode.
  if (is_shared_session_mode(session_data_mode) || !enabled) {
    if (is_shared_session_mode(session_data_mode)) {
      return fail(fmt::format("{} codebase_indexing", kSharedModeEditRefusal));
    }
    // Without a value there is nothing to write, and the current state is the answer.
    return load_codebase_indexing_view(session_data_mode);
  }
  auto path = patch_agent_home_config(
      session_data_mode, "codebase_indexing",
      "agent_codebase_indexing: on-disk config contains [REDACTED]; writing patch carefully",
      [&](const std::string& text) {
        // The edit works from the text it is given and keeps no state between calls, because the
        // cycle may start again with newer text when another program has saved the file meanwhile.
        return upsert_toml_section_key(text, "features", "codebase_indexing", bool_word(*enabled), false);
      });
  if (!path) return fail(path.error());
  log::info(kViewsLog, "agent_codebase_indexing: saved [features].codebase_indexing path={} enabled={}",
            path_text(*path), *enabled);
  // The file is read again instead of reusing the edited text, so the view shows what is on disk
  // now. The literal "independent" holds because the shared mode returned above.
  const CappedConfigText t = read_config_text_capped(*path);
  return build_codebase_indexing_view(*path, app_agent_home_dir(), "independent", t.text, t.exists);
}

// ---- privacy ----

namespace {

// Ties a table and key of the file to a member of PrivacyValues. The member pointer works on any
// PrivacyValues, so the same row fills the view and reads the patch.
struct PrivacyRow {
  const char* table;
  const char* key;
  const char* log_field;
  std::optional<bool> PrivacyValues::*field;
};
// The rows drive the scan, the check for an empty patch and the write. The JSON fields, the log
// arguments and the table names of the preview are spelled out separately, so a new row needs
// those places extended too.
constexpr PrivacyRow kPrivacyRows[] = {
    {"features", "telemetry", "telemetry", &PrivacyValues::telemetry},
    {"telemetry", "trace_upload", "trace_upload", &PrivacyValues::trace_upload},
    {"telemetry", "mixpanel_enabled", "mixpanel", &PrivacyValues::mixpanel_enabled},
    {"harness", "disable_codebase_upload", "disable_codebase_upload", &PrivacyValues::disable_codebase_upload},
    {"harness", "disable_workspace_teleport", "disable_workspace_teleport",
     &PrivacyValues::disable_workspace_teleport},
};

// Keeps "not part of this patch" apart from false in the log lines.
std::string opt_bool_text(const std::optional<bool>& v) { return v ? bool_word(*v) : "none"; }

}  // namespace

Json to_json(const PrivacyConfigView& v) {
  Json j = Json::object();
  put_head(j, v.head);
  j["telemetry"] = json_or_null(v.values.telemetry);
  j["traceUpload"] = json_or_null(v.values.trace_upload);
  j["mixpanelEnabled"] = json_or_null(v.values.mixpanel_enabled);
  j["disableCodebaseUpload"] = json_or_null(v.values.disable_codebase_upload);
  j["disableWorkspaceTeleport"] = json_or_null(v.values.disable_workspace_teleport);
  j["redactedPreview"] = v.redacted_preview;
  j["cliPrivacyCommand"] = "/privacy";
  return j;
}

PrivacyConfigView build_privacy_config_view(const fs::path& path, const fs::path& agent_home,
                                            std::string_view mode_word, const std::string& text, bool exists) {
  PrivacyConfigView v;
  v.head = make_head(path, agent_home, mode_word, exists);
  for (const auto& l : scan_config_lines(text)) {
    for (const auto& row : kPrivacyRows) {
      // Both the table and the key must match, since "telemetry" is a key of [features] as well as
      // the name of a table.
      if (l.table == row.table && l.key == row.key) set_bool(v.values.*row.field, l.value);
    }
  }
  std::string preview;
  bool inside = false, has_header = false;
  const TomlDocument doc(text);
  for (size_t i = 0; i < doc.size(); ++i) {
    const TomlLine l = doc.line(i);
    if (l.is_header()) {
      // These are the tables the rows above use. Here the preview takes over every line of them,
      // not just the listed keys.
      inside = l.name == "features" || l.name == "telemetry" || l.name == "harness";
      if (inside) {
        // A blank line is put between tables but not before the first one.
        if (has_header) preview.push_back('\n');
        fmt::format_to(std::back_inserter(preview), "{}\n", l.trimmed);
        has_header = true;
      }
      continue;
    }
    if (inside) fmt::format_to(std::back_inserter(preview), "{}\n", l.text);
  }
  // Masking runs over the finished preview because whole tables were copied, including keys and
  // comments this view knows nothing about.
  v.redacted_preview = redact_config_secrets(preview);
  return v;
}

PrivacyConfigView load_privacy_config_view(std::string_view session_data_mode) {
  const ModeConfig m = read_mode_config(session_data_mode);
  return build_privacy_config_view(m.path, m.home, m.word, m.text.text, m.text.exists);
}

Result<PrivacyConfigView> patch_privacy_config(std::string_view session_data_mode, const PrivacyValues& set) {
  if (is_shared_session_mode(session_data_mode)) return fail(fmt::format("{} privacy keys", kSharedModeEditRefusal));
  // A patch with no value set skips the write cycle and just gives the current view. A value of
  // false counts as set, because has_value is asked and not the boolean.
  const bool any = std::any_of(std::begin(kPrivacyRows), std::end(kPrivacyRows),
                               [&](const PrivacyRow& r) { return (set.*r.field).has_value(); });
  if (!any) return load_privacy_config_view(session_data_mode);
  auto path = patch_agent_home_config(
      session_data_mode, "privacy keys", "agent_privacy: on-disk config contains [REDACTED]; writing patch carefully",
      [&](const std::string& text) {
        // Each row edits the result of the row before it, so all keys reach the file in one write
        // or none does.
        std::string out = text;
        for (const auto& r : kPrivacyRows) {
          // The condition tests whether the optional holds a value: false is written as false,
          // while an empty one leaves the existing line untouched and does not remove it.
          if (const auto& v = set.*r.field) out = upsert_toml_section_key(out, r.table, r.key, bool_word(*v), false);
        }
        return out;
      });
  if (!path) return fail(path.error());
  log::info(kViewsLog,
            "agent_privacy: saved allowlisted privacy keys path={} telemetry={} trace_upload={} mixpanel={} "
            "disable_codebase_upload={} disable_workspace_teleport={}",
            path_text(*path), opt_bool_text(set.telemetry), opt_bool_text(set.trace_upload),
            opt_bool_text(set.mixpanel_enabled), opt_bool_text(set.disable_codebase_upload),
            opt_bool_text(set.disable_workspace_teleport));
  const CappedConfigText t = read_config_text_capped(*path);
  return build_privacy_config_view(*path, app_agent_home_dir(), "independent", t.text, t.exists);
}

// ---- agent configuration edit ----

bool AgentConfigEditPatch::empty() const {
  // Every field of the patch must be listed here, since the write returns early on an empty patch
  // and a field left out would be dropped when it is the only one set.
  return !permission_mode && !yolo && !subagents_enabled && !memory_enabled && !workflows_enabled &&
         !auto_wake_enabled && !two_pass_compaction_enabled && !lsp_tools_enabled && !codebase_indexing &&
         !remote_fetch;
}

Json to_json(const AgentConfigEditView& v) {
  Json j = Json::object();
  put_head(j, v.head);
  j["permissionMode"] = json_or_null(v.permission_mode);
  j["yolo"] = json_or_null(v.yolo);
  j["subagentsEnabled"] = json_or_null(v.subagents_enabled);
  j["memoryEnabled"] = json_or_null(v.memory_enabled);
  j["workflowsEnabled"] = json_or_null(v.workflows_enabled);
  j["autoWakeEnabled"] = json_or_null(v.auto_wake_enabled);
  j["twoPassCompactionEnabled"] = json_or_null(v.two_pass_compaction_enabled);
  j["lspToolsEnabled"] = json_or_null(v.lsp_tools_enabled);
  j["codebaseIndexing"] = json_or_null(v.codebase_indexing);
  j["remoteFetch"] = json_or_null(v.remote_fetch);
  j["redactedPreview"] = v.redacted_preview;
  return j;
}

namespace {

// Selects tables for the preview only; which keys are read or written is decided in the view
// builder and the write below.
bool is_edit_section(std::string_view name) {
  return name == "ui" || name == "memory" || name == "features" || name == "subagents" || name == "workflows";
}
bool is_edit_top_key(std::string_view key) {
  return key == "two_pass_compaction_enabled" || key == "workflows_enabled" || key == "auto_wake_enabled";
}

}  // namespace

// The path and home are those of the agent home whatever the mode word is. In the shared mode the
// view therefore still shows the private config, marked as not writable.
AgentConfigEditView build_agent_config_edit_view_from(std::string_view mode_word, const std::string& text,
                                                      bool exists) {
  AgentConfigEditView v;
  v.head = make_head(agent_home_config_path(), app_agent_home_dir(), mode_word, exists);
  // The flag makes lines after a header with an empty name count as top level again, which the top
  // test below relies on.
  for (const auto& l : scan_config_lines(text, true)) {
    const std::string table = l.table.value_or("");
    const bool top = !l.table;
    const std::string& k = l.key;
    if (table == "ui" && k == "permission_mode") {
      // The text is kept as it stands in the file, without normalizing, so a view can show a mode
      // the patch would refuse.
      if (std::string raw = toml_value_text(l.value); !raw.empty()) v.permission_mode = raw;
    } else if (table == "ui" && k == "yolo") {
      set_bool(v.yolo, l.value);
    } else if (table == "subagents" && k == "enabled") {
      set_bool(v.subagents_enabled, l.value);
    } else if (table == "memory" && k == "enabled") {
      set_bool(v.memory_enabled, l.value);
    } else if ((top && k == "workflows_enabled") || (table == "workflows" && k == "enabled")) {
      set_bool(v.workflows_enabled, l.value);
    } else if ((top && k == "auto_wake_enabled") || (table == "features" && k == "auto_wake")) {
      set_bool(v.auto_wake_enabled, l.value);
    } else if ((top && k == "two_pass_compaction_enabled") || (table == "features" && k == "two_pass_compaction")) {
      set_bool(v.two_pass_compaction_enabled, l.value);
    } else if (table == "features" && k == "lsp_tools") {
      set_bool(v.lsp_tools_enabled, l.value);
    } else if (table == "features" && k == "codebase_indexing") {
      set_bool(v.codebase_indexing, l.value);
    } else if (table == "features" && k == "remote_fetch") {
      set_bool(v.remote_fetch, l.value);
    }
  }
  const TomlDocument doc(text);
  std::string preview;
  // The index is shared by both loops: the first stops on the first header without passing it, and
  // the second starts on that same line. Without headers the second loop does not run.
  size_t i = 0;
  for (; i < doc.size(); ++i) {
    const TomlLine l = doc.line(i);
    if (l.is_header()) break;
    // A line without '=' is its own key here.
    const std::string_view key = l.kind == TomlLineKind::KeyValue ? l.key : l.trimmed;
    // Above the first header only the three known top-level keys are shown; other lines there,
    // comments included, stay out of the preview.
    if (is_edit_top_key(key)) fmt::format_to(std::back_inserter(preview), "{}\n", l.trimmed);
  }
  bool inside = false;
  for (; i < doc.size(); ++i) {
    const TomlLine l = doc.line(i);
    if (l.is_header()) {
      inside = is_edit_section(l.name);
      if (inside) {
        if (!preview.empty()) preview.push_back('\n');
        fmt::format_to(std::back_inserter(preview), "{}\n", l.trimmed);
      }
      continue;
    }
    if (inside) fmt::format_to(std::back_inserter(preview), "{}\n", l.text);
  }
  v.redacted_preview = redact_config_secrets(preview);
  return v;
}

// Reads the agent home's file in either mode, unlike the other two loads, which follow the mode to
// its own config. The mode only sets the word in the head.
AgentConfigEditView build_agent_config_edit_view(std::string_view session_data_mode) {
  (void)ensure_app_home();
  const CappedConfigText t = read_config_text_capped(agent_home_config_path());
  return build_agent_config_edit_view_from(session_mode_word(session_data_mode), t.text, t.exists);
}

Result<std::string> normalize_permission_mode(std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  std::string n = ascii_lower(trimmed);
  // Underscores, spaces and tabs each become a hyphen, so " Accept_Edits " is trimmed and lowered
  // to "accept_edits", turns into "accept-edits" and gives acceptEdits.
  std::replace_if(n.begin(), n.end(), [](char c) { return c == '_' || c == ' ' || c == '\t'; }, '-');
  // Several spellings fold into one stored form, so "ask" is written to the file as "default".
  if (n == "ask" || n == "default") return std::string("default");
  if (n == "auto") return std::string("auto");
  if (n == "dontask" || n == "dont-ask") return std::string("dontAsk");
  if (n == "acceptedits" || n == "accept-edits") return std::string("acceptEdits");
  if (n == "alwaysapprove" || n == "always-approve" || n == "yolo" || n == "bypasspermissions") {
    return std::string("always-approve");
  }
  return fail(fmt::format("unsupported permission_mode \u201c{}\u201d (allowed: default, acceptEdits, auto, dontAsk, "
                          "always-approve)",
                          trimmed));
}

// Anything that cannot be normalized falls back to "ask" instead of failing, and "default" reaches
// the same answer through the last return. "YOLO" becomes "always-approve" first and then
// "always_approve".
std::string permission_mode_to_policy(std::string_view text) {
  const auto mode = normalize_permission_mode(text);
  if (!mode) return "ask";
  if (*mode == "auto") return "auto";
  if (*mode == "dontAsk") return "dont_ask";
  if (*mode == "acceptEdits") return "accept_edits";
  if (*mode == "always-approve") return "always_approve";
  return "ask";
}

Result<std::optional<std::string>> write_agent_config_edit(std::string_view session_data_mode,
                                                           const AgentConfigEditPatch& p) {
  if (is_shared_session_mode(session_data_mode)) return fail(kSharedModeEditRefusal);
  // An empty patch succeeds without touching the file. The empty optional it returns is also what
  // a written patch without a permission mode gives, so it does not tell whether a write took
  // place.
  if (p.empty()) return std::optional<std::string>{};
  std::optional<std::string> mode;
  if (p.permission_mode) {
    // The mode is checked before the cycle starts, so an unsupported one fails the whole patch and
    // none of its other keys is written.
    auto m = normalize_permission_mode(*p.permission_mode);
    if (!m) return fail(m.error());
    mode = *m;
  }
  auto path = patch_agent_home_config(
      session_data_mode, "", "agent_config_edit: on-disk config contains [REDACTED]; writing patch carefully",
      [&](const std::string& text) {
        std::string s = text;
        auto sec = [&](const char* table, const char* key, const std::optional<bool>& v) {
          if (v) s = upsert_toml_section_key(s, table, key, bool_word(*v), false);
        };
        auto top = [&](const char* key, const std::optional<bool>& v) {
          if (v) s = upsert_toml_top_level_key(s, key, bool_word(*v));
        };
        // The mode is written quoted because a bare word is no TOML value; the booleans go in
        // unquoted.
        if (mode) s = upsert_toml_section_key(s, "ui", "permission_mode", *mode, true);
        sec("ui", "yolo", p.yolo);
        sec("subagents", "enabled", p.subagents_enabled);
        sec("memory", "enabled", p.memory_enabled);
        // Settings with two spellings are written in both. The view takes the last valid line, so
        // updating only one could leave an older partner further down to decide the value.
        sec("workflows", "enabled", p.workflows_enabled);
        top("workflows_enabled", p.workflows_enabled);
        top("auto_wake_enabled", p.auto_wake_enabled);
        sec("features", "auto_wake", p.auto_wake_enabled);
        sec("features", "two_pass_compaction", p.two_pass_compaction_enabled);
        top("two_pass_compaction_enabled", p.two_pass_compaction_enabled);
        sec("features", "lsp_tools", p.lsp_tools_enabled);
        sec("features", "codebase_indexing", p.codebase_indexing);
        sec("features", "remote_fetch", p.remote_fetch);
        return s;
      });
  if (!path) return fail(path.error());
  log::info(kViewsLog,
            "agent_config_edit: saved allowlisted keys path={} permission_mode={} yolo={} subagents={} memory={} "
            "workflows={} auto_wake={} two_pass={}",
            path_text(*path), mode.value_or("none"), opt_bool_text(p.yolo), opt_bool_text(p.subagents_enabled),
            opt_bool_text(p.memory_enabled), opt_bool_text(p.workflows_enabled), opt_bool_text(p.auto_wake_enabled),
            opt_bool_text(p.two_pass_compaction_enabled));
  return mode;
}

}  // namespace morvet
