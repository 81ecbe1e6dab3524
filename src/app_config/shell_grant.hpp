// The shell's built-in operations granted to the application's windows: the operation table, the
// window patterns `main` and `session-*`, and the check every built-in operation passes.
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace morvet {

// `*` matches any run of characters (the empty one too); every other character itself; case matters.
bool label_glob_matches(std::string_view pattern, std::string_view label);

struct GrantEntry {
  // Only the application's own pages; a remote page matches no entry.
  bool local_only = true;
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
};

struct ShellGrant {
  // Operation key ("<facility>:<operation>") → its entries, in byte order of the key.
  std::map<std::string, std::vector<GrantEntry>> allowed;
  std::map<std::string, std::vector<GrantEntry>> denied;
  // Whether the application's own commands are checked against the grant too.
  bool app_commands_checked = false;
};

// The grant of every window: the same operations to `main` and `session-*`.
ShellGrant build_shell_grant();

// Who asks: the calling webview's window and webview labels, and whether its page is remote (not the
// application's own front-end).
struct ShellCaller {
  std::string window;
  std::string webview;
  bool remote_page = false;
};

// Nothing when the operation may run for the caller; otherwise the refusal naming the operation.
Status check_shell_operation(const ShellGrant& grant, std::string_view operation, const ShellCaller& caller);

// Whether a window label is one the grant's window patterns name.
bool window_label_granted(std::string_view label);

}  // namespace morvet
