// Tool-call normalisation: reading the agent's uneven tool-call objects into what the card and the turn keep.
#include "session_manager/tool_normalize.hpp"

#include <system_error>

#include "stores/path_scope.hpp"
#include "core/paths.hpp"
#include "core/json_strict.hpp"
#include "session_manager/tool_classify.hpp"
#include "session_manager/tool_identity.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

// Turns an agent's tool-call JSON into a kind and title, edit texts and a media reference, and
// tracks which calls are open or finished. Fields are looked up through lists of pointers whose
// order is their priority. A media reference is taken from structured fields or found in output
// text; resolve_media_ref then checks a local file against the project root or the permitted roots
// and tells the scope's allow_file hook about it. The installed MediaScope is shared by the whole
// process, while the open and finished sets belong to the caller.
bool iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// The trimmed string at the pointer; none when absent, not a string or blank.
std::optional<std::string> text_at(const Json& v, std::string_view pointer) {
  const Json* p = json_at_pointer(v, pointer);
  if (!p || !p->is_string()) return std::nullopt;
  auto t = trim_unicode(p->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A pointer that is absent, blank or not a string is passed over, so a later one can still supply
// the text.
std::optional<std::string> first_text(const Json& v, std::initializer_list<const char*> pointers) {
  for (const char* p : pointers) {
    if (auto t = text_at(v, p)) return t;
  }
  return std::nullopt;
}

// The "UseTool"/"SearchTool" spellings of a meta name or variant.
std::optional<std::string> tool_word_alias(std::string_view s, bool accept_snake) {
  if (s == "UseTool" || (accept_snake && s == "use_tool")) return "use_tool";
  if (s == "SearchTool" || (accept_snake && s == "search_tool")) return "search_tool";
  return std::nullopt;
}

// The text of one element of a root "content" array: "/content/text" when it resolves, else the key "text".
const Json* content_item_text(const Json& root, const Json& item) {
  if (const Json* t = json_at_pointer(root, "/content/text")) return t;
  if (item.is_object()) {
    if (auto it = item.find("text"); it != item.end()) return &*it;
  }
  return nullptr;
}

// Differs from first_text: the first pointer that resolves decides, even if its value is empty or
// not a string. An empty "old_string" thus means no text before the edit, and "before" is not
// consulted.
std::optional<std::string> cut_edit_text(const Json& v, std::initializer_list<const char*> pointers) {
  for (const char* p : pointers) {
    const Json* t = json_at_pointer(v, p);
    if (!t) continue;
    if (t->is_string() && !t->get_ref<const std::string&>().empty())
      return utf8_first_chars(t->get_ref<const std::string&>(), kEditTextChars);
    return std::nullopt;
  }
  return std::nullopt;
}

// Resolving can fail, for instance if the file vanishes meanwhile; the path as named is then used
// instead of throwing.
fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// The first argument must already be canonical. The root is resolved too, so links on either side
// compare by their real location; a root that cannot be resolved contains nothing.
bool under_canonical(const fs::path& canonical_path, const fs::path& root) {
  std::error_code ec;
  fs::path c = fs::canonical(root, ec);
  if (ec) return false;
  return path_starts_with(canonical_path, c);
}

// The function-local static is built on first use, which makes it available to code that runs
// during static initialisation.
MediaScope& installed_scope() {
  static MediaScope scope;
  return scope;
}

}  // namespace

// Returns a reference to the one shared object, so a later set_media_scope changes what its
// holders see. Install the scope before other threads start reading it.
const MediaScope& media_scope() { return installed_scope(); }
void set_media_scope(MediaScope scope) { installed_scope() = std::move(scope); }

// The two hooks receive different forms of the path: the allowlist test gets the canonical one,
// while allow_file gets the path as named, with the roots it was accepted under.
MediaScope path_scope_media_scope() {
  MediaScope scope;
  scope.in_allowlist = [](const fs::path& canonical) { return path_in_scope(canonical); };
  scope.allow_file = [](const fs::path& named, const std::vector<fs::path>& within) {
    learn_scope_of(named, ScopeLesson{ScopeEntry::File, ScopeVouch::Within, within});
  };
  return scope;
}

NormalizedTool normalize_tool_kind_and_title(const Json& tool_call, std::string_view resolved_title,
                                             std::string_view resolved_kind) {
  std::string title(trim_unicode(resolved_title));
  std::string kind(trim_unicode(resolved_kind));

  // The placeholder title "tool" is treated like an empty one, and only then are the call's own
  // fields searched. A real title passes through with only its edges trimmed.
  if (title.empty() || iequals(title, "tool")) {
    if (tool_call.is_object()) {
      auto name_at = [&](const char* key) -> std::optional<std::string> {
        auto it = tool_call.find(key);
        if (it == tool_call.end() || !it->is_string()) return std::nullopt;
        auto t = trim_unicode(it->get_ref<const std::string&>());
        if (t.empty()) return std::nullopt;
        return std::string(t);
      };
      // When "toolName" is present, "tool_name" is not read, even if "toolName" is blank. The
      // title set here is provisional: any branch of the chain below that matches replaces it.
      if (tool_call.contains("toolName")) {
        if (auto n = name_at("toolName")) title = *n;
      } else if (auto n = name_at("tool_name")) {
        title = *n;
      }
    }
    auto tool_name = first_text(tool_call, {"/rawOutput/tool_name", "/rawInput/tool_name"});
    auto server = first_text(tool_call, {"/rawOutput/server_name", "/rawOutput/server"});
    auto meta_name = first_text(tool_call, {"/_meta/z.od/tool/name", "/_meta/z.od/tool/label"});
    auto variant = text_at(tool_call, "/rawInput/variant");
    auto own_title = text_at(tool_call, "/title");
    if (tool_name && server) {
      // The server is put in front unless the name already has a "__" part: server "files" and
      // tool "read" give "files__read", and "files__read" stays unchanged.
      title = std::string_view(*tool_name).contains("__") ? *tool_name : *server + "__" + *tool_name;
    } else if (tool_name) {
      title = *tool_name;
    } else if (own_title && !iequals(*own_title, "tool")) {
      title = *own_title;
    } else if (meta_name) {
      title = tool_word_alias(*meta_name, true).value_or(*meta_name);
    } else if (variant) {
      title = tool_word_alias(*variant, false).value_or(*variant);
    } else if (auto q = tool_query_text(tool_call)) {
      title = "Search tools: \"" + *q + "\"";
    }
  }

  // Runs after the title is settled, because the classifier is given the title too. If it has no
  // answer, the meta name or variant is used, then the title alone is classified, and "tool" is
  // the last resort.
  if (kind.empty() || iequals(kind, "other")) {
    std::string classified = classify_tool_kind(kind, title);
    if (!classified.empty()) {
      kind = classified;
    } else if (auto word = first_text(tool_call, {"/_meta/z.od/tool/name", "/rawInput/variant"})) {
      // A word without an alias is lower-cased as it stands, so "ReadFile" becomes "readfile".
      kind = tool_word_alias(*word, true).value_or(ascii_lower(*word));
    } else if (!title.empty() && !(classified = classify_tool_kind("", title)).empty()) {
      kind = classified;
    } else {
      kind = "tool";
    }
  }

  // Reached with an empty title only when no source supplied one. The kind then doubles as the
  // title, with "read_file" shown as "read file".
  if (title.empty()) {
    if (kind == "tool") {
      title = "tool";
    } else {
      title = kind;
      for (char& c : title) {
        if (c == '_') c = ' ';
      }
    }
  }
  return NormalizedTool{std::move(kind), std::move(title)};
}

// Answers no for commands, reads, listings, searches and writes, whose output may mention media
// paths without having produced the files. Anything not recognised gets yes.
bool tool_output_may_name_media(std::string_view recorded_name, std::string_view kind, std::string_view title,
                                const Json& tool_call) {
  const std::string r = ascii_lower(recorded_name), k = ascii_lower(kind), t = ascii_lower(title);
  if (k.contains("execute") || k.contains("terminal") || k.contains("shell") || r.contains("terminal") ||
      r.contains("shell") || t.contains("execute") || t.contains("run command"))
    return false;
  for (const char* p : {"read", "list", "grep", "search", "write", "markdown", "todo"}) {
    if (starts_with(r, p)) return false;
  }
  for (const char* p : {"read", "list", "grep", "search", "write", "markdown"}) {
    if (starts_with(k, p)) return false;
  }
  if (r.contains("command_or_subagent") || r.contains("kill_command") || k.contains("subagent")) return false;
  const Json* cmd = json_at_pointer(tool_call, "/rawInput/command");
  if (!cmd) cmd = json_at_pointer(tool_call, "/raw_input/command");
  // A non-blank command excludes the call whatever its name, kind and title say.
  if (cmd && cmd->is_string() && !trim_unicode(cmd->get_ref<const std::string&>()).empty()) return false;
  return true;
}

EditTexts edit_before_after(const Json& tool_call) {
  EditTexts out;
  out.before = cut_edit_text(tool_call, {"/rawInput/old_string", "/rawInput/oldString", "/rawInput/old_str",
                                         "/rawInput/previous", "/rawInput/before"});
  // The contents keys cover calls that write a whole file; such a call can have an after text and
  // no before text.
  out.after = cut_edit_text(tool_call, {"/rawInput/new_string", "/rawInput/newString", "/rawInput/new_str",
                                        "/rawInput/contents", "/rawInput/content", "/rawInput/new_contents",
                                        "/rawInput/after"});
  return out;
}

// Looks at explicit output paths first, then at JSON held as text inside content items, and at
// thumbnails and image URLs last, so a result file is preferred to its preview.
std::optional<std::string> structured_media_ref(const Json& tool_call) {
  auto accept = [](const Json* v) -> std::optional<std::string> {
    if (!v || !v->is_string()) return std::nullopt;
    return media_ref_from_value(v->get_ref<const std::string&>());
  };
  for (const char* p : {"/rawOutput/path", "/toolCall/rawOutput/path"}) {
    if (auto r = accept(json_at_pointer(tool_call, p))) return r;
  }
  if (tool_call.is_object()) {
    if (auto it = tool_call.find("content"); it != tool_call.end() && it->is_array()) {
      for (const auto& item : *it) {
        const Json* text = content_item_text(tool_call, item);
        if (!text || !text->is_string()) continue;
        Json parsed = parse_json_or_discarded(text->get_ref<const std::string&>());
        // Plain prose does not parse to an object and is skipped here; output_text_media_ref is
        // the function that searches such text.
        if (!parsed.is_object()) continue;
        for (const char* key : {"path", "thumbnail", "thumbnailUrl", "imageUrl"}) {
          auto k = parsed.find(key);
          if (k == parsed.end()) continue;
          // A value that is not a usable media reference does not end the search; the next key,
          // and then the next item, is tried.
          if (auto r = accept(&*k)) return r;
        }
      }
    }
  }
  for (const char* p : {"/rawOutput/thumbnail", "/rawOutput/thumbnailUrl", "/rawOutput/imageUrl",
                        "/rawOutput/structuredContent/thumbnail", "/rawOutput/structuredContent/thumbnailUrl"}) {
    if (auto r = accept(json_at_pointer(tool_call, p))) return r;
  }
  return std::nullopt;
}

// Only strings are searched, so listing both "output" and "output/text" covers output that is
// plain text as well as output wrapped in an object.
std::optional<std::string> output_text_media_ref(const Json& tool_call) {
  auto search = [](const Json* v) -> std::optional<std::string> {
    if (!v || !v->is_string()) return std::nullopt;
    return find_media_refs_in_text(v->get_ref<const std::string&>());
  };
  for (const char* p : {"/rawOutput/output/OkayOutput", "/rawOutput/output", "/rawOutput/output/text",
                        "/toolCall/rawOutput/output/OkayOutput", "/toolCall/rawOutput/output"}) {
    if (auto r = search(json_at_pointer(tool_call, p))) return r;
  }
  if (tool_call.is_object()) {
    if (auto it = tool_call.find("content"); it != tool_call.end() && it->is_array()) {
      for (const auto& item : *it) {
        if (auto r = search(content_item_text(tool_call, item))) return r;
      }
    }
  }
  return std::nullopt;
}

// Returns the normalised text, not the canonical path, once the reference is accepted. Local files
// must exist and lie under an accepted root; force skips the allowlist but not the root check.
std::optional<std::string> resolve_media_ref(std::string_view candidate, const std::optional<std::string>& project_root,
                                             bool force, const MediaScope& scope) {
  std::string text = normalize_tool_path(candidate).value_or(std::string(candidate));
  // Web URLs are judged by their extension alone; neither project root nor scope applies to them.
  if ((text.size() >= 7 && starts_with(text, "http://")) || (text.size() >= 8 && starts_with(text, "https://"))) {
    if (is_media_path(text)) return text;
    return std::nullopt;
  }
  if (!is_local_media_file(text)) return std::nullopt;
  std::error_code ec;
  // Follows links, so a link to a regular file passes while a directory named "a.png" does not.
  if (!fs::is_regular_file(fs::path(text), ec) || ec) return std::nullopt;
  const fs::path path(text);
  const fs::path canonical = canonical_or_self(path);

  bool accepted = false;
  std::vector<fs::path> within;
  // Either the path as named or its resolved location may lie in the project. Files accepted this
  // way need no allowlist entry.
  if (project_root && !project_root->empty() &&
      (path_starts_with(path, fs::path(*project_root)) || under_canonical(canonical, fs::path(*project_root)))) {
    accepted = true;
    within.push_back(fs::path(*project_root));
  } else {
    std::vector<fs::path> roots = scope.extra_roots;
    // Configured extra roots replace the home and temporary directories rather than adding to
    // them.
    if (roots.empty()) {
      roots.push_back(app_home_dir());
      // On failure this yields an empty path, which the loop below skips.
      roots.push_back(fs::temp_directory_path(ec));
    }
    bool in_safe_root = false;
    for (const auto& r : roots) {
      if (!r.empty() && under_canonical(canonical, r)) {
        in_safe_root = true;
        // Every root that holds the file is collected, since allow_file receives the full list and
        // not just the first match.
        within.push_back(r);
      }
    }
    // Without force, a scope that has no in_allowlist hook refuses files outside the project, even
    // under a permitted root.
    accepted = in_safe_root && (force || (scope.in_allowlist && scope.in_allowlist(canonical)));
  }
  if (!accepted) return std::nullopt;
  // Registered by what an open of the name finds, and only while that still lies where it was accepted:
  // a project name that leads out through a link is shown, never served.
  if (scope.allow_file) scope.allow_file(path, within);
  return text;
}

std::optional<std::string> pick_generated_media(const std::optional<std::string>& structured,
                                                const std::optional<std::string>& output_text,
                                                const std::optional<std::string>& project_root,
                                                const MediaScope& scope) {
  // A structured reference wins outright, and output_text is then not looked at.
  if (structured) return structured;
  if (output_text) return resolve_media_ref(*output_text, project_root, false, scope);
  return std::nullopt;
}

std::optional<std::string> path_attachment_ref(const std::optional<std::string>& path,
                                               const std::optional<std::string>& project_root,
                                               const MediaScope& scope) {
  if (!path) return std::nullopt;
  return resolve_media_ref(*path, project_root, false, scope);
}

// Compares the exact text, so two spellings of one file count as different paths.
bool attachments_contain_path(const std::vector<MessageAttachmentStored>& attachments, std::string_view path) {
  for (const auto& a : attachments) {
    if (a.path == path) return true;
  }
  return false;
}

// Returns true only when the open set changes: a call opens for the first time, or an open call
// ends. Repeated updates in the same state return false.
bool track_tool_status(ToolSets sets, const std::string& tool_call_id, std::string_view status,
                       std::chrono::steady_clock::time_point now) {
  if (is_terminal_tool_status(status)) {
    // The id is marked finished even if it was never open, so an end that arrives before its start
    // still counts.
    sets.finished.insert(tool_call_id);
    sets.started_at.erase(tool_call_id);
    return sets.open.erase(tool_call_id) > 0;
  }
  // A late "in_progress" update for a finished call must not reopen it, as no further end might
  // come to close it.
  if (sets.finished.count(tool_call_id)) return false;
  bool opened = sets.open.insert(tool_call_id).second;
  sets.started_at[tool_call_id] = now;
  return opened;
}

bool tool_id_finished(const std::set<std::string>& finished, const std::string& tool_call_id) {
  return finished.count(tool_call_id) > 0;
}

// Closes a call without a terminal status. Marking it finished makes track_tool_status ignore
// non-terminal updates that arrive afterwards.
void release_open_tool(ToolSets sets, const std::string& tool_call_id) {
  if (tool_call_id.empty()) return;
  sets.finished.insert(tool_call_id);
  sets.open.erase(tool_call_id);
  sets.started_at.erase(tool_call_id);
}

}  // namespace morvet
