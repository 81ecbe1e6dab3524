// The plug-in metadata index: the cache walk, manifest priority, field sources, logo resolution and the
// merge of plug-ins found in several caches.
#include "extensions/plugin_index.hpp"

#include <system_error>

#include "core/file_io.hpp"
#include "core/json_strict.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> pi_text(const Json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const std::string_view t = trim_unicode(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Accepts null and non-objects, so lookups can be chained without a check at each level: a member
// of an absent "interface" is simply null.
const Json* pi_member(const Json* o, const char* key) {
  if (o == nullptr || !o->is_object()) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &*it;
}

// The sub-folders of `dir` in listing order (links to folders included); nothing when it cannot be listed.
std::vector<fs::path> pi_sub_folders(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // Advances with the error code because a range-based loop would throw. An error halfway ends the
  // walk and keeps the folders found so far.
  for (; !ec && it != end; it.increment(ec)) {
    if (is_directory_path(it->path())) out.push_back(it->path());
  }
  return out;
}

// A regular file whose real location is inside the plug-in folder's real location: a link inside the
// folder must not hand out a file from elsewhere.
bool pi_accept_logo(const fs::path& plugin_dir, const fs::path& candidate) {
  if (!path_starts_with(candidate, plugin_dir) || !is_regular_file_path(candidate)) return false;
  std::error_code ec;
  const fs::path real = fs::canonical(candidate, ec);
  if (ec) return false;
  // The root is resolved as well, because the plug-in folder may itself be a link. If /c/p links
  // to /data/p, the logo's real path /data/p/logo.png has to be compared with /data/p; against
  // /c/p it would be refused.
  const fs::path real_root = fs::canonical(plugin_dir, ec);
  if (ec) return false;
  return path_starts_with(real, real_root);
}

// A path that ends in a separator has an empty filename, and a name that is not valid UTF-8 could
// not be written out as JSON text; neither can serve as a name.
std::optional<std::string> pi_folder_name(const fs::path& dir) {
  const std::string n = dir.filename().string();
  if (n.empty() || !is_valid_utf8(n)) return std::nullopt;
  return n;
}

// The order is the priority: the first manifest that can be read and parsed describes the plug-in,
// and the later ones are not merged into it.
constexpr const char* kManifestCandidates[] = {".zivo-plugin/plugin.json", ".codex-plugin/plugin.json",
                                               ".claude-plugin/plugin.json", "plugin.json",
                                               "codex/.codex-plugin/plugin.json"};

// Relative to the plug-in folder and tried in this order, once no logo named by the manifest was
// accepted.
constexpr const char* kFixedLogoNames[] = {"assets/logo-padded.png", "assets/logo-light.png", "assets/logo.png",
                                           "assets/logo.svg",        "assets/icon.png",       "assets/app-icon.png",
                                           "logo.png",               "icon.png"};

// Also called with an empty object for a folder without a usable manifest; then the name, the root
// path and perhaps a fixed-name logo are all that gets filled.
MarketplacePluginMeta pi_meta_from_manifest(const fs::path& plugin_dir, const fs::path& manifest_dir,
                                            const Json& manifest, std::string name) {
  MarketplacePluginMeta m;
  m.name = std::move(name);
  const Json* top = manifest.is_object() ? &manifest : nullptr;
  const Json* iface = pi_member(top, "interface");
  if (iface != nullptr && !iface->is_object()) iface = nullptr;
  m.display_name = pi_text(pi_member(iface, "displayName"));
  // The type decides, not the content: a blank shortDescription still keeps "description" from
  // being used. The homepage below follows the same rule.
  if (const Json* sd = pi_member(iface, "shortDescription"); sd != nullptr && sd->is_string()) {
    m.description = pi_text(sd);
  } else {
    m.description = pi_text(pi_member(top, "description"));
  }
  m.long_description = pi_text(pi_member(iface, "longDescription"));
  m.version = pi_text(pi_member(top, "version"));
  m.category = pi_text(pi_member(iface, "category"));
  const Json* author = pi_member(top, "author");
  // The author may be an object with a "name" or a plain string. Unlike the description, a blank
  // one does fall back, to developerName.
  m.author = author != nullptr && author->is_object() ? pi_text(pi_member(author, "name")) : pi_text(author);
  if (!m.author) m.author = pi_text(pi_member(iface, "developerName"));
  if (const Json* hp = pi_member(top, "homepage"); hp != nullptr && hp->is_string()) {
    m.homepage = pi_text(hp);
  } else {
    m.homepage = pi_text(pi_member(iface, "websiteURL"));
  }
  m.repository = pi_text(pi_member(top, "repository"));
  m.license = pi_text(pi_member(top, "license"));
  if (const Json* kw = pi_member(top, "keywords"); kw != nullptr && kw->is_array()) {
    for (const auto& k : *kw) {
      // Blank and non-string keywords are dropped; order and duplicates stay.
      if (auto t = pi_text(&k)) m.keywords.push_back(*t);
    }
  }
  if (auto logo = find_plugin_logo(plugin_dir, manifest_dir, manifest)) m.logo_path = path_text(*logo);
  m.root_path = path_text(plugin_dir);
  return m;
}

}  // namespace

// Name, rootPath and keywords are written for every plug-in, the keywords possibly as an empty
// array; the other keys appear only when they have a value.
SortedJson plugin_meta_json(const MarketplacePluginMeta& m) {
  SortedJson j = SortedJson::object();
  j["name"] = m.name;
  auto opt = [&](const char* key, const std::optional<std::string>& v) {
    if (v) j[key] = *v;
  };
  opt("displayName", m.display_name);
  opt("description", m.description);
  opt("longDescription", m.long_description);
  opt("version", m.version);
  opt("category", m.category);
  opt("author", m.author);
  opt("homepage", m.homepage);
  opt("repository", m.repository);
  opt("license", m.license);
  opt("logoPath", m.logo_path);
  j["rootPath"] = m.root_path;
  j["keywords"] = m.keywords;
  return j;
}

// " Foo " and "foo" share the key "foo", which is how copies of one plug-in in several caches
// meet. Letters outside ASCII keep their case.
std::string plugin_index_key(const std::string& name) { return ascii_lower(trim_unicode(name)); }

std::optional<fs::path> resolve_logo_candidate(const fs::path& plugin_dir, const fs::path& base, const std::string& value) {
  const std::string v(trim_unicode(value));
  if (v.empty() || starts_with(v, "http://") || starts_with(v, "https://") || starts_with(v, "data:")) return std::nullopt;
  fs::path p = base;
  size_t start = 0;
  std::string text = v;
  // Backslashes are turned into slashes so that "assets\logo.png" splits into segments on every
  // platform.
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  // The segments are applied one by one so that no ".." from the value is left in the path, which
  // the prefix test in pi_accept_logo needs. From /p/.codex-plugin, "../assets/logo.png" goes to
  // /p, /p/assets and /p/assets/logo.png, while "../../x" ends outside /p and is refused. A
  // leading slash yields an empty segment, so the value stays relative to `base`.
  while (start <= text.size()) {
    const size_t slash = text.find('/', start);
    const std::string seg = text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg == "..") {
      p = p.parent_path();
    } else if (!seg.empty() && seg != ".") {
      p /= seg;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (!pi_accept_logo(plugin_dir, p)) return std::nullopt;
  return p;
}

std::optional<fs::path> find_plugin_logo(const fs::path& plugin_dir, const fs::path& manifest_dir, const Json& manifest) {
  std::vector<std::string> values;
  const Json* top = manifest.is_object() ? &manifest : nullptr;
  const Json* iface = pi_member(top, "interface");
  // Listed by preference: the interface's images come before the top-level ones, and values that
  // are not strings are skipped.
  for (const Json* v : {pi_member(iface, "logo"), pi_member(iface, "composerIcon"), pi_member(top, "logo"),
                        pi_member(top, "icon")}) {
    if (v != nullptr && v->is_string()) values.push_back(v->get<std::string>());
  }
  // Each value is tried against both folders before the next value gets a turn. For
  // "assets/logo.png" in /p/.codex-plugin/plugin.json that is /p/.codex-plugin/assets/logo.png,
  // then /p/assets/logo.png.
  for (const auto& v : values) {
    if (auto p = resolve_logo_candidate(plugin_dir, manifest_dir, v)) return p;
    if (auto p = resolve_logo_candidate(plugin_dir, plugin_dir, v)) return p;
  }
  for (const char* name : kFixedLogoNames) {
    const fs::path p = plugin_dir / name;
    if (pi_accept_logo(plugin_dir, p)) return p;
  }
  return std::nullopt;
}

std::optional<MarketplacePluginMeta> read_plugin_folder_meta(const fs::path& plugin_dir) {
  const std::optional<std::string> folder_name = pi_folder_name(plugin_dir);
  // A manifest that cannot be read, is not UTF-8 or does not parse is passed over, so a broken one
  // does not hide a good one of lower priority.
  for (const char* rel : kManifestCandidates) {
    const fs::path file = plugin_dir / rel;
    if (!is_regular_file_path(file)) continue;
    auto text = read_whole_file(file, kSettingsFileCap);
    if (!text || !is_valid_utf8(*text)) continue;
    auto manifest = parse_json(*text);
    if (!manifest) continue;
    std::optional<std::string> name = pi_text(pi_member(&*manifest, "name"));
    if (!name) name = folder_name;
    if (!name) continue;
    // The manifest's own folder is passed along because its logo paths are resolved from there
    // first.
    return pi_meta_from_manifest(plugin_dir, file.parent_path(), *manifest, *name);
  }
  // Without a usable manifest the folder still counts as a plug-in under its own name.
  if (!folder_name) return std::nullopt;
  return pi_meta_from_manifest(plugin_dir, plugin_dir, Json::object(), *folder_name);
}

void merge_plugin_meta(std::map<std::string, MarketplacePluginMeta>& index, MarketplacePluginMeta meta) {
  const std::string key = plugin_index_key(meta.name);
  auto it = index.find(key);
  if (it == index.end()) {
    index.emplace(key, std::move(meta));
    return;
  }
  const MarketplacePluginMeta& kept = it->second;
  // Both tests read `kept`, which refers to the entry in the map, so they must be done before the
  // assignment replaces it.
  const bool brings_logo = meta.logo_path && !kept.logo_path;
  const bool longer_text =
      meta.description && (kept.description ? kept.description->size() : 0) < meta.description->size();
  // The entry is replaced as a whole; fields of two copies are not mixed. A kept description of 12
  // bytes gives way to one of 40, while equal length without a new logo keeps the earlier copy.
  if (brings_logo || longer_text) it->second = std::move(meta);
}

// Walks root, marketplace, container, plug-in. The order of `roots` matters, since
// merge_plugin_meta keeps the earlier copy on a tie. A missing container folder just lists as
// empty.
std::map<std::string, MarketplacePluginMeta> scan_plugin_caches(const std::vector<fs::path>& roots) {
  std::map<std::string, MarketplacePluginMeta> index;
  for (const auto& root : roots) {
    if (!is_directory_path(root)) continue;
    for (const auto& market : pi_sub_folders(root)) {
      for (const char* container : {"plugins", "external_plugins"}) {
        for (const auto& plugin : pi_sub_folders(market / container)) {
          if (auto meta = read_plugin_folder_meta(plugin)) merge_plugin_meta(index, std::move(*meta));
        }
      }
    }
  }
  return index;
}

std::vector<fs::path> marketplace_cache_roots() {
  // The settings are loaded on each call, so a changed session data mode is picked up by the next
  // scan. The active agent home comes first and so wins ties against the other two caches.
  return {agent_home_dir(load_settings().sessionDataMode) / "marketplace-cache",
          user_home_dir() / ".zivo" / "marketplace-cache", app_home_dir() / "agent-home" / "marketplace-cache"};
}

std::map<std::string, MarketplacePluginMeta> scan_marketplace_plugin_meta() {
  return scan_plugin_caches(marketplace_cache_roots());
}

}  // namespace morvet
