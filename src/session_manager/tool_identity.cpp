// Tool-call identity map, target extraction, path normalisation and media reference search.
#include "session_manager/tool_identity.hpp"

#include <array>
#include <vector>

#include "core/form_decode.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

// Keeps a name, title and input target for each tool call, and pulls targets, paths and media
// references out of tool-call JSON and free text. record_tool_name_from_meta fills the map, and
// resolve_tool_identity later reads it to replace blank or placeholder names, so recording has to
// come first for a lookup to help. The map is the shared state and locks itself; the remaining
// functions work only on their arguments. JSON is read through json_at_pointer, and media checks
// go through normalize_tool_path first, so they judge one cleaned form of a path.
bool is_space_char(std::string_view ch) { return trim_unicode(ch).empty(); }

bool iequals_ascii(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_lower(a) == ascii_lower(b); }

// The word "tool", in any letter case, counts as a placeholder and is treated like blank text, so
// " Tool " is not meaningful while "tools" is.
bool meaningful(std::string_view s) {
  auto t = trim_unicode(s);
  return !t.empty() && !iequals_ascii(t, "tool");
}

// Does not trim, because record_tool_name_from_meta trims names and titles before it stores them.
bool usable_stored(const std::string& s) { return !s.empty() && !iequals_ascii(s, "tool"); }

bool is_web_url(std::string_view s) { return starts_with(s, "http://") || starts_with(s, "https://"); }

// The replace handler substitutes invalid UTF-8 bytes; the default handler would throw on them,
// and tool output can hold arbitrary bytes.
std::string compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Empty pieces are dropped, so "/a//b/" split at '/' gives "a" and "b". The views point into s and
// must not outlive its text.
std::vector<std::string_view> split_nonempty(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // Using <= lets start reach s.size() once; the search then finds nothing, end becomes s.size(),
  // and start moves past it, which ends the loop.
  while (start <= s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

// The result points into value, so it is valid only while value lives unchanged. An empty pointer
// yields the whole value, and any other pointer must begin with '/'.
const Json* json_at_pointer(const Json& value, std::string_view pointer) {
  const Json* cur = &value;
  if (pointer.empty()) return cur;
  if (pointer.front() != '/') return nullptr;
  size_t pos = 1;
  while (true) {
    size_t end = pointer.find('/', pos);
    std::string token(pointer.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    // RFC 6901 escapes.
    for (size_t k = 0; (k = token.find('~', k)) != std::string::npos; ++k) {
      // One left-to-right pass decodes both escapes, and ++k steps over the character just
      // written. So "~01" becomes "~1" and stops there, instead of being decoded again into "/".
      if (k + 1 < token.size() && token[k + 1] == '1') token.replace(k, 2, "/");
      else if (k + 1 < token.size() && token[k + 1] == '0') token.replace(k, 2, "~");
    }
    if (cur->is_object()) {
      auto it = cur->find(token);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      // At most nine digits are accepted, so idx stays below 1,000,000,000 and cannot overflow.
      // The "-" token fails the digit test below.
      if (token.empty() || token.size() > 9) return nullptr;
      size_t idx = 0;
      for (char c : token) {
        if (c < '0' || c > '9') return nullptr;
        idx = idx * 10 + static_cast<size_t>(c - '0');
      }
      // Array indexes have one spelling: "0" and "10" resolve, "01" does not.
      if (token.size() > 1 && token[0] == '0') return nullptr;
      if (idx >= cur->size()) return nullptr;
      cur = &(*cur)[idx];
    } else {
      return nullptr;
    }
    if (end == std::string_view::npos) return cur;
    pos = end + 1;
  }
}

// ---- identity map ------------------------------------------------------------------------------

void ToolIdentityMap::record(const std::string& session_id, const std::string& tool_call_id, ToolIdentity identity) {
  // The lock covers both the size test and the insert, so concurrent callers cannot push a session
  // past the cap.
  std::lock_guard<std::mutex> g(mu_);
  auto& inner = sessions_[session_id];
  // At the cap a new id is silently dropped, while an id already present can still be updated.
  // With 2000 ids stored, the 2001st different id is ignored.
  if (inner.size() >= kToolIdentityCap && inner.find(tool_call_id) == inner.end()) return;
  // Replaces the whole entry rather than merging fields, so what an earlier record held for this
  // id is gone.
  inner[tool_call_id] = std::move(identity);
}

// Returns a copy made under the lock, so the caller can keep using it while other threads record.
std::optional<ToolIdentity> ToolIdentityMap::find(const std::string& session_id, const std::string& tool_call_id) const {
  std::lock_guard<std::mutex> g(mu_);
  auto s = sessions_.find(session_id);
  if (s == sessions_.end()) return std::nullopt;
  auto t = s->second.find(tool_call_id);
  if (t == s->second.end()) return std::nullopt;
  return t->second;
}

size_t ToolIdentityMap::size(const std::string& session_id) const {
  std::lock_guard<std::mutex> g(mu_);
  auto s = sessions_.find(session_id);
  return s == sessions_.end() ? 0 : s->second.size();
}

void record_tool_name_from_meta(ToolIdentityMap& map, const std::string& session_id, const std::string& tool_call_id,
                                std::string_view tool_name, std::string_view title, const Json& tool_call) {
  if (tool_call_id.empty()) return;
  std::string meta;
  if (tool_call.is_object()) {
    auto it = tool_call.find("toolName");
    // The snake-case key is read only when "toolName" is absent; a "toolName" that is not a string
    // leaves meta empty.
    if (it == tool_call.end()) it = tool_call.find("tool_name");
    if (it != tool_call.end() && it->is_string()) meta = std::string(trim_unicode(it->get_ref<const std::string&>()));
  }
  std::string name(trim_unicode(tool_name));
  std::string ttl(trim_unicode(title));
  auto target = tool_input_target(tool_call);
  // An update that carries nothing useful is not recorded. Otherwise it would overwrite an earlier
  // good entry with blanks and could take up a slot under the cap.
  if (name.empty() && ttl.empty() && meta.empty() && !target) return;
  map.record(session_id, tool_call_id, ToolIdentity{std::move(meta), std::move(name), std::move(ttl), std::move(target)});
}

// Name and title are settled separately: a meaningful argument wins, then the stored given value,
// then the stored meta name. For example, name "tool" with a blank stored name and meta name
// "read_file" resolves to "read_file". If nothing stored helps, the argument is returned as it
// came.
ResolvedToolIdentity resolve_tool_identity(const ToolIdentityMap& map, const std::string& session_id,
                                           const std::string& tool_call_id, std::string_view tool_name,
                                           std::string_view title) {
  ResolvedToolIdentity out{std::string(tool_name), std::string(title), {}, std::nullopt};
  if (session_id.empty() || tool_call_id.empty()) return out;
  auto e = map.find(session_id, tool_call_id);
  if (!e) return out;
  if (!meaningful(tool_name)) {
    if (usable_stored(e->given_name)) out.name = e->given_name;
    else if (!e->meta_tool_name.empty()) out.name = e->meta_tool_name;
  }
  if (!meaningful(title)) {
    if (usable_stored(e->given_title)) out.title = e->given_title;
    else if (!e->meta_tool_name.empty()) out.title = e->meta_tool_name;
  }
  // The meta name and input target are handed over even when the caller's own name and title were
  // kept.
  out.meta_tool_name = e->meta_tool_name;
  out.input_target = e->input_target;
  return out;
}

// ---- targets -----------------------------------------------------------------------------------

std::optional<std::string> tool_input_target(const Json& tool_call) {
  if (!tool_call.is_object()) return std::nullopt;
  auto it = tool_call.find("rawInput");
  if (it == tool_call.end()) it = tool_call.find("raw_input");
  if (it == tool_call.end()) return std::nullopt;
  const Json& raw = *it;
  // Raw input may be plain text instead of an object; the whole trimmed text is then the target,
  // except that the word "null" counts as no input.
  if (raw.is_string()) {
    auto t = trim_unicode(raw.get_ref<const std::string&>());
    if (t.empty() || t == "null") return std::nullopt;
    return std::string(t);
  }
  if (raw.is_object()) {
    // The order is the priority: file and directory keys come before commands, and the free-text
    // description is last. Input with both "path" and "command" therefore yields the path.
    static constexpr std::array<const char*, 11> keys = {"target_file", "target_directory", "file_path", "path",
                                                         "folder",      "dir",              "command",   "cmd",
                                                         "query",       "url",              "description"};
    for (const char* k : keys) {
      auto v = raw.find(k);
      // A key with a non-string value does not end the search; the next key is tried.
      if (v == raw.end() || !v->is_string()) continue;
      const auto& s = v->get_ref<const std::string&>();
      auto t = trim_unicode(s);
      if (t.empty() || s == "null") continue;
      return std::string(t);
    }
  }
  return std::nullopt;
}

std::optional<std::string> tool_query_text(const Json& tool_call) {
  const Json* q = json_at_pointer(tool_call, "/rawInput/query");
  if (!q || !q->is_string()) return std::nullopt;
  auto t = trim_unicode(q->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Returns the first http or https URL whose lower-cased form contains needle, in its original
// letter case. The needle itself is not lowered, so it must be given in lower case to match.
std::optional<std::string> find_url_containing(std::string_view text, std::string_view needle) {
  const size_t len = text.size();
  if (len < 9) return std::nullopt;
  auto is_delim = [](char c) {
    switch (c) {
      case '\t': case '\n': case '\f': case '\r': case ' ': case '"': case '\'':
      case ')': case ',': case '<': case '>': case ']': case '}':
        return true;
      default:
        return false;
    }
  };
  size_t j = 0;
  while (j + 8 < len) {
    auto rest = text.substr(j);
    if (!starts_with(rest, "https://") && !starts_with(rest, "http://")) {
      ++j;
      continue;
    }
    size_t end = j + 8;
    while (end < len && !is_delim(text[end])) ++end;
    auto url = text.substr(j, end - j);
    while (!url.empty() && (url.back() == '.' || url.back() == ':' || url.back() == ';')) url.remove_suffix(1);
    if (std::string_view(ascii_lower(url)).contains(needle)) return std::string(url);
    if (end + 8 >= len) return std::nullopt;
    // Scanning resumes at the delimiter after a rejected URL, so a URL nested inside that one is
    // not looked at separately.
    j = end;
  }
  return std::nullopt;
}

// Finds the target first by fixed pointers, then by searching output text for an editor link. The
// detail is chosen independently: a command, then a query-like field, then a cut of the handoff
// output.
ToolTargetInfo extract_tool_target(const Json& tool_call, std::string_view video_domain) {
  ToolTargetInfo out;
  static constexpr std::array<const char*, 17> target_ptrs = {
      "/locations/0/path",
      "/rawInput/path",
      "/rawInput/file_path",
      "/rawInput/filePath",
      "/rawInput/target_file",
      "/rawInput/targetFile",
      "/rawInput/url",
      "/rawInput/uri",
      "/rawInput/href",
      "/rawOutput/browserHandoff/url",
      "/rawOutput/structuredContent/browserHandoff/url",
      "/rawOutput/content/browserHandoff/url",
      "/rawOutput/editorUrl",
      "/rawOutput/structuredContent/editorUrl",
      "/rawOutput/liveProject/url",
      "/content/browserHandoff/url",
      "/content/editorUrl",
  };
  for (const char* p : target_ptrs) {
    const Json* v = json_at_pointer(tool_call, p);
    if (!v) continue;
    if (v->is_string()) out.target = v->get<std::string>();
    // The first pointer that resolves ends the loop even when its value is not a string. The
    // target then stays empty and the text search below runs.
    break;
  }
  if (!out.target) {
    std::string domain = ascii_lower(video_domain);
    for (const char* p : {"/rawOutput", "/rawOutput/content", "/rawOutput/text", "/content", "/content/text"}) {
      const Json* v = json_at_pointer(tool_call, p);
      if (!v) continue;
      // Structured output is searched in its serialised form, so a link nested at any depth can be
      // found without knowing its key path.
      std::string text = v->is_string() ? v->get<std::string>() : compact(*v);
      std::optional<std::string> found;
      if (auto pos = text.find("browserHandoff"); pos != std::string::npos) {
        // The search starts at the marker, so links that appear earlier in the text are ignored.
        found = find_url_containing(std::string_view(text).substr(pos), "vidrel");
      }
      if (!found) {
        if (auto pos = text.find("editorUrl"); pos != std::string::npos) {
          found = find_url_containing(std::string_view(text).substr(pos), "vidrel");
        }
      }
      // Without a marker the test is stricter: the first URL containing the domain must also look
      // like an editor link. Only that first URL is examined, so an ordinary page on the domain
      // ahead of it means no match in this text.
      if (!found && !domain.empty()) {
        auto url = find_url_containing(text, domain);
        if (url && (std::string_view(*url).contains("/editor") || std::string_view(*url).contains("dockviewLayout") ||
                    std::string_view(*url).contains("editor-boot-token"))) {
          found = url;
        }
      }
      if (found) {
        out.target = std::move(found);
        break;
      }
    }
  }

  // As with the target pointers, the first one that resolves decides: a non-string value there
  // gives none rather than moving on. Text is cut to 240 characters.
  auto first_string = [&](std::initializer_list<const char*> ptrs) -> std::optional<std::string> {
    for (const char* p : ptrs) {
      const Json* v = json_at_pointer(tool_call, p);
      if (!v) continue;
      if (v->is_string()) return utf8_first_chars(v->get_ref<const std::string&>(), 240);
      return std::nullopt;
    }
    return std::nullopt;
  };
  // Gives a detail only when the serialised value mentions a handoff, so ordinary output does not
  // become one. The cut at 1200 characters comes after the test, so the mention may lie beyond the
  // returned part.
  auto handoff_detail = [](const Json& v) -> std::optional<std::string> {
    std::string text = compact(v);
    if (text.contains("vidrel") || text.contains("browserHandoff") || text.contains("editorUrl")) {
      return utf8_first_chars(text, 1200);
    }
    return std::nullopt;
  };
  out.detail = first_string({"/rawInput/command", "/rawInput/cmd"});
  if (!out.detail) {
    out.detail =
        first_string({"/rawInput/query", "/rawInput/pattern", "/rawInput/search", "/rawInput/q", "/rawInput/description"});
  }
  if (!out.detail) {
    if (const Json* v = json_at_pointer(tool_call, "/rawOutput/browserHandoff")) out.detail = handoff_detail(*v);
  }
  // The structured part is tried before the whole rawOutput, so that the limited detail text is
  // not spent on unrelated fields.
  if (!out.detail) {
    const Json* v = json_at_pointer(tool_call, "/rawOutput/structuredContent");
    if (v && v->is_object() && (v->contains("browserHandoff") || v->contains("editorUrl") || v->contains("liveProject"))) {
      out.detail = handoff_detail(*v);
    }
  }
  if (!out.detail) {
    if (const Json* v = json_at_pointer(tool_call, "/rawOutput")) out.detail = handoff_detail(*v);
  }
  return out;
}

// ---- paths and media ---------------------------------------------------------------------------

std::optional<std::string> normalize_tool_path(std::string_view s) {
  auto t = trim_unicode(s);
  if (t.empty()) return std::nullopt;
  // Markup and template text such as "/img/{id}.png" is refused as a path.
  if (t.find_first_of("<>{}") != std::string_view::npos) return std::nullopt;
  if (utf8_char_count(t) == 1) {
    if (t == "/") return std::string("/");
    return std::nullopt;
  }
  // Exactly two leading slashes mean a URL without a scheme. "//a.b/x.png" gets "https:" in front
  // because its host has a dot, while "//etc/hosts" gives none. Three or more slashes fall through
  // to the local-path branch.
  if (t.size() >= 2 && t[0] == '/' && t[1] == '/' && (t.size() == 2 || t[2] != '/')) {
    auto rest = t.substr(2);
    auto host = rest.substr(0, rest.find('/'));
    if (host.contains(".") || iequals_ascii(host, "localhost")) return "https:" + std::string(t);
    return std::nullopt;
  }
  if (is_web_url(t)) return std::string(t);
  if (t[0] == '/') {
    std::string out;
    // Rebuilding from the pieces collapses repeated slashes and drops a trailing one: "/tmp//a/"
    // becomes "/tmp/a". Segments "." and ".." are kept, so this does not resolve a path.
    for (auto seg : split_nonempty(t, '/')) {
      out.push_back('/');
      out.append(seg);
    }
    return out.empty() ? std::string("/") : out;
  }
  // A colon in second place marks a drive path such as "C:/a"; it is returned without changing its
  // separators.
  if (t.size() >= 4 && t[1] == ':') return std::string(t);
  return std::nullopt;
}

CanonicalMediaPath canonical_tool_path(std::string_view raw) {
  // Text that does not normalise is kept as given, so a relative path still gets a display name.
  std::string path = normalize_tool_path(raw).value_or(std::string(raw));
  std::string raw_name;
  if (is_web_url(path)) {
    raw_name = path.substr(path.rfind('/') + 1);
  } else {
    std::string_view last;
    bool found = false;
    for (auto seg : split_nonempty(path, '/')) {
      if (seg == ".") continue;
      last = seg;
      found = true;
    }
    // A path ending in ".." has no file name of its own, so the whole path serves as the name.
    if (found && last != "..") raw_name = utf8_lossy(last);
    else raw_name = path;
  }
  std::string decoded;
  decoded.reserve(raw_name.size());
  for (size_t i = 0; i < raw_name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw_name[i]);
    // Decodes percent escapes in the display name only; path keeps them. In "a%20b.png" the digits
    // 2 and 0 give 2 * 16 + 0 = 32, a space. A '%' without two hex digits after it stays as it is.
    if (c == '%' && i + 2 < raw_name.size()) {
      int hi = hex_digit_value(raw_name[i + 1]);
      int lo = hex_digit_value(raw_name[i + 2]);
      if (hi >= 0 && lo >= 0) {
        decoded.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    decoded.push_back(static_cast<char>(c));
  }
  // The lossy conversion must follow decoding, since escapes such as "%FF" can produce bytes that
  // are not valid UTF-8.
  return CanonicalMediaPath{std::move(path), utf8_lossy(decoded), false};
}

// Tests the end of the text, ignoring ASCII case, so a URL with a query after ".mp4" does not
// count. Four bytes is the length of the shortest extension here.
bool is_video_path(std::string_view p) {
  if (p.size() < 4) return false;
  std::string l = ascii_lower(p);
  for (const char* ext : {".mp4", ".webm", ".mov", ".mkv", ".m4v", ".avi", ".ogv", ".mpeg", ".mpg"}) {
    if (ends_with(l, ext)) return true;
  }
  return false;
}

bool is_media_path(std::string_view p) {
  if (p.size() < 4) return false;
  std::string l = ascii_lower(p);
  for (const char* ext : {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp", ".svg", ".heic", ".avif"}) {
    if (ends_with(l, ext)) return true;
  }
  return is_video_path(p);
}

// An absolute path needs at least two segments: "/tmp/a.png" passes, "/a.png" does not. Drive
// paths are exempt from that count. The disk is not consulted.
bool is_local_media_file(std::string_view s) {
  auto n = normalize_tool_path(s);
  if (!n || is_web_url(*n) || !is_media_path(*n)) return false;
  if (n->size() >= 4 && (*n)[1] == ':') return true;
  return split_nonempty(*n, '/').size() >= 2;
}

std::optional<std::string> media_ref_from_value(std::string_view s) {
  auto n = normalize_tool_path(s);
  if (!n || !is_media_path(*n)) return std::nullopt;
  if (is_web_url(*n) || is_local_media_file(*n)) return n;
  return std::nullopt;
}

// Tries three passes over the whole text and returns the first hit. A web URL anywhere therefore
// wins over a local path that stands before it.
std::optional<std::string> find_media_refs_in_text(std::string_view text) {
  // 1. Words between Unicode white space.
  {
    auto strip = [](std::string_view w) {
      auto strip_char = [](char c) {
        return c == '"' || c == '\'' || c == '`' || c == '(' || c == ')' || c == '[' || c == ']';
      };
      while (!w.empty() && strip_char(w.front())) w.remove_prefix(1);
      while (!w.empty() && strip_char(w.back())) w.remove_suffix(1);
      return w;
    };
    size_t i = 0, word_start = 0;
    auto check = [&](size_t end) -> std::optional<std::string> {
      if (end <= word_start) return std::nullopt;
      auto n = normalize_tool_path(strip(text.substr(word_start, end - word_start)));
      if (n && is_web_url(*n) && is_media_path(*n)) return n;
      return std::nullopt;
    };
    while (i < text.size()) {
      size_t len = utf8_char_len(text, i);
      // Works on whole UTF-8 characters, so multi-byte white space also separates words.
      if (is_space_char(text.substr(i, len))) {
        if (auto r = check(i)) return r;
        word_start = i + len;
      }
      i += len;
    }
    if (auto r = check(text.size())) return r;
  }
  // 2. Pieces between backquotes, inside and outside the quotes.
  {
    // These pieces are not split at spaces, so a quoted path such as "/tmp/my shot.png", which the
    // word pass breaks in two, is found here.
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find('`', start);
      if (end == std::string_view::npos) end = text.size();
      auto n = normalize_tool_path(trim_unicode(text.substr(start, end - start)));
      if (n && is_media_path(*n) && (is_web_url(*n) || is_local_media_file(*n))) return n;
      start = end + 1;
    }
  }
  // 3. Absolute paths in prose.
  {
    auto starts_after = [](std::string_view prev) {
      if (prev.size() == 1) {
        switch (prev[0]) {
          case '\t': case '\n': case '\r': case ' ': case '"': case '\'': case '`': case '!':
          case '(': case ',': case ':': case '<': case '=': case '>': case '[':
            return true;
          default:
            return false;
        }
      }
      return prev == "\xEF\xBC\x88";  // U+FF08
    };
    auto ends_at = [](std::string_view ch) {
      if (ch.size() == 1) {
        switch (ch[0]) {
          case '\t': case '\n': case '\r': case ' ': case '"': case '\'': case '`': case ')': case ']':
            return true;
          default:
            return false;
        }
      }
      return ch == "\xEF\xBC\x88" || ch == "\xEF\xBC\x89";
    };
    size_t i = 0;
    std::string_view prev;
    while (i < text.size()) {
      size_t len = utf8_char_len(text, i);
      // A slash starts a path only at the beginning of the text or after one of the listed
      // characters. This keeps "docs/img/a.png" from being read as "/img/a.png".
      if (text[i] == '/' && (i == 0 || starts_after(prev))) {
        size_t end = i;
        while (end < text.size()) {
          size_t l = utf8_char_len(text, end);
          if (ends_at(text.substr(end, l))) break;
          end += l;
        }
        auto path = text.substr(i, end - i);
        bool trimmed = true;
        // Repeats until no listed mark is left at the end, so "/tmp/a.png.," loses the comma and
        // then the full stop.
        while (trimmed && !path.empty()) {
          trimmed = false;
          for (std::string_view tail : {",", ".", ";", "\xE3\x80\x82", "\xEF\xBC\x8C"}) {
            if (ends_with(path, tail)) {
              path.remove_suffix(tail.size());
              trimmed = true;
            }
          }
        }
        auto n = normalize_tool_path(path);
        if (n && (is_local_media_file(*n) || (is_web_url(*n) && is_media_path(*n)))) return n;
        if (end >= text.size()) break;
        size_t l = utf8_char_len(text, end);
        // After a rejected candidate the scan skips past the character that ended it, and
        // remembers that character as prev so a path directly behind it can still start.
        prev = text.substr(end, l);
        i = end + l;
        continue;
      }
      prev = text.substr(i, len);
      i += len;
    }
  }
  return std::nullopt;
}

// An empty status is read as "in_progress" and so is not terminal; so is any unknown word. The
// comparison ignores ASCII case.
bool is_terminal_tool_status(std::string_view status) {
  std::string s = status.empty() ? std::string("in_progress") : ascii_lower(status);
  for (const char* t : {"error", "failed", "complete", "completed", "canceled", "cancelled", "rejected"}) {
    if (s == t) return true;
  }
  return false;
}

// A real title beats a placeholder whatever their scores; only titles of the same sort are scored.
bool prefer_new_tool_title(std::string_view current, std::string_view candidate) {
  if (current == candidate) return false;
  bool cur_placeholder = current.contains("|tool");
  bool cand_placeholder = candidate.contains("|tool\n") || ends_with(candidate, "|tool");
  if (cur_placeholder && !cand_placeholder) return true;
  if (!cur_placeholder && cand_placeholder) return false;
  // The score is the byte length plus 500 for a URL and 100 for a line break. A 30-byte title with
  // a URL scores 530 and replaces a plain one of 120 bytes; on a tie the current title stays.
  auto score = [](std::string_view s) {
    size_t v = s.size();
    if (s.contains("https://") || s.contains("http://")) v += 500;
    if (s.contains("\n")) v += 100;
    return v;
  };
  return score(candidate) > score(current);
}

}  // namespace morvet
