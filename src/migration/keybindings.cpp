// Editor keybindings mapped onto workbench actions, chords rewritten as "mod+alt+shift+<key>".
#include "migration/keybindings.hpp"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "core/json_strict.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

// Turns an editor's keybindings file into candidates that tie a workbench action to a rewritten
// shortcut. The text loses its comments in strip_json_comments and is then parsed; each entry's
// command is looked up in this table and its key goes through shortcut_for. An entry that fails a
// step is skipped and the rest carry on. Several commands share an action here, and the first
// usable entry in file order claims it.
constexpr std::pair<std::string_view, std::string_view> kCommandActions[] = {
    {"workbench.action.toggleSidebarVisibility", "toggleSidebar"},
    {"workbench.action.toggleAuxiliaryBar", "toggleRightPane"},
    {"workbench.action.terminal.new", "sideTerminal"},
    {"workbench.action.terminal.toggleTerminal", "sideTerminal"},
    {"workbench.view.explorer", "sideFiles"},
    {"workbench.action.quickOpen", "sideFiles"},
    {"workbench.action.openSettings", "settings"},
    {"workbench.action.showCommands", "search"},
    {"actions.find", "findInChat"},
    {"aichat.newchataction", "newChat"},
    {"composer.startComposerPrompt", "newChat"},
    {"workbench.action.chat.newChat", "newChat"},
    {"workbench.action.chat.open", "toggleRightPane"},
};

// The command must match exactly, letter case included.
std::optional<std::string_view> action_for(std::string_view command) {
  for (const auto& [cmd, action] : kCommandActions) {
    if (cmd == command) return action;
  }
  return std::nullopt;
}

// The shortcut of a single-stroke key chord; nothing for one the workbench cannot take.
std::optional<std::string> shortcut_for(std::string_view raw) {
  // Trimming comes first, so a space still found marks a chord of several strokes: "ctrl+k ctrl+s"
  // gives nothing.
  const std::string key_text = ascii_lower(trim_unicode(raw));
  if (key_text.empty() || key_text.find(' ') != std::string::npos) return std::nullopt;
  bool ctrl = false, cmd = false, alt = false, shift = false;
  std::optional<std::string> key;
  size_t start = 0;
  while (true) {
    const size_t plus = key_text.find('+', start);
    const std::string tok = key_text.substr(start, plus == std::string::npos ? plus : plus - start);
    if (tok == "ctrl" || tok == "control") {
      ctrl = true;
    } else if (tok == "cmd" || tok == "win" || tok == "super" || tok == "meta") {
      cmd = true;
    } else if (tok == "alt" || tok == "option") {
      alt = true;
    } else if (tok == "shift") {
      shift = true;
    } else if (tok == "esc" || tok == "escape") {
      key = "escape";
    } else if (tok == "enter" || tok == "return") {
      key = "enter";
    } else if (tok == "tab" || tok == "up" || tok == "down" || tok == "left" || tok == "right") {
      key = tok;
    } else if (tok == "space") {
      key = " ";
    } else if (!tok.empty() && utf8_char_count(tok) == 1 && is_valid_utf8(tok)) {
      key = tok;
    } else {
      return std::nullopt;
    }
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  // Shift alone does not count as a modifier here, so "shift+enter" gives nothing.
  if (!key || !(ctrl || cmd || alt)) return std::nullopt;
  std::string out;
  // Ctrl and the cmd group merge into "mod", and the order is fixed whatever the input's:
  // "shift+ctrl+p" and "cmd+shift+p" both become "mod+shift+p".
  if (ctrl || cmd) out += "mod+";
  if (alt) out += "alt+";
  if (shift) out += "shift+";
  return out + *key;
}

}  // namespace

// Strings have to be tracked because "//" inside one, as in a web address, is data and must stay.
// A block comment that never closes drops the rest of the text.
std::string strip_json_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  size_t i = 0;
  while (i < text.size()) {
    const size_t len = utf8_char_len(text, i);
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // The escaped character is copied together with its backslash, so \" does not end the
        // string. At the end of the text next is 0 and only the backslash is copied.
        const size_t next = i + 1 < text.size() ? utf8_char_len(text, i + 1) : 0;
        out.append(text.substr(i, 1 + next));
        i += 1 + next;
        continue;
      }
      if (c == '"') in_string = false;
      out.append(text.substr(i, len));
      i += len;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const size_t close = text.find("*/", i + 2);
      if (close == std::string_view::npos) break;
      i = close + 2;
      continue;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      const size_t lf = text.find('\n', i);
      if (lf == std::string_view::npos) break;
      // Stopping on the line feed, not after it, lets the next turn copy it and keeps the line
      // break.
      i = lf;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::vector<Candidate> map_editor_keybindings(MigrationClient client, const std::optional<std::string>& text) {
  std::vector<Candidate> out;
  if (!text) return out;
  auto parsed = parse_json(strip_json_comments(*text));
  if (!parsed || !parsed->is_array()) return out;
  const std::string_view cid = client == MigrationClient::Vscode ? "vscode" : "cursor";
  std::set<std::string> actions_done;
  for (const auto& b : *parsed) {
    if (!b.is_object()) continue;
    auto command = b.find("command");
    if (command == b.end() || !command->is_string()) continue;
    const std::string cmd = command->get<std::string>();
    // In these editors a leading minus marks an entry that removes a binding.
    if (starts_with(cmd, "-")) continue;
    auto action = action_for(cmd);
    if (!action) continue;
    auto key = b.find("key");
    if (key == b.end() || !key->is_string()) continue;
    auto shortcut = shortcut_for(key->get_ref<const std::string&>());
    if (!shortcut) continue;
    // The action is claimed only once the shortcut has proved usable, so an earlier two-stroke
    // chord does not block a later single-stroke one. If terminal.new and toggleTerminal both have
    // usable keys, the first in the file becomes the one sideTerminal candidate.
    if (!actions_done.insert(std::string(*action)).second) continue;
    Candidate c;
    c.id = fmt::format("{}|keybinding|{}", cid, *action);
    c.client = client;
    c.kind = MigrationItemKind::Setting;
    c.fidelity = MigrationFidelity::Partial;
    c.title = fmt::format("{} \u2192 {}", *shortcut, *action);
    c.subtitle = cmd;
    c.recommended = true;
    c.payload = KeybindingPayload{std::string(*action), *shortcut, cmd};
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace morvet
