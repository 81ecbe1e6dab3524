// The image-tool block hook of the agent home: its declaration and script, installed or removed to
// match the route, the inject setting and the official credentials.
#include "account/conjure_hook.hpp"

#include <filesystem>

#include "account/aux_services.hpp"
#include "agent_config/agent_home_config.hpp"
#include "core/file_io.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "providers/config_tables.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

constexpr const char* kHookLog = "morvet_gui_lib::conjure_hook";
constexpr const char* kConjureReason =
    "Native Conjure tools (image_gen/image_edit/image_to_video/reference_to_video) are blocked on custom main \u2014 "
    "agent-home has no official zOD auth. Immediately call use_tool with tool_name official-aux__image_gen (or "
    "official-aux__image_edit / official-aux__image_to_video / official-aux__reference_to_video). If needed, "
    "search_tool query image_gen or official-aux conjure first. Do NOT fall back to PIL/code art. After a successful "
    "official-aux media tool, report the absolute path as plain text \u2014 do NOT read_file the image (text-only "
    "main models crash on image_url).";
constexpr const char* kReadImageReason =
    "read_file on image files is blocked on custom text-only main: tool results embed image_url and the relay API "
    "returns 400 (unknown variant image_url). Report the absolute path as plain text for the user/UI. Vision is "
    "already provided via Host vision or official-aux__vision_describe \u2014 do not re-open generated PNG/JPG/WebP.";

std::string doubled_backslashes(std::string_view s) {
  std::string out;
  for (char c : s) {
    out.push_back(c);
    if (c == '\\') out.push_back('\\');
  }
  return out;
}

// Writes the file unless it already holds exactly this text; true when it wrote.
Result<bool> write_if_changed(const fs::path& path, const std::string& text) {
  if (auto old = read_whole_file(path, kSettingsFileCap); old && *old == text) return false;
  if (auto st = replace_file_keeping_mode(path, text); !st) return fail(st.error());
  return true;
}

}  // namespace

std::string conjure_hook_declaration_text() {
  SortedJson hook = {{"type", "command"}, {"command", kConjureHookScriptName}, {"timeout", 5}};
  SortedJson entry = {{"matcher", "^(image_gen|image_edit|image_to_video|reference_to_video|read_file|Read|NotebookRead)$"},
                      {"hooks", SortedJson::array({hook})}};
  SortedJson doc = {{"hooks", {{"PreToolUse", SortedJson::array({entry})}}}};
  return doc.dump(2) + "\n";
}

std::string conjure_hook_script_text() {
  std::string s;
  s += "#!/bin/sh\n";
  s += "# Managed by Morvet GUI \u2014 do not edit; recreated on spawn when inject is on.\n";
  s += "# Denies: bare image_gen/image_edit/video tools; read_file of image extensions.\n";
  s += "tmp=$(mktemp) || exit 0\n";
  s += "if ! cat > \"$tmp\"; then rm -f \"$tmp\"; exit 0; fi\n";
  s += "python3 - \"$tmp\" <<'MORVET_PY'\n";
  s += "import json, os, sys\n";
  s += "REASON_CONJURE = r\"\"\"" + doubled_backslashes(kConjureReason) + "\"\"\"\n";
  s += "REASON_READ_IMAGE = r\"\"\"" + doubled_backslashes(kReadImageReason) + "\"\"\"\n";
  s += R"PY(CONJURE = ("image_gen", "image_edit", "image_to_video", "reference_to_video")
IMAGE_EXTS = (".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp", ".heic", ".avif", ".svg")
path = sys.argv[1]
try:
    with open(path, encoding="utf-8") as f:
        text = f.read()
except Exception:
    text = ""
try:
    os.remove(path)
except Exception:
    pass
if not text.strip():
    sys.exit(0)
try:
    event = json.loads(text)
except Exception:
    sys.exit(0)
if not isinstance(event, dict):
    sys.exit(0)
name = event.get("toolName")
if name is None:
    name = event.get("tool_name")
name = str(name or "").strip()
tool_input = event.get("toolInput")
if tool_input is None:
    tool_input = event.get("tool_input")
if not isinstance(tool_input, dict):
    tool_input = {}
def deny(reason):
    print(json.dumps({"decision": "deny", "reason": reason}, ensure_ascii=False))
    sys.exit(0)
low = name.lower()
if name in CONJURE or low in CONJURE:
    deny(REASON_CONJURE)
if low in ("read_file", "read", "notebookread") or name in ("Read", "NotebookRead"):
    target = ""
    for key in ("target_file", "path", "file_path", "filePath"):
        value = tool_input.get(key)
        if isinstance(value, list):
            value = value[0] if value else None
        if value:
            target = str(value).strip()
            break
    if target.lower().endswith(IMAGE_EXTS):
        deny(REASON_READ_IMAGE)
sys.exit(0)
MORVET_PY
exit 0
)PY";
  return s;
}

Status sync_conjure_block_hook(std::string_view mode) {
  if (is_shared_session_mode(mode)) return {};
  const bool wanted =
      load_settings().officialAuxInject && custom_provider_model().has_value() && has_official_credentials();
  const fs::path dir = agent_home_dir(mode) / "hooks";
  const fs::path decl = dir / kConjureHookJsonName;
  const fs::path script = dir / kConjureHookScriptName;
  std::error_code ec;
  if (!wanted) {
    for (const auto& p : {decl, script}) {
      if (fs::is_regular_file(p, ec)) fs::remove(p, ec);
    }
    if (!fs::exists(decl, ec)) log::info(kHookLog, "removed native Conjure block hook (inject off / official route) {}", path_text(decl));
    return {};
  }
  fs::create_directories(dir, ec);
  if (ec) return fail("create agent hooks dir: " + ec.message());
  auto wrote_decl = write_if_changed(decl, conjure_hook_declaration_text());
  if (!wrote_decl) return fail("write native media block hook: " + wrote_decl.error());
  auto wrote_script = write_if_changed(script, conjure_hook_script_text());
  if (!wrote_script) return fail("write native media block script: " + wrote_script.error());
  if (*wrote_script) fs::permissions(script, fs::perms(0755), fs::perm_options::replace, ec);
  if (*wrote_decl || *wrote_script)
    log::info(kHookLog, "installed PreToolUse hook to block native Conjure on custom main {}", path_text(decl));
  return {};
}

}  // namespace morvet
