// Editor keybindings mapped onto workbench actions.
#include <gtest/gtest.h>

#include "migration/keybindings.hpp"

namespace morvet {
namespace {

// Runs keybindings text through map_editor_keybindings and checks which shortcuts, actions and
// source commands come out. Most tests need only the shortcut, so this helper reduces the
// candidates to that, while others look at the full record. An unusable binding gives no
// candidate, and text that cannot be parsed gives an empty list. Comment stripping is tested on
// its own at the end, because editors allow comments that plain JSON does not.
std::vector<std::string> shortcuts(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& c : map_editor_keybindings(MigrationClient::Cursor, text)) {
    out.push_back(std::get<KeybindingPayload>(c.payload).shortcut);
  }
  return out;
}

// The key and command are pasted in without escaping, so they must not contain quotes or
// backslashes.
std::string binding(const std::string& key, const std::string& command = "workbench.action.showCommands") {
  return R"([{"key":")" + key + R"(","command":")" + command + R"("}])";
}

TEST(MigrationKeybindings, SidebarCandidate) {
  const auto cs = map_editor_keybindings(
      MigrationClient::Vscode, binding("cmd+b", "workbench.action.toggleSidebarVisibility"));
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0].id, "vscode|keybinding|toggleSidebar");
  EXPECT_EQ(cs[0].title, "mod+b \u2192 toggleSidebar");
  EXPECT_EQ(cs[0].subtitle, "workbench.action.toggleSidebarVisibility");
  EXPECT_EQ(cs[0].kind, MigrationItemKind::Setting);
  EXPECT_EQ(std::get<KeybindingPayload>(cs[0].payload),
            (KeybindingPayload{"toggleSidebar", "mod+b", "workbench.action.toggleSidebarVisibility"}));
}

TEST(MigrationKeybindings, Chords) {
  struct Case {
    std::string key;
    std::vector<std::string> want;
  };
  // Both ctrl and cmd become mod, and modifiers are written in the order mod, alt, shift. With two
  // plain keys the last one counts, so ctrl+a+b gives mod+b. Shift alone is not enough of a
  // modifier, and function keys, paging keys, two-step chords and an empty key after the plus are
  // refused.
  const std::vector<Case> cases = {
      {"ctrl+b", {"mod+b"}},
      {"Ctrl+Shift+P", {"mod+shift+p"}},
      {"shift+alt+f", {"alt+shift+f"}},
      {"cmd+option+i", {"mod+alt+i"}},
      {"ctrl+space", {"mod+ "}},
      {"ctrl+a+b", {"mod+b"}},
      {"ctrl+esc", {"mod+escape"}},
      {"shift+f", {}},
      {"f", {}},
      {"ctrl+f5", {}},
      {"ctrl+pageup", {}},
      {"cmd+k cmd+s", {}},
      {"ctrl++", {}},
      {"  ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(shortcuts(binding(c.key)), c.want) << c.key;
}

TEST(MigrationKeybindings, FirstBindingPerActionAndRemovals) {
  // A leading minus removes a binding, so cmd+p does not claim the action and cmd+e gets it. The
  // second terminal command adds nothing after the first. The slashes inside the "when" string
  // must survive comment stripping, and a numeric key is skipped without losing the rest.
  const std::string text = R"([
    // a line comment, with a "quote"
    {"key":"cmd+p","command":"-workbench.action.quickOpen"},
    /* block */ {"key":"cmd+e","command":"workbench.action.quickOpen","when":"a // not a comment"},
    {"key":"ctrl+`","command":"workbench.action.terminal.new"},
    {"key":"ctrl+t","command":"workbench.action.terminal.toggleTerminal"},
    {"key":"ctrl+u","command":"workbench.action.unmapped"},
    {"key":7,"command":"workbench.action.openSettings"}
  ])";
  const auto cs = map_editor_keybindings(MigrationClient::Cursor, text);
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].id, "cursor|keybinding|sideFiles");
  EXPECT_EQ(std::get<KeybindingPayload>(cs[0].payload).shortcut, "mod+e");
  EXPECT_EQ(std::get<KeybindingPayload>(cs[1].payload).shortcut, "mod+`");
  EXPECT_EQ(std::get<KeybindingPayload>(cs[1].payload).source_command, "workbench.action.terminal.new");
  EXPECT_TRUE(shortcuts(R"([{"key":"cmd+b","command":"actions.find"},])").empty()) << "trailing comma";
  // The open comment swallows the closing bracket too, so the array never ends.
  EXPECT_TRUE(shortcuts(R"([{"key":"cmd+b","command":"actions.find"} /* never closed ])").empty());
}

TEST(MigrationKeybindings, StripComments) {
  EXPECT_EQ(strip_json_comments("a/**/b"), "ab");
  // The star that opens a comment cannot also close it, so everything after the a is dropped.
  EXPECT_EQ(strip_json_comments("a/*/b"), "a");
  // The escaped quote keeps the string open, so the first // stays. The line break that ends the
  // real comment is kept.
  EXPECT_EQ(strip_json_comments("\"x\\\"//y\"//z\nw"), "\"x\\\"//y\"\nw");
  EXPECT_EQ(strip_json_comments("a / b"), "a / b");
}

}  // namespace
}  // namespace morvet
