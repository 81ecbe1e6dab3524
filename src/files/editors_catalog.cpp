// The editors, terminals and git clients the workbench knows, their detection and their icons.
#include "files/editors_catalog.hpp"

#include <mutex>

#include "agent_env/cli_probe.hpp"
#include "core/base64.hpp"
#include "core/file_io.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "platform/editor_apps.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

using K = EditorKind;

// Looks up a fixed table of programs on the local file system and turns each hit into a command to
// launch and, on request, a PNG data URL. Detection goes from the command names in PATH to the
// fixed paths and then to the application bundle, stopping at the first hit. Icons take a similar
// falling path, from a fixed system file to the bundle's listed icon names to its largest icon,
// and end in one conversion step with an on-disk cache. The catalogue never changes once built, so
// the probe root is the shared in-memory state here, and this mutex guards it.
std::mutex g_probe_root_mu;
// Read and replaced only under the mutex above, since a path object cannot be copied while another
// thread assigns it.
fs::path g_probe_root = "/";

// An absolute catalogue path as seen below the probe root.
fs::path probed(std::string_view absolute) {
  // Held until the joined path has been built, because the return expression still reads the root.
  std::lock_guard<std::mutex> g(g_probe_root_mu);
  // The leading slashes must go: joining an absolute path with operator/ would discard the root.
  // With root "/tmp/r", "/usr/local/bin/code" becomes "/tmp/r/usr/local/bin/code".
  std::string_view rel = absolute;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return g_probe_root / fs::path(std::string(rel));
}

// Finder is no catalogue entry, so it is never listed as a detected editor; its bundle and icon
// names live here for the icon lookup alone.
const std::vector<std::string_view> kFinderBundles = {"/System/Library/CoreServices/Finder.app"};
const std::vector<std::string_view> kFinderIcons = {"Finder.icns"};

// Icons with a known place outside the catalogue's own search. "system" has nothing but this path,
// while "terminal" and "finder" can still fall back to their bundles.
std::optional<std::string_view> fixed_system_icon(std::string_view id) {
  if (id == "terminal") return "/System/Applications/Utilities/Terminal.app/Contents/Resources/Terminal.icns";
  if (id == "finder") return "/System/Library/CoreServices/Finder.app/Contents/Resources/Finder.icns";
  if (id == "system") return "/System/Library/CoreServices/CoreTypes.bundle/Contents/Resources/GenericApplicationIcon.icns";
  return std::nullopt;
}

// The pointer refers to static data and stays valid; null means the id is neither "finder" nor in
// the catalogue, which differs from an entry whose list is empty.
const std::vector<std::string_view>* bundles_of(std::string_view id) {
  if (id == "finder") return &kFinderBundles;
  const EditorEntry* s = find_editor_entry(id);
  return s ? &s->bundles : nullptr;
}

const std::vector<std::string_view>* icon_files_of(std::string_view id) {
  if (id == "finder") return &kFinderIcons;
  const EditorEntry* s = find_editor_entry(id);
  return s ? &s->icon_files : nullptr;
}

// The largest ".icns" of the folder that is not a document icon nor default.icns; first listed wins ties.
std::optional<fs::path> largest_app_icon(const fs::path& resources) {
  std::error_code ec;
  fs::directory_iterator it(resources, ec);
  // A missing or unreadable folder ends up here and counts as having no icon.
  if (ec) return std::nullopt;
  std::optional<fs::path> pick;
  uintmax_t best = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while stepping ends the listing without throwing; the best icon found so far is
    // still returned.
    if (ec) break;
    const fs::path p = it->path();
    const std::string name = p.filename().string();
    const auto dot = name.rfind('.');
    // The extension must be exactly "icns" in lower case, and a file named just ".icns" is skipped
    // because its only dot is at position 0.
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "icns") continue;
    const std::string lower = ascii_lower(name);
    // Tested on the lowered name, so "MyDocument.icns" and "Default.icns" are both left out.
    if (lower.find("document") != std::string::npos || lower == "default.icns") continue;
    std::error_code sec;
    uintmax_t size = fs::file_size(p, sec);
    // An unreadable size counts as 0, so such a file is kept only until a larger one turns up.
    if (sec) size = 0;
    // The strict comparison keeps the earlier file on equal sizes; the test for an empty pick lets
    // even a file of size 0 be chosen first.
    if (!pick || size > best) {
      pick = p;
      best = size;
    }
  }
  return pick;
}

}  // namespace

const std::vector<EditorEntry>& editor_catalogue() {
  // Built once, on first use, and never changed, so pointers to its entries stay valid. The fields
  // run id, label, command names, kind, fixed paths, bundles, icon files. The order inside each
  // list matters, because the first name or path that exists wins.
  static const std::vector<EditorEntry> c = {
      {"code", "Visual Studio Code", {"code", "code.cmd"}, K::GotoEditor,
       {"/usr/local/bin/code", "/opt/homebrew/bin/code", "/Applications/Visual Studio Code.app/Contents/Resources/app/bin/code"},
       {"/Applications/Visual Studio Code.app", "/Applications/VS Code.app"}, {"Code.icns", "Electron.icns", "code.icns"}},
      {"cursor", "Cursor", {"cursor", "cursor.cmd"}, K::GotoEditor,
       {"/usr/local/bin/cursor", "/opt/homebrew/bin/cursor", "/Applications/Cursor.app/Contents/Resources/app/bin/cursor"},
       {"/Applications/Cursor.app"}, {"Cursor.icns", "Electron.icns", "Code.icns", "cursor.icns"}},
      {"codium", "VSCodium", {"codium", "codium.cmd"}, K::GotoEditor,
       {"/usr/local/bin/codium", "/opt/homebrew/bin/codium", "/Applications/VSCodium.app/Contents/Resources/app/bin/codium"},
       {"/Applications/VSCodium.app"}, {"VSCodium.icns", "Code.icns", "Electron.icns"}},
      {"windsurf", "Windsurf", {"windsurf", "windsurf.cmd"}, K::GotoEditor,
       {"/usr/local/bin/windsurf", "/opt/homebrew/bin/windsurf", "/Applications/Windsurf.app/Contents/Resources/app/bin/windsurf"},
       {"/Applications/Windsurf.app"}, {"Windsurf.icns", "Electron.icns", "Code.icns"}},
      {"zed", "Zed", {"zed", "zeditor"}, K::GotoEditor,
       {"/usr/local/bin/zed", "/opt/homebrew/bin/zed", "/Applications/Zed.app/Contents/MacOS/zed"},
       {"/Applications/Zed.app"}, {"Zed.icns", "AppIcon.icns"}},
      {"sublime", "Sublime Text", {"subl", "sublime_text"}, K::Editor,
       {"/usr/local/bin/subl", "/opt/homebrew/bin/subl", "/Applications/Sublime Text.app/Contents/SharedSupport/bin/subl"},
       {"/Applications/Sublime Text.app"}, {"Sublime Text.icns", "AppIcon.icns"}},
      {"idea", "IntelliJ IDEA", {"idea", "idea64", "idea.sh"}, K::Editor,
       {"/usr/local/bin/idea", "/opt/homebrew/bin/idea", "/Applications/IntelliJ IDEA.app/Contents/MacOS/idea",
        "/Applications/IntelliJ IDEA CE.app/Contents/MacOS/idea"},
       {"/Applications/IntelliJ IDEA.app", "/Applications/IntelliJ IDEA CE.app"}, {"idea.icns", "AppIcon.icns"}},
      {"tavo", "tavo", {"tavo"}, K::Editor, {"/usr/local/bin/tavo", "/opt/homebrew/bin/tavo"}, {"/Applications/tavo.app"},
       {"AppIcon.icns", "tavo.icns"}},
      {"terminal", "Terminal", {}, K::Terminal, {}, {"/System/Applications/Utilities/Terminal.app"}, {"Terminal.icns"}},
      {"iterm", "iTerm", {"iterm2"}, K::Terminal, {"/usr/local/bin/iterm2", "/opt/homebrew/bin/iterm2"}, {"/Applications/iTerm.app"},
       {"AppIcon.icns", "iTerm.icns"}},
      {"warp", "Warp", {"warp", "warp-cli"}, K::Terminal, {"/usr/local/bin/warp", "/opt/homebrew/bin/warp"}, {"/Applications/Warp.app"},
       {"AppIcon.icns", "Warp.icns", "electron.icns"}},
      {"wt", "Windows Terminal", {"wt", "wt.exe"}, K::Terminal, {}, {}, {}},
      {"cmd", "Command Prompt", {"cmd", "cmd.exe"}, K::Terminal, {}, {}, {}},
      {"powershell", "Windows PowerShell", {"powershell", "powershell.exe"}, K::Terminal, {}, {}, {}},
      {"pwsh", "PowerShell", {"pwsh", "pwsh.exe"}, K::Terminal, {}, {}, {}},
      {"alacritty", "Alacritty", {"alacritty"}, K::Terminal, {"/usr/local/bin/alacritty", "/opt/homebrew/bin/alacritty"},
       {"/Applications/Alacritty.app"}, {"alacritty.icns", "AppIcon.icns"}},
      {"kitty", "kitty", {"kitty"}, K::Terminal, {"/usr/local/bin/kitty", "/opt/homebrew/bin/kitty"}, {"/Applications/kitty.app"},
       {"kitty.icns", "AppIcon.icns"}},
      {"wezterm", "WezTerm", {"wezterm", "wezterm-gui"}, K::Terminal, {"/usr/local/bin/wezterm", "/opt/homebrew/bin/wezterm"},
       {"/Applications/WezTerm.app"}, {"terminal.icns", "AppIcon.icns"}},
      {"fork", "Fork", {"fork"}, K::GitClient,
       {"/usr/local/bin/fork", "/opt/homebrew/bin/fork", "/Applications/Fork.app/Contents/Resources/fork_cli"},
       {"/Applications/Fork.app"}, {"AppIcon.icns", "Fork.icns", "electron.icns"}},
      {"sourcetree", "SourceTree", {"stree", "sourcetree"}, K::GitClient,
       {"/usr/local/bin/stree", "/Applications/SourceTree.app/Contents/Resources/stree"}, {"/Applications/SourceTree.app"},
       {"SourceTree.icns", "AppIcon.icns"}},
      {"github-desktop", "GitHub Desktop", {"github", "github-desktop"}, K::GitClient,
       {"/usr/local/bin/github", "/opt/homebrew/bin/github"}, {"/Applications/GitHub Desktop.app"},
       {"electron.icns", "AppIcon.icns", "GitHub Desktop.icns"}},
  };
  return c;
}

// Compares ids exactly, and the catalogue's ids are all lower case, so callers lower the text
// first: "zed" is found, "Zed" is not.
const EditorEntry* find_editor_entry(std::string_view id) {
  for (const auto& s : editor_catalogue()) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

EditorKind editor_kind_for_id(std::string_view lower_id) {
  const EditorEntry* s = find_editor_entry(lower_id);
  return s ? s->kind : EditorKind::Editor;
}

void to_json(Json& j, const DetectedEditor& e) {
  j = Json::object();
  j["id"] = e.id;
  j["label"] = e.label;
  j["command"] = e.command;
  j["available"] = e.available;
  // The key is left out rather than written as null when there is no icon.
  if (e.iconDataUrl) j["iconDataUrl"] = *e.iconDataUrl;
}

std::optional<DetectedEditor> detected_editor_from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  // Gives null both for a missing key and for a value that is not a string, so one check below
  // covers both.
  auto str = [&](const char* k) -> const Json* {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? &*it : nullptr;
  };
  const Json* id = str("id");
  const Json* label = str("label");
  const Json* command = str("command");
  auto avail = j.find("available");
  if (!id || !label || !command || avail == j.end() || !avail->is_boolean()) return std::nullopt;
  DetectedEditor e{id->get<std::string>(), label->get<std::string>(), command->get<std::string>(), avail->get<bool>(), {}};
  // The icon alone is optional: absent and null mean none, but any other non-string value rejects
  // the whole object.
  if (auto icon = j.find("iconDataUrl"); icon != j.end() && !icon->is_null()) {
    if (!icon->is_string()) return std::nullopt;
    e.iconDataUrl = icon->get<std::string>();
  }
  return e;
}

void set_editor_probe_root(fs::path root) {
  std::lock_guard<std::mutex> g(g_probe_root_mu);
  g_probe_root = std::move(root);
}

std::optional<fs::path> editor_app_bundle_path(std::string_view id) {
  const auto* bundles = bundles_of(id);
  if (!bundles) return std::nullopt;
  // The first bundle that exists as a directory wins, so "Visual Studio Code.app" is preferred to
  // "VS Code.app". The error code keeps an unreadable path from throwing; it just counts as
  // absent.
  for (auto b : *bundles) {
    const fs::path p = probed(b);
    std::error_code ec;
    if (fs::is_directory(p, ec)) return p;
  }
  return std::nullopt;
}

std::optional<DetectedEditor> detect_editor(const EditorEntry& entry, bool with_icons) {
  // These three ids are never reported, even when PATH holds a program of that name.
  if (entry.id == "wt" || entry.id == "cmd" || entry.id == "powershell") return std::nullopt;
  std::optional<std::string> command;
  for (auto name : entry.cli_names) {
    if (name.empty()) continue;
    // Names are tried in catalogue order, so "code" is looked for before "code.cmd".
    if (auto hit = find_in_path(name)) {
      command = path_text(*hit);
      break;
    }
  }
  // Reached when PATH gave nothing; this finds programs whose folder is not in PATH.
  if (!command) {
    for (auto fixed : entry.fixed_paths) {
      const fs::path p = probed(fixed);
      if (is_regular_file_path(p)) {
        command = path_text(p);
        break;
      }
    }
  }
  // With no executable, an installed bundle is enough. The command is then no path but the prefix
  // plus the bundle's name without its extension: "/Applications/Zed.app" gives
  // "__mac_open__:Zed". Whoever launches it must test for the prefix first.
  if (!command) {
    auto bundle = editor_app_bundle_path(entry.id);
    if (!bundle) return std::nullopt;
    command = std::string(kMacOpenPrefix) + path_text(bundle->stem());
  }
  DetectedEditor e{std::string(entry.id), std::string(entry.label), *command, true, {}};
  // A missing icon leaves the field empty and does not undo the detection.
  if (with_icons) e.iconDataUrl = editor_icon_data_url(entry.id);
  return e;
}

std::vector<DetectedEditor> detect_all_editors(bool with_icons) {
  std::vector<DetectedEditor> out;
  for (const auto& s : editor_catalogue()) {
    if (auto e = detect_editor(s, with_icons)) out.push_back(std::move(*e));
  }
  return out;
}

std::optional<std::string> editor_icon_data_url(std::string_view id) {
  if (auto fixed = fixed_system_icon(id)) {
    const fs::path p = probed(*fixed);
    if (is_regular_file_path(p)) {
      // A failed conversion does not end the search; the bundle is tried next.
      if (auto url = convert_icon_to_png(id, p)) return url;
    }
  }
  auto bundle = editor_app_bundle_path(id);
  // "system" and unknown ids stop here, as they have no bundle.
  if (!bundle) return std::nullopt;
  const fs::path resources = *bundle / "Contents" / "Resources";
  if (const auto* names = icon_files_of(id)) {
    for (auto name : *names) {
      const fs::path p = resources / std::string(name);
      // The first listed file that exists decides the result, even if converting it yields
      // nothing.
      if (is_regular_file_path(p)) return convert_icon_to_png(id, p);
    }
  }
  // Used only when none of the listed names exists in the bundle.
  auto pick = largest_app_icon(resources);
  if (!pick) return std::nullopt;
  return convert_icon_to_png(id, *pick);
}

std::optional<std::string> convert_icon_to_png(std::string_view id, const fs::path& icon) {
  if (!is_regular_file_path(icon)) return std::nullopt;
  (void)ensure_app_home();
  const fs::path dir = app_home_dir() / "cache" / "app-icons";
  std::error_code ec;
  // The error is not examined; without the folder the PNG cannot be written, and the conversion or
  // the read below comes back empty.
  fs::create_directories(dir, ec);
  const fs::path png = dir / (std::string(id) + ".png");
  bool reuse = false;
  {
    // Each query needs its own error code, because a later success would clear an earlier failure.
    // The codes must be checked too: file_size reports failure as the largest possible number,
    // which would pass the size test.
    std::error_code e1, e2, e3;
    const auto icon_time = fs::last_write_time(icon, e1);
    const auto png_time = fs::last_write_time(png, e2);
    const auto png_size = fs::file_size(png, e3);
    reuse = !e1 && !e2 && !e3 && png_time >= icon_time && png_size >= 64;
  }
  if (!reuse && !platform::convert_icon_file_to_png(icon, png, 64)) return std::nullopt;
  // A reused and a freshly written PNG are read the same way; an unreadable or empty file gives no
  // icon.
  auto bytes = read_whole_file(png, kSmallFileCap);
  if (!bytes || bytes->empty()) return std::nullopt;
  return "data:image/png;base64," + base64_encode(*bytes);
}

}  // namespace morvet
