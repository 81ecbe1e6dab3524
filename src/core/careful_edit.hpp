// The one careful edit of a file other programs write too: read at rest, edited, renamed over only while
// it is still the file read and no other process holds it open for writing.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/file_writers.hpp"
#include "core/result.hpp"

namespace morvet {

// Whose document a file of the edit is. Who owns each file the app edits so, and what a link and a text
// that cannot be read get:
//
// | file                      | owner, what it writes     | a link to it               | text it cannot read         |
// |---------------------------|---------------------------|----------------------------|-----------------------------|
// | config.toml: agent-home's | the user's: keys set on   | followed: the target is    | not UTF-8: left as it is,   |
// | the shared mode's CLI     | their lines, every other  | edited, keeping its bits   | "read config: ... not valid |
// | home's, ~/.zivo's (MCP    | byte kept (the syncs,     | and owner; a target of no  | UTF-8"; no TOML just after  |
// | bearer), the official aux | editors, providers, MCP,  | TOML is left as it is,     | a change: held back; the    |
// | home's                    | migration)                | held back                  | app's own no TOML at rest:  |
// |                           |                           |                            | keys set, every line kept   |
// |---------------------------|---------------------------|----------------------------|-----------------------------|
// | agent-home/.claude/       | the app's: written whole  | never written through: the | the app's own (not UTF-8,   |
// | settings.json             | (permissions.defaultMode) | user's file behind it gets | not JSON): replaced whole;  |
// |                           |                           | only its permissions.      | behind a link, not UTF-8:   |
// |                           |                           | defaultMode set, every     | left, "read config: ...";   |
// |                           |                           | other byte kept; no JSON   | no JSON object: held back   |
// |                           |                           | object: held back          |                             |
// |---------------------------|---------------------------|----------------------------|-----------------------------|
// | extensions.json (app      | the app's: written whole  | never written through:     | the app's own not UTF-8:    |
// | home)                     |                           | left as it is, held back   | written anew from the       |
// |                           |                           |                            | defaults its reader gives   |
// |---------------------------|---------------------------|----------------------------|-----------------------------|
// | mcp_credentials.json:     | keys set in the parsed    | followed                   | not UTF-8: left as it is;   |
// | agent-home's, ~/.zivo's   | document, every other     |                            | not JSON: left, "not valid  |
// |                           | kept; written anew        |                            | JSON"                       |
//
// Whatever the owner, a file is renamed over only at rest and with no other writer holding it.
enum class FileOwner {
  // The user's: an edit sets keys on its lines, every other byte kept; a link is followed. A file that is
  // not UTF-8, and a linked file of a kind that is not of its kind, are left as they are.
  User,
  // The app's, written whole: its own file is replaced whatever it held; a link is never written
  // through with the document.
  App,
};

// One careful edit of a file.
struct CarefulEdit {
  FileOwner owner = FileOwner::User;
  // The kind of document the file holds, named in a held-back edit's reason ("TOML"), and whether a
  // text read at rest (`utf8`: whether it is valid UTF-8) is one; empty: every text is.
  std::string_view kind;
  std::function<bool(const std::string& text, bool utf8)> is_document;
  // The edit of the text read at rest, and whether it came through a link: the text to write, nothing
  // to leave the file as it is; an error leaves the file as it is, logged ("held back") and returned.
  std::function<Result<std::optional<std::string>>(const std::string& text, bool linked)> edit;
  // Told once the edit's text is in place.
  std::function<void()> written;
  // Where a held-back edit is logged, what a read failure's reason follows ("read config: "), and what a
  // write failure's does.
  std::string_view log_target;
  std::string_view read_error_prefix;
  std::string_view write_error_prefix;
};

// The careful edit of `path`, serialised with every other careful edit of the same path in this process.
// A missing file edits the empty text; a file that exists but cannot be read, or (the user's) is not
// UTF-8, is reported and left untouched. The new text goes to a temporary file in the same folder,
// renamed over the old one (mode 0600; a link is written through, its target keeping its bits and, where
// this process may give it, its owner). The edit never goes on from a file that is not at rest: one read
// torn (fewer or more bytes than the file held at its opening), another file or size than the read
// before, or modification or change times within the rest window (file_rest_timing) unless this
// process's last edit left the file so, is read again once the window has passed. A file that came to
// rest empty or of no kind after such a change is left as it is (a writer may fill it after a longer
// pause). Just before the rename the file must still be the one read (inode, size, change and
// modification time), else the edit starts again from what the other writer saved. Nor is a file renamed
// over while another process holds it open for writing or mapped writable (core/file_writers). One edit
// waits at most the timing's bound, then gives up with a log line and the other writer's bytes kept; an
// edit within a bound of one that gave up so does not wait again. Errors: `read_error_prefix` followed by
// the reason (the file is left alone), or `write_error_prefix` followed by the reason ("<name> left as it
// is: ..." when it held back).
Status edit_file_carefully(const std::filesystem::path& path, const CarefulEdit& edit);

// What one round of the careful edit saw, and the step it takes after it (edit_file_carefully's loop,
// each round judged here alone).
struct EditRound {
  // How long until the file read is at rest: zero when it is (torn, or changed since the read before:
  // the change pause).
  std::chrono::nanoseconds unsettled{0};
  // What changed it last: "changed a moment ago", or a writer's save before the rename.
  std::string_view change = "changed a moment ago";
  // Another process that holds the file read open for writing, found at the look before the edit.
  std::optional<WriterFound> writer;
  // One that opened it for writing since the read (a broken lease), or held it, found at the rename.
  std::optional<WriterFound> writer_since;
  // The file written by another writer between the read and the rename.
  bool changed_before_rename = false;
  // How long this edit has run, the bound it waits within, and whether an edit a moment ago spent it.
  std::chrono::nanoseconds elapsed{0};
  std::chrono::nanoseconds bound{0};
  bool bound_spent = false;
};

struct EditStep {
  enum class Kind {
    Edit,      // at rest with no writer: the edit goes on (or, after a rename, is done)
    Again,     // read again after `pause`
    HeldBack,  // given up: the file is left as it is, for `why`
  };
  Kind kind = Kind::Edit;
  std::chrono::nanoseconds pause{0};
  std::string why;
};

EditStep step_after(const EditRound& round);

}  // namespace morvet
