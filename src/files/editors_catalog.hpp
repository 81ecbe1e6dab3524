// The editors, terminals and git clients the workbench knows: the fixed catalogue, detecting one entry
// (PATH, fixed paths, application bundle) and its icon as a 64×64 PNG data URL.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace morvet {

enum class EditorKind : uint8_t { GotoEditor, Editor, Terminal, GitClient };

struct EditorEntry {
  std::string_view id;
  std::string_view label;
  std::vector<std::string_view> cli_names;
  EditorKind kind;
  std::vector<std::string_view> fixed_paths;
  std::vector<std::string_view> bundles;
  std::vector<std::string_view> icon_files;
};

// In list order; every list built from it keeps this order.
const std::vector<EditorEntry>& editor_catalogue();
const EditorEntry* find_editor_entry(std::string_view id);
// The kind of the catalogue entry with exactly this id; Editor for any other text.
EditorKind editor_kind_for_id(std::string_view lower_id);

inline constexpr std::string_view kMacOpenPrefix = "__mac_open__:";

struct DetectedEditor {
  std::string id;
  std::string label;
  std::string command;  // an executable's path, or kMacOpenPrefix + an application name
  bool available = true;
  std::optional<std::string> iconDataUrl;
};
void to_json(Json& j, const DetectedEditor& e);
// Nothing when a required key (id, label, command, available) is missing or a key has the wrong type.
std::optional<DetectedEditor> detected_editor_from_json(const Json& j);

// File-system checks only, plus one icon conversion per entry when `with_icons` holds.
std::optional<DetectedEditor> detect_editor(const EditorEntry& entry, bool with_icons);
// All catalogue entries, in order, the undetected left out.
std::vector<DetectedEditor> detect_all_editors(bool with_icons);

// A catalogue id, "finder" or "system".
std::optional<std::string> editor_icon_data_url(std::string_view id);
std::optional<std::filesystem::path> editor_app_bundle_path(std::string_view id);
// Through the icon cache <app home>/cache/app-icons/<id>.png, reused while it is at least as new as the
// icon file and 64 bytes or more.
std::optional<std::string> convert_icon_to_png(std::string_view id, const std::filesystem::path& icon);

// The catalogue's absolute fixed, bundle and system icon paths are looked up below this folder ("/"
// unless a test moves it).
void set_editor_probe_root(std::filesystem::path root);

}  // namespace morvet
