// The content security policy text and the asset scope's canonical-path check.
#include "app_config/security_policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "app_config/service_hosts.hpp"
#include "app_config/shell_grant.hpp"
#include "core/file_io.hpp"
#include "core/home_areas.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// Builds the pages' content security policy and decides which files the asset scheme may read. The
// user's folders become a scope of allowed and denied patterns, and each request is made
// canonical, split into components and compared with that scope, refusals before allowances. Bases
// and targets pass through the same canonicalising and case folding, which is what makes comparing
// them component by component meaningful. The policy text is composed separately, and digests are
// added later by searching that text for its script directive.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The asset and media schemes' web origins over http and https, then their own origins.
const std::vector<std::string>& scheme_origins() {
  static const std::vector<std::string> k = {"http://asset.localhost", "https://asset.localhost",
                                             "http://media.localhost", "https://media.localhost",
                                             "asset://localhost",      "media://localhost"};
  return k;
}

// Drops the root and the empty component a trailing slash leaves, so "/a/b/" and "/a/b" both give
// {"a", "b"}.
std::vector<std::string> components_of(const fs::path& p, bool fold) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    std::string s = c.string();
    if (s.empty() || s == "/") continue;
    out.push_back(fold ? unicode_lower(s) : s);
  }
  return out;
}

// The weak form accepts a path whose last parts do not exist: links are resolved in the part that
// does, and the rest is normalised as text. If the file system reports an error, the whole path is
// normalised as text.
fs::path canonical_or_lexical(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

bool glob_components(const std::vector<std::string>& pat, size_t pi, const std::vector<std::string>& path, size_t ci);

// '*' within one component; the shell's default lets it match a leading dot too.
bool component_matches(std::string_view pattern, std::string_view name) { return label_glob_matches(pattern, name); }

// Matches from pattern index pi and path index ci onwards, and succeeds only when both are used up
// together. For {"**", "secrets.json"} against {"a", "secrets.json"}, skipping nothing fails on
// "a"; skipping one component matches.
bool glob_components(const std::vector<std::string>& pat, size_t pi, const std::vector<std::string>& path, size_t ci) {
  if (pi == pat.size()) return ci == path.size();
  if (pat[pi] == "**") {
    for (size_t skip = ci; skip <= path.size(); ++skip) {
      if (glob_components(pat, pi + 1, path, skip)) return true;
    }
    return false;
  }
  return ci < path.size() && component_matches(pat[pi], path[ci]) && glob_components(pat, pi + 1, path, ci + 1);
}

// The target must begin with the base's components, and only the remainder meets the glob. Whole
// components are compared, so "/home/ann2" is not below "/home/ann". The base is resolved as the
// target was, or a base reached through a link would never match.
bool pattern_matches(const ScopePattern& sp, const std::vector<std::string>& target, bool fold) {
  const std::vector<std::string> base = components_of(canonical_or_lexical(sp.base), fold);
  if (target.size() < base.size()) return false;
  for (size_t i = 0; i < base.size(); ++i) {
    if (base[i] != target[i]) return false;
  }
  return scope_glob_matches(sp.pattern, std::vector<std::string>(target.begin() + static_cast<std::ptrdiff_t>(base.size()), target.end()), fold);
}

// The components of `target` below `home`, when it lies there.
std::optional<fs::path> below_home(const fs::path& home, const std::vector<std::string>& target, bool fold) {
  if (home.empty()) return std::nullopt;
  const std::vector<std::string> base = components_of(canonical_or_lexical(home), fold);
  // The length test has to precede std::equal, which reads as many components of the target as the
  // base has.
  if (base.empty() || target.size() < base.size() || !std::equal(base.begin(), base.end(), target.begin())) return std::nullopt;
  fs::path rel;
  // Built from the target's components, so the relative path is in lower case when folding is on.
  // For the home itself it is empty but still present.
  for (size_t i = base.size(); i < target.size(); ++i) rel /= target[i];
  return rel;
}

bool private_home_file(const AssetScope& scope, const std::vector<std::string>& target) {
  if (auto rel = below_home(scope.app_home, target, scope.fold_case); rel && app_home_private(*rel)) return true;
  for (const auto& h : scope.cli_homes) {
    if (auto rel = below_home(h, target, scope.fold_case); rel && cli_home_private(*rel)) return true;
  }
  return false;
}

}  // namespace

std::string content_security_policy() {
  std::vector<std::string> img = {"'self'", "asset:", "media:"};
  img.insert(img.end(), scheme_origins().begin(), scheme_origins().end());
  // Copied before the image-only sources are added, so "data:", "https:" and the image hosts
  // listed below do not reach media-src.
  std::vector<std::string> media = img;
  for (const char* s : {"http://127.0.0.1:*", "http://localhost:*"}) {
    img.push_back(s);
    media.push_back(s);
  }
  for (const char* s : {"data:", "blob:", "https://pbs.twimg.com", "https://video.twimg.com", "https://abs.twimg.com",
                        "https://ton.twimg.com", "https:"}) {
    img.push_back(s);
  }
  media.push_back("blob:");
  const std::vector<std::string> connect = {"'self'",
                                            "ipc:",
                                            "http://ipc.localhost",
                                            "https://ipc.localhost",
                                            "http://127.0.0.1:*",
                                            "http://localhost:*",
                                            kMakerApiOrigin,
                                            kMakerWebOrigin,
                                            kGithubApiOrigin,
                                            kGithubWebOrigin,
                                            kGithubReleaseObjectsOrigin,
                                            kGithubReleaseAssetsOrigin,
                                            "ws:",
                                            "wss:"};
  // A vector of pairs keeps the directives in the order written; a map would sort them by name.
  const std::vector<std::pair<std::string, std::vector<std::string>>> directives = {
      {"default-src", {"'self'"}},
      {"img-src", img},
      {"media-src", media},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"font-src", {"'self'", "data:"}},
      {"script-src", {"'self'"}},
      {"connect-src", connect},
      {"frame-src", {"'none'"}},
      {"object-src", {"'none'"}},
      {"base-uri", {"'none'"}},
      {"form-action", {"'none'"}},
  };
  std::vector<std::string> parts;
  for (const auto& [name, sources] : directives) parts.push_back(name + " " + joined(sources, " "));
  return joined(parts, "; ");
}

// The digests go in just before the ";" that closes the directive: "script-src 'self';
// connect-src" with one digest D becomes "script-src 'self' D; connect-src". They are inserted
// verbatim, so any quotes must already be there. Without digests or without the directive the text
// comes back unchanged.
std::string csp_with_script_digests(std::string_view csp, const std::vector<std::string>& digests) {
  std::string out(csp);
  if (digests.empty()) return out;
  const std::string directive = "script-src ";
  size_t at = out.find(directive);
  if (at == std::string::npos) return out;
  const size_t end = out.find(';', at);
  out.insert(end == std::string::npos ? out.size() : end, " " + joined(digests, " "));
  return out;
}

AssetRoots asset_roots_of_this_user() {
  AssetRoots r;
  r.home = user_home_dir();
  r.documents = r.home / "Documents";
  r.downloads = r.home / "Downloads";
  r.desktop = r.home / "Desktop";
  r.app_data = app_home_dir();
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, the folder stays empty and build_asset_scope adds no allowance
  // for it.
  r.resources = ec ? fs::path() : exe.parent_path();
  // This call sets or clears ec anew, so a failure to read the link above does not force the
  // fallback.
  r.temp = fs::temp_directory_path(ec);
  if (ec) r.temp = "/tmp";
#ifdef __APPLE__
  r.cache = r.home / "Library" / "Caches";
#else
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // A variable that is set but empty counts as unset.
  r.cache = xdg && *xdg ? fs::path(xdg) : r.home / ".cache";
#endif
  r.cli_home = cli_home_dir();
  return r;
}

AssetScope build_asset_scope(const AssetRoots& r) {
  AssetScope s;
#ifdef __APPLE__
  s.fold_case = true;
#endif
  // Folders inside the home are listed on their own because bases are resolved through links: if
  // Documents links to another disk, its files are no longer below the home once canonical. Empty
  // bases are skipped, since a base without components would be a prefix of every target.
  for (const fs::path* base : {&r.home, &r.documents, &r.downloads, &r.desktop, &r.app_data, &r.resources, &r.temp, &r.cache}) {
    if (!base->empty()) s.allowed.push_back({*base, "**"});
  }
  // The application home and the agent CLI's homes follow the rule every reader of them follows.
  s.app_home = r.app_data;
  if (!r.cli_home.empty()) s.cli_homes.push_back(r.cli_home);
  if (!r.home.empty()) s.cli_homes.push_back(r.home / ".zivo");
  s.denied = {
      {r.home, ".ssh/**"},
      {r.home, ".aws/**"},
      {r.home, ".gnupg/**"},
      {r.home, ".config/gh/**"},
      {r.home, ".morvet/auth.json"},
      {r.app_data, "**/secrets.json"},
      {r.home, ".morvet/**/credentials*"},
      // The home folder's well-known credential files.
      {r.home, ".codex/auth.json"},
      {r.home, ".claude/.credentials.json"},
      {r.home, ".netrc"},
      {r.home, ".git-credentials"},
      {r.home, ".docker/config.json"},
      {r.home, ".kube/**"},
      {r.home, ".npmrc"},
      {r.home, ".pypirc"},
      {r.home, ".config/gcloud/**"},
      {r.home, ".azure/**"},
  };
  return s;
}

// Only the pattern is folded here; with fold_case set, the components must already be in lower
// case, as components_of leaves them.
bool scope_glob_matches(std::string_view pattern, const std::vector<std::string>& components, bool fold_case) {
  std::vector<std::string> pat;
  size_t start = 0;
  const std::string p = fold_case ? unicode_lower(pattern) : std::string(pattern);
  while (start <= p.size()) {
    const size_t slash = p.find('/', start);
    const std::string piece = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Empty pieces are dropped, so leading, trailing and doubled slashes in a pattern make no
    // difference.
    if (!piece.empty()) pat.push_back(piece);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return glob_components(pat, 0, components, 0);
}

AssetCheck check_asset_path(const AssetScope& scope, std::string_view requested) {
  const fs::path given{std::string(requested)};
  // A relative path would depend on the working directory, and a NUL would end the name early for
  // system calls, so the file opened could differ from the one checked. The default result is
  // Refused with an empty path.
  if (requested.empty() || !given.is_absolute() || requested.find('\0') != std::string_view::npos) return {};
  // Starts as Refused, so each early return below is a refusal. The canonical path keeps its
  // letter case for reading; only the components compared are folded.
  AssetCheck out{AssetVerdict::Refused, canonical_or_lexical(given)};
  const std::vector<std::string> target = components_of(out.canonical, scope.fold_case);
  if (private_home_file(scope, target)) return out;
  // Denials come before allowances because the home's own "**" also covers the credential files.
  for (const auto& d : scope.denied) {
    if (pattern_matches(d, target, scope.fold_case)) return out;
  }
  for (const auto& a : scope.allowed) {
    if (pattern_matches(a, target, scope.fold_case)) {
      // Existence is tested only for allowed paths; a folder counts as NotFound.
      out.verdict = is_regular_file_path(out.canonical) ? AssetVerdict::Served : AssetVerdict::NotFound;
      return out;
    }
  }
  return out;
}

}  // namespace morvet
