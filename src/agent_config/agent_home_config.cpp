// The agent home's config.toml: paths, the shared-mode guard, the line editors and the serialised edit cycle.
#include "agent_config/agent_home_config.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <expected>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "agent_config/memory_text.hpp"
#include "agent_config/toml_lines.hpp"
#include "agent_config/toml_value.hpp"
#include "core/file_rest.hpp"
#include "core/file_writers.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/scoped_fd.hpp"
#include "core/text_util.hpp"
#include "core/whole_file.hpp"

namespace morvet {

namespace {

bool ends_with_lf(std::string_view s) { return !s.empty() && s.back() == '\n'; }

bool has_control(std::string_view v) {
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// A verbatim value, unless it holds a control character: then a basic string, so it stays on its line.
std::string render_verbatim(std::string_view value) {
  return has_control(value) ? toml_basic_string(value) : std::string(value);
}

// The key of an editor's line: the trimmed text before '=', or the whole trimmed line without one.
bool is_editor_key(const TomlLine& l, std::string_view key) {
  return (l.kind == TomlLineKind::KeyValue ? l.key : l.trimmed) == key;
}

// How a replaced key line's text ends: like the input, or always with a line feed.
enum class ReplaceLf { LikeInput, Always };

// One document edited key by key, each key set on the lines the one before left: the text is parsed
// once however many keys an edit sets, and the result is what the one-key editors applied in turn give.
class KeyEdits {
 public:
  explicit KeyEdits(TomlDocument doc) : doc_(std::move(doc)) {}

  // `new_line` at top level: over the first key line before the first header, else just before that
  // header, else at the end.
  void top_level(std::string_view key, std::string new_line) {
    const size_t end =
        doc_.find_line(0, doc_.size(), [](const TomlLine& l) { return l.is_header(); }).value_or(doc_.size());
    if (auto at = doc_.find_line(0, end, [&](const TomlLine& l) { return is_editor_key(l, key); })) {
      doc_.replace_key_line(*at, std::move(new_line));
    } else if (end < doc_.size()) {
      doc_.insert_line(end, std::move(new_line));
      lf_always_ = true;
    } else {
      append({std::move(new_line)});
    }
  }

  // `new_line` in the first table of that header (its end is the next line opening another table);
  // the table is appended when there is none.
  void in_table(std::string_view header, std::string_view key, std::string new_line, ReplaceLf replace_lf) {
    const auto table = doc_.find_table_span(header);
    if (!table) {
      append({std::string(header), std::move(new_line)});
      return;
    }
    const auto same_key = [&](const TomlLine& l) { return !l.opens_bracket() && is_editor_key(l, key); };
    const bool replaced = doc_.set_table_key(*table, same_key, std::move(new_line));
    if (!replaced || replace_lf == ReplaceLf::Always) lf_always_ = true;
  }

  std::string text() const { return doc_.text(lf_always_ ? TomlFinalLf::Always : TomlFinalLf::LikeInput); }
  const TomlDocument& doc() const { return doc_; }

 private:
  // Lines under the text with its trailing white space dropped, as append_toml_block puts a block.
  void append(std::vector<std::string> lines) {
    while (!doc_.empty() && trim_unicode(doc_.line(doc_.size() - 1).text).empty())
      doc_.erase_lines(doc_.size() - 1, doc_.size());
    if (!doc_.empty()) {
      const size_t last = doc_.size() - 1;
      doc_.set_line(last, std::string(toml_text_trimmed_end(doc_.line(last).text)));
    }
    for (auto& l : lines) doc_.insert_line(doc_.size(), std::move(l));
    lf_always_ = true;
  }

  TomlDocument doc_;
  bool lf_always_ = false;
};

// The line of a key write: the value rendered as asked, a control character never left bare.
std::string key_line(const ConfigKeyWrite& w) {
  return fmt::format("{} = {}", w.key, w.quote ? toml_basic_string(w.value) : render_verbatim(w.value));
}

void apply_key(KeyEdits& edits, const ConfigKeyWrite& w) {
  if (w.table.empty()) {
    edits.top_level(w.key, key_line(w));
  } else {
    edits.in_table(fmt::format("[{}]", w.table), w.key, key_line(w),
                   w.replace_ends_with_lf ? ReplaceLf::Always : ReplaceLf::LikeInput);
  }
}

ConfigEdit apply_keys(TomlDocument doc, const std::vector<ConfigKeyWrite>& keys) {
  KeyEdits edits(std::move(doc));
  for (const auto& w : keys) apply_key(edits, w);
  std::string text = edits.text();
  // Key lines set and added are no part of a value: the lines inside values stay as they were read.
  TomlDocument out(text, edits.doc().inside_value_marks(), edits.doc().is_toml());
  return {std::move(text), std::move(out)};
}

// What a file was when it was read: which file, how long, when last changed. A missing file is a sighting too.
struct FileSighting {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec ctime {};
  struct timespec mtime {};
  bool operator==(const FileSighting& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

FileSighting sighting_of(const struct stat& st) {
  return {true, st.st_dev, st.st_ino, st.st_size, st.st_ctim, st.st_mtim};
}

// The file at `path` now (a link followed); a missing one is a sighting, any other failure its errno.
std::expected<FileSighting, int> sight(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return sighting_of(st);
  if (errno == ENOENT || errno == ENOTDIR) return FileSighting{};
  return std::unexpected(errno);
}

// Per path: the lock of this process's edits; the file as this process's last edit left it (at rest
// for the next edit however new); and when an edit last gave up waiting for the file to come to rest.
struct PathState {
  std::mutex mu;
  std::optional<FileSighting> ours;
  std::optional<std::chrono::steady_clock::time_point> restless_at;
};

std::mutex g_paths_mu;
std::map<std::string, std::shared_ptr<PathState>> g_path_states;

std::shared_ptr<PathState> state_for(const fs::path& path) {
  std::lock_guard<std::mutex> g(g_paths_mu);
  auto& slot = g_path_states[path.lexically_normal().string()];
  if (!slot) slot = std::make_shared<PathState>();
  return slot;
}

struct ConfigRead {
  std::string text;
  FileSighting seen;
  // Its bits, owner and group, which a file reached through a link keeps.
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  // Fewer or more bytes than the file held at its opening, or the file changed while it was read:
  // another writer was at it.
  bool torn = false;
  // The descriptor it was read through (read-only), on which the look for other writers takes its lease.
  ScopedFd fd{-1};
};

Result<ConfigRead> read_config_once(const fs::path& path) {
  ConfigRead out;
  // Through the whole-file door: a FIFO, a device or a folder at the name is refused, not read without end.
  WholeFile read = read_file_whole(path, WholeFileHow{.cap = kConfigFileCap, .keep_fd = true});
  // A missing file (or folder) starts from nothing; any other failure leaves the file alone.
  if (read.kind == WholeFile::Kind::Missing) return out;
  if (!read.read()) return fail(fmt::format("{}: {}", path.string(), read.why()));
  const struct stat before = read.st;
  struct stat after {};
  const bool restat = ::fstat(read.fd.fd, &after) == 0;
  out.fd = std::move(read.fd);
  out.text = std::move(read.text);
  out.seen = sighting_of(before);
  out.mode = before.st_mode & 07777;
  out.uid = before.st_uid;
  out.gid = before.st_gid;
  out.torn = !restat || static_cast<off_t>(out.text.size()) != before.st_size || !(sighting_of(after) == out.seen);
  return out;
}

// The pause before reading again a file that changed between two reads, or while it was read.
constexpr std::chrono::milliseconds kChangePause{20};
// The pause before looking again whether another process still holds the file open for writing.
constexpr std::chrono::milliseconds kWriterPause{100};

// Another process that holds the file just read open for writing, or mapped writable, asked once.
std::optional<WriterFound> writer_holding(const ConfigRead& read) {
  if (!read.seen.exists || read.fd.fd < 0) return std::nullopt;
  return WriterWatch(read.fd.fd).writer();
}

// How long until the file just read is at rest: zero when it is (unchanged since this process wrote it
// counts too), else the time until its modification and change times are the rest window old.
std::chrono::nanoseconds unsettled_for(const ConfigRead& read, const std::optional<FileSighting>& previous,
                                       const PathState& state, std::chrono::milliseconds rest) {
  if (read.torn || (previous && !(*previous == read.seen))) return kChangePause;
  if (!read.seen.exists || (state.ours && *state.ours == read.seen)) return {};
  return time_until_rest(read.seen.mtime, read.seen.ctime, rest);
}

// The edit declines to go on: logged, and the caller told, with the file left as it is.
Status held_back(const fs::path& path, std::string_view write_error_prefix, std::string_view why) {
  log::warn("morvet_gui_lib::agent_home_config", "config edit of {} held back: {}; the file is left as it is",
            path.string(), why);
  return fail(fmt::format("{}{} left as it is: {}", write_error_prefix, path.filename().string(), why));
}

}  // namespace

std::string_view session_mode_word(std::string_view mode) {
  return is_shared_session_mode(mode) ? "shared" : "independent";
}

fs::path app_agent_home_dir() { return app_home_dir() / "agent-home"; }

fs::path agent_home_config_path() { return app_agent_home_dir() / "config.toml"; }

fs::path agent_config_toml_path(std::string_view mode) {
  if (is_shared_session_mode(mode)) return agent_home_dir("shared") / "config.toml";
  (void)ensure_app_home();
  return agent_home_config_path();
}

Result<fs::path> resolve_agent_home_config_for_write(std::string_view mode) {
  if (is_shared_session_mode(mode)) return fail(kSharedConfigRefusal);
  (void)ensure_app_home();
  return agent_home_config_path();
}

std::string toml_basic_string(std::string_view value) {
  std::string out = "\"";
  for (unsigned char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\t': out.push_back('\t'); break;  // allowed as it is inside a basic string
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{:04X}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string upsert_toml_top_level_key(std::string_view text, std::string_view key, std::string_view value) {
  return apply_keys(TomlDocument(text), {{"", std::string(key), std::string(value)}}).text;
}

std::string upsert_toml_section_key(std::string_view text, std::string_view section, std::string_view key,
                                    std::string_view value, bool quote) {
  return apply_keys(TomlDocument(text), {{std::string(section), std::string(key), std::string(value), quote}}).text;
}

std::string upsert_toml_ui_key(std::string_view text, std::string_view key, std::string_view value, bool quoted) {
  return apply_keys(TomlDocument(text), {{"ui", std::string(key), std::string(value), quoted, true}}).text;
}

ConfigEdit upsert_toml_keys(const TomlDocument& doc, const std::vector<ConfigKeyWrite>& keys) {
  return apply_keys(doc, keys);
}

Status edit_agent_config_file(const fs::path& path, const std::function<std::string(const std::string&)>& edit,
                              std::string_view write_error_prefix) {
  return edit_agent_config_file_if(
      path, [&](const std::string& text) { return std::optional<std::string>(edit(text)); }, write_error_prefix);
}

Status edit_agent_config_file_if(const fs::path& path,
                                 const std::function<std::optional<std::string>(const std::string&)>& edit,
                                 std::string_view write_error_prefix) {
  return edit_agent_config_lines_if(
      path,
      [&](const std::string& text, const TomlDocument&) -> std::optional<ConfigEdit> {
        auto out = edit(text);
        if (!out) return std::nullopt;
        return ConfigEdit{std::move(*out), std::nullopt};
      },
      write_error_prefix);
}

namespace {

// Whose document a file of the cycle is.
enum class ConfigOwner {
  // The user's: an edit sets keys on its lines, every other byte kept; a link is followed. A file that is
  // not UTF-8, and a linked .toml that is no TOML, are left as they are.
  User,
  // The app's, written whole: its own file is replaced whatever it held; a link is never written
  // through with the document.
  App,
};

// An edit of the cycle: the text read, its line document, and whether it came through a link. An error
// leaves the file as it is, logged ("held back") and returned.
using CycleEdit = std::function<Result<std::optional<ConfigEdit>>(const std::string&, const TomlDocument&, bool)>;

// The one read-edit-write cycle (agent_home_config.hpp). Who owns each file it writes, and what a link
// and a text that cannot be read get:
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
Status config_edit_cycle(const fs::path& path, ConfigOwner owner, const CycleEdit& edit,
                         std::string_view write_error_prefix) {
  const auto state = state_for(path);
  std::lock_guard<std::mutex> g(state->mu);
  std::error_code ec;
  const FileRestTiming timing = file_rest_timing();
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + timing.bound;
  // An edit a moment ago waited its whole bound for this file: while it is still not at rest it is not
  // waited for again, so that the edits of one connect together wait one bound.
  bool bound_spent = state->restless_at && started - *state->restless_at < timing.bound;
  // The file was seen changing during this edit: what it holds at rest may be a writer's pause.
  bool seen_changing = false;
  std::string why = "changed a moment ago";
  std::optional<FileSighting> previous;
  // The toml test only for TOML files: the cycle edits a JSON file too, whose whole text is never TOML.
  const bool toml_file = path.extension() == ".toml";
  // Another process was found holding the file open for writing during this edit.
  bool writer_found = false;
  const auto writer_held_back = [&](const WriterFound& writer, std::chrono::steady_clock::time_point now) {
    state->restless_at = now;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - started);
    return held_back(path, write_error_prefix,
                     fmt::format("{} holds it open for writing; given up after {} ms, and a later edit "
                                 "sets its keys once no writer holds it",
                                 writer.text(), waited.count()));
  };
  for (;;) {
    auto read = read_config_once(path);
    if (!read) return fail(fmt::format("read config: {}", read.error()));
    // Never renamed over a file another program changed a moment ago: it may be halfway through it.
    if (const auto wait = unsettled_for(*read, previous, *state, timing.rest); wait.count() > 0) {
      previous = read->seen;
      seen_changing = true;
      const auto now = std::chrono::steady_clock::now();
      if (bound_spent || now >= deadline) {
        state->restless_at = now;
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - started);
        return held_back(path, write_error_prefix,
                         fmt::format("it kept changing ({}); given up after {} ms", why, waited.count()));
      }
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(wait, deadline - now));
      continue;
    }
    previous = read->seen;
    // At rest by its times, and still another program's: a writer that truncated the file and pauses
    // before filling it, or fills it through a mapping, holds it open. Its next bytes go to the file it
    // opened: a rename over it would lose them, and leave the new file without them. Looked for here
    // once one was found before the rename, or an edit a moment ago gave up (an edit that writes
    // nothing takes no look), and waited for within the bound.
    if (const auto writer = writer_found || bound_spent ? writer_holding(*read) : std::nullopt) {
      const auto now = std::chrono::steady_clock::now();
      if (bound_spent || now >= deadline) return writer_held_back(*writer, now);
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(kWriterPause, deadline - now));
      continue;
    }
    // At rest: what changes from here on is waited for within this edit's own bound.
    bound_spent = false;
    const std::string& text = read->text;
    const bool utf8 = is_valid_utf8(text);
    const TomlDocument doc(utf8 ? std::string_view(text) : std::string_view());
    const bool blank = trim_unicode(text).empty();
    const bool sound = utf8 && !blank && (!toml_file || doc.is_toml());
    // A link (a config kept with the user's dotfiles) stays a link: the file it leads to is the user's.
    // The look before the rename holds that file to the one read.
    fs::path target = path;
    bool linked = false;
    if (fs::is_symlink(path, ec)) {
      const fs::path real = fs::canonical(path, ec);
      if (!ec) {
        target = real;
        linked = true;
      }
    }
    // Empty or no TOML once it came to rest after a change this edit saw: a writer that truncated the
    // file may fill it after a pause longer than the window. Nothing is written; an edit after the
    // writer's end (or of the file at rest) sets the keys.
    if (read->seen.exists && !sound && seen_changing) {
      const std::string_view state_word = blank ? "empty" : utf8 ? "no TOML" : "not UTF-8";
      return held_back(path, write_error_prefix,
                       fmt::format("it was {} when it came to rest after a change, so another program may "
                                   "still be writing it; a later edit sets its keys",
                                   state_word));
    }
    // The app's own document is written whole whatever its bytes: a broken byte must not keep a mode the
    // user never chose. The user's file is theirs to mend.
    const bool whole_ours = owner == ConfigOwner::App && !linked;
    if (!utf8 && !whole_ours) {
      return fail(fmt::format("read config: {} is not valid UTF-8; left untouched", path.string()));
    }
    // A script or other file of the user's that a link makes the config is no config to add keys to.
    if (linked && toml_file && !blank && !doc.is_toml()) {
      return held_back(path, write_error_prefix,
                       fmt::format("it leads to {}, the user's own file, which is no TOML", target.string()));
    }
    auto result = edit(text, doc, linked);
    if (!result) {
      return held_back(path, write_error_prefix,
                       linked ? fmt::format("it leads to {}, the user's own file: {}", target.string(), result.error())
                              : result.error());
    }
    std::optional<ConfigEdit> edited = std::move(*result);
    if (!edited) return {};
    if (path.has_parent_path()) {
      fs::create_directories(path.parent_path(), ec);
      if (ec) return fail(fmt::format("{}{}", write_error_prefix, ec.message()));
    }
    // The agent may read the file at any moment, and a kill may come mid-write: readers see the old
    // text or the new, never an empty file. It holds provider keys: the owner's alone; a file the user
    // keeps elsewhere and links here keeps the bits and owner the user gave it, as an editor's save
    // does (a script stays executable). Another writer (the user's editor, the agent CLI) may have
    // saved the file since it was read: then its bytes stay and the edit starts again from them once
    // they are at rest.
    bool changed = false;
    ReplaceFileOptions how;
    how.mode = mode_t{0600};
    if (linked && read->seen.exists) {
      how.mode = read->mode;
      how.owner = std::make_pair(read->uid, read->gid);
    }
    // Watched for other writers from here to the rename: the kernel's read lease on the descriptor it
    // was read through, which a writer opening the file meanwhile breaks (and /proc where the file
    // system or the file's owner refuses leases). A file this process made afresh has none yet.
    std::optional<WriterWatch> watch;
    if (read->seen.exists && read->fd.fd >= 0) watch.emplace(read->fd.fd);
    std::optional<WriterFound> writer;
    how.before_rename = [&] {
      // A writer that holds it open, or opened it since: its bytes are still to come. Asked first, so
      // that the look at the file itself comes last before the rename.
      if (watch && (writer = watch->writer_since())) return EAGAIN;
      auto now = sight(target);
      if (!now) return now.error();
      if (*now == read->seen) return 0;
      changed = true;
      return EAGAIN;
    };
    if (auto st = replace_file_atomically(target, edited->text, how); !st) {
      if (writer) {
        writer_found = true;
        seen_changing = true;
        const auto now = std::chrono::steady_clock::now();
        if (bound_spent || now >= deadline) return writer_held_back(*writer, now);
        continue;
      }
      if (changed) {
        why = "written by another writer before the rename";
        previous.reset();
        seen_changing = true;
        if (std::chrono::steady_clock::now() < deadline) continue;
        state->restless_at = std::chrono::steady_clock::now();
        return held_back(path, write_error_prefix, fmt::format("it kept changing ({}); given up", why));
      }
      return fail(fmt::format("{}{}", write_error_prefix, st.error()));
    }
    // These bytes are this process's own: the next edit goes on from them at once.
    if (auto now = sight(target)) state->ours = *now;
    state->restless_at.reset();
    // The next reader of the file (the connect's next edit, the agent's settings) reads these bytes.
    if (edited->doc) remember_toml_lines(edited->text, edited->doc->inside_value_marks(), edited->doc->is_toml());
    return {};
  }
}

}  // namespace

Status edit_agent_config_lines_if(
    const fs::path& path, const std::function<std::optional<ConfigEdit>(const std::string&, const TomlDocument&)>& edit,
    std::string_view write_error_prefix) {
  return config_edit_cycle(
      path, ConfigOwner::User,
      [&](const std::string& text, const TomlDocument& doc, bool) -> Result<std::optional<ConfigEdit>> {
        return edit(text, doc);
      },
      write_error_prefix);
}

Status write_agent_owned_file(const fs::path& path,
                              const std::function<std::optional<std::string>(const std::string&)>& whole,
                              const std::function<Result<std::optional<std::string>>(const std::string&)>& in_users,
                              std::string_view write_error_prefix) {
  return config_edit_cycle(
      path, ConfigOwner::App,
      [&](const std::string& text, const TomlDocument&, bool linked) -> Result<std::optional<ConfigEdit>> {
        if (linked && !in_users) return fail("the app's document does not replace it");
        auto out = linked ? in_users(text) : Result<std::optional<std::string>>(whole(text));
        if (!out) return fail(out.error());
        if (!*out || **out == text) return std::optional<ConfigEdit>{};
        return std::optional<ConfigEdit>(ConfigEdit{std::move(**out), std::nullopt});
      },
      write_error_prefix);
}

Result<std::optional<fs::path>> sync_agent_config_keys(std::string_view mode, const std::vector<ConfigKeyWrite>& keys,
                                                       std::string_view write_error_prefix) {
  if (is_shared_session_mode(mode)) return std::optional<fs::path>{};
  auto path = resolve_agent_home_config_for_write(mode);
  if (!path) return fail(path.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return fail(write_error_prefix.empty() ? ec.message() : fmt::format("create agent-home: {}", ec.message()));
  auto st = edit_agent_config_lines_if(
      *path,
      [&](const std::string& text, const TomlDocument& doc) -> std::optional<ConfigEdit> {
        ConfigEdit out = upsert_toml_keys(doc, keys);
        // The agent may be reading it: a text that holds every key already is not written again.
        if (out.text == text) return std::nullopt;
        return out;
      },
      write_error_prefix);
  if (!st) return fail(st.error());
  return std::optional<fs::path>(*path);
}

Status sync_agent_config_switches(std::string_view mode, const std::vector<SyncedKeys>& syncs,
                                  std::string_view write_error_prefix) {
  std::vector<ConfigKeyWrite> keys;
  for (const auto& s : syncs) keys.insert(keys.end(), s.keys.begin(), s.keys.end());
  auto synced = sync_agent_config_keys(mode, keys, write_error_prefix);
  if (!synced) return fail(synced.error());
  if (*synced) {
    for (const auto& s : syncs) {
      if (!s.log_line.empty()) log::info(s.log_target, "{} \u2192 {}", s.log_line, (*synced)->string());
    }
  }
  return {};
}

namespace {

fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

}  // namespace

bool is_same_path(const fs::path& a, const fs::path& b) {
  if (path_components_eq(a, b)) return true;
  return path_components_eq(canonical_or_self(a), canonical_or_self(b));
}

Result<fs::path> guard_agent_home_config_path(const fs::path& path) {
  const fs::path allowed = agent_home_config_path();
  const fs::path home = app_agent_home_dir();
  if (!is_same_path(path, allowed)) {
    return fail(fmt::format("path not allowed: only agent-home config.toml may be edited ({})", path_text(allowed)));
  }
  fs::path trimmed = path;
  while (!trimmed.empty() && trimmed.filename().empty() && trimmed != trimmed.root_path()) {
    trimmed = trimmed.parent_path();
  }
  const fs::path parent = trimmed.has_relative_path() ? trimmed.parent_path() : trimmed;
  if (is_same_path(parent, home)) return allowed;
  std::error_code e1, e2;
  const fs::path cp = fs::canonical(parent, e1);
  const fs::path ch = fs::canonical(home, e2);
  if (!e1 && !e2 && path_starts_with(cp, ch)) return allowed;
  if (path_components_eq(parent, home) || path_components_eq(path, allowed)) return allowed;
  return fail("path not under agent-home");
}

CappedConfigText read_config_text_capped(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec || !fs::is_regular_file(st)) return {};
  const auto size = fs::file_size(path, ec);
  if (ec) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string bytes(static_cast<size_t>(std::min<uintmax_t>(size, kConfigReadCap)), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return {};
  bytes.resize(static_cast<size_t>(in.gcount()));
  CappedConfigText out{utf8_lossy(bytes), true};
  if (size > kConfigReadCap) out.text += "\n# \u2026 [truncated] \u2026\n";
  return out;
}

std::string toml_value_text(std::string_view value) {
  const std::string_view t = trim_unicode(value);
  if (auto v = parse_toml_value(t); v && v->is_string()) return v->get<std::string>();
  if (t.size() >= 2 && ((t.front() == '"' && t.back() == '"') || (t.front() == '\'' && t.back() == '\''))) {
    return std::string(t.substr(1, t.size() - 2));
  }
  return std::string(trim_unicode(t.substr(0, t.find('#'))));
}

std::optional<bool> parse_toml_bool(std::string_view value) {
  std::string_view t = trim_unicode(value);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  while (!t.empty() && t.front() == '\'') t.remove_prefix(1);
  while (!t.empty() && t.back() == '\'') t.remove_suffix(1);
  const std::string lower = ascii_lower(t);
  if (lower == "true") return true;
  if (lower == "false") return false;
  return std::nullopt;
}

namespace {

constexpr std::string_view kConfigSecretKeys[] = {
    "api_key",       "apikey",         "api-key",       "secret",     "password",       "passwd",
    "token",         "authorization",  "bearer",        "private_key", "deployment_key", "client_secret",
    "access_token",  "refresh_token",  "auth_token",    "webhook_secret", "channel_secret", "channel_access_token"};
constexpr std::string_view kConfigTokenPrefixes[] = {"sk-", "morvet-", "ghp_", "gho_", "dep_"};

std::string redact_config_line(std::string_view line) {
  const std::string lower = ascii_lower(line);
  const size_t eq = line.find('=');
  if (eq != std::string_view::npos) {
    const std::string_view key_part = std::string_view(lower).substr(0, eq);
    for (std::string_view k : kConfigSecretKeys) {
      if (key_part.find(k) != std::string_view::npos) return fmt::format("{} {}", line.substr(0, eq + 1), kSecretMarker);
    }
  }
  return mask_token_prefixes(line, kConfigTokenPrefixes);
}

}  // namespace

std::string redact_config_secrets(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : text_lines(text)) out.push_back(redact_config_line(line));
  std::string joined = join_lines(out);
  if (ends_with_lf(text) && !ends_with_lf(joined)) joined.push_back('\n');
  return joined;
}

std::vector<ConfigScanLine> scan_config_lines(std::string_view text, bool empty_header_is_top) {
  std::vector<ConfigScanLine> out;
  std::optional<std::string> table;
  const TomlDocument doc(text);
  for (size_t i = 0; i < doc.size(); ++i) {
    const TomlLine l = doc.line(i);
    if (l.is_header()) {
      if (l.name.empty() && empty_header_is_top) table.reset();
      else table = std::string(l.name);
      continue;
    }
    if (l.kind == TomlLineKind::KeyValue) out.push_back({table, std::string(l.key), doc.value_text(i)});
  }
  return out;
}

Result<fs::path> patch_agent_home_config(std::string_view mode, std::string_view subject,
                                         std::string_view warn_on_redacted,
                                         const std::function<std::string(const std::string&)>& edit) {
  if (is_shared_session_mode(mode)) {
    return fail(subject.empty() ? std::string(kSharedModeEditRefusal)
                                : fmt::format("{} {}", kSharedModeEditRefusal, subject));
  }
  (void)ensure_app_home();
  auto path = guard_agent_home_config_path(agent_home_config_path());
  if (!path) return fail(path.error());
  std::error_code ec;
  if (path->has_parent_path()) {
    fs::create_directories(path->parent_path(), ec);
    if (ec) return fail(fmt::format("create agent-home: {}", ec.message()));
  }
  const std::string warn(warn_on_redacted);
  auto st = edit_agent_config_file(
      *path,
      [&](const std::string& text) {
        if (text.find(kSecretMarker) != std::string::npos) log::warn("morvet_gui_lib::agent_home_config", "{}", warn);
        return edit(text);
      },
      "write config: ");
  if (!st) return fail(st.error());
  return *path;
}

}  // namespace morvet
