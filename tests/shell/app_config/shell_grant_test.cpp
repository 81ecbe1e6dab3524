// The grant of the shell's built-in operations: the window patterns, what no window gets, remote pages.
#include <gtest/gtest.h>

#include "app_config/shell_grant.hpp"
#include "platform/invoke.hpp"

namespace morvet {
namespace {

TEST(ShellGrant, WindowLabels) {
  const ShellGrant g = build_shell_grant();
  // Pins the number of granted operations, so one added or removed by accident is noticed even if
  // no other case names it.
  EXPECT_EQ(g.allowed.size(), 132u);
  // "session-" alone matches too, because the star in a label pattern may stand for nothing.
  for (const char* label : {"main", "session-", "session-abc"}) {
    for (const auto& [op, entries] : g.allowed) {
      EXPECT_TRUE(check_shell_operation(g, op, {label, label, false})) << label << " " << op;
    }
    EXPECT_TRUE(window_label_granted(label)) << label;
  }
  // Labels are compared with case and as a whole: "main2" gains nothing from starting with "main".
  for (const char* label : {"Main", "main2", "Session-x", "other", ""}) {
    auto r = check_shell_operation(g, "window:show", {label, label, false});
    ASSERT_FALSE(r) << label;
    EXPECT_NE(r.error().find("window:show"), std::string::npos) << r.error();
    // The label check used by itself must agree with the answer of the full operation check.
    EXPECT_FALSE(window_label_granted(label)) << label;
  }
}

TEST(ShellGrant, RefusedToEveryWindow) {
  const ShellGrant g = build_shell_grant();
  for (const char* op : {"window:hide", "window:set_position", "window:create", "process:exit",
                         "autostart:enable", "autostart:is_enabled", "updater:check", "updater:install",
                         "updater:download_and_install", "app:app_hide"}) {
    // Asked from "main", a granted window, so the refusal can come from the operation alone.
    auto r = check_shell_operation(g, op, {"main", "main", false});
    ASSERT_FALSE(r) << op;
    EXPECT_NE(r.error().find(op), std::string::npos);
  }
}

TEST(ShellGrant, RemotePagesGetNothing) {
  const ShellGrant g = build_shell_grant();
  // The side browser's pages are remote pages inside a granted window.
  EXPECT_FALSE(check_shell_operation(g, "window:show", {"main", "side-browser-1", true}));
  // The webview carries a granted label here, and the remote flag still decides.
  EXPECT_FALSE(check_shell_operation(g, "event:emit", {"session-abc", "session-abc", true}));
  EXPECT_FALSE(check_invocation_origin("session_send", "https://example.com"));
  EXPECT_TRUE(check_invocation_origin("session_send", kAppOrigin));
}

TEST(ShellGrant, LabelGlob) {
  // The first star takes "XX" and the second "Y". A pattern must cover the whole label, so "a*b"
  // fails on "ab c", where text is left over.
  EXPECT_TRUE(label_glob_matches("a*b*c", "aXXbYc"));
  EXPECT_TRUE(label_glob_matches("*", ""));
  EXPECT_FALSE(label_glob_matches("a*b", "ab c"));
  EXPECT_FALSE(label_glob_matches("main", "mai"));
}

}  // namespace
}  // namespace morvet
