// The marketplace sources of the agent CLI: the list report's shapes, removal by name, the changing runs.
#include "extensions/marketplace_sources.hpp"

#include <fmt/format.h>

#include "core/json_members.hpp"
#include "core/json_strict.hpp"
#include "core/text_util.hpp"
#include "extensions/plugins.hpp"

namespace morvet {

namespace {

// The trimmed text of a string value; nothing for another type.
std::optional<std::string> mk_string_text(const Json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(trim_unicode(v->get_ref<const std::string&>()));
}

// Folds a blank text into nothing, so the callers can chain fallbacks with a plain test. It is
// given text that is already trimmed, so a value of spaces counts as missing.
std::optional<std::string> mk_non_empty(std::optional<std::string> t) {
  if (t && t->empty()) return std::nullopt;
  return t;
}

// A leading "-" would make the CLI read the text as one of its options.
Status refuse_option_like(std::string_view text) {
  if (!text.empty() && text.front() == '-') return fail(fmt::format("marketplace source must not start with \"-\": {}", text));
  return {};
}

// Shared by add, remove and update. A run that could not be made returns its own error; one that
// ran and failed gets its text from plugin_failure_text, with `fallback` naming the attempted
// change. The object returned has no "name" yet: each caller adds the keys that depend on its
// input.
Result<SortedJson> run_marketplace_change(const std::vector<std::string>& args, std::string_view fallback) {
  auto run = run_agent_cli_with_timeout(args, kMarketplaceChangeTimeoutSecs);
  if (!run) return fail(run.error());
  if (!run->success) return fail(plugin_failure_text(*run, fallback));
  SortedJson out = SortedJson::object();
  // The limit counts characters, not bytes, so a multi-byte character is not split in the answer.
  out["message"] = utf8_first_chars(run->stdout, 400);
  out["ok"] = true;
  return out;
}

}  // namespace

SortedJson marketplace_source_json(const MarketplaceSource& s) {
  SortedJson j = SortedJson::object();
  j["name"] = s.name;
  j["kind"] = s.kind;
  if (s.url) j["url"] = *s.url;
  if (s.path) j["path"] = *s.path;
  if (s.branch) j["branch"] = *s.branch;
  return j;
}

std::optional<MarketplaceSource> marketplace_source_from_entry(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  MarketplaceSource s;
  auto name = mk_non_empty(mk_string_text(json_member(entry, "name")));
  if (!name) return std::nullopt;
  s.name = *name;
  const Json* src = json_member(entry, "source");
  const Json* src_obj = src != nullptr && src->is_object() ? src : nullptr;

  // The first key that holds a string ends the search, even when that string is blank; `kind` then
  // stays "git". When "source" is an object it gives no text here, so "kind" and then "type" are
  // asked.
  for (const char* key : {"source", "kind", "type"}) {
    if (auto t = mk_string_text(json_member(entry, key))) {
      if (!t->empty()) s.kind = *t;
      break;
    }
  }

  const Json* url_candidate = nullptr;
  // A string "url" on the entry wins over the source object, even a blank one, which then falls
  // through to "repo". In the source object the mere presence of "url" hides "git".
  if (const Json* u = json_member(entry, "url"); u != nullptr && u->is_string()) {
    url_candidate = u;
  } else if (src_obj != nullptr) {
    url_candidate = src_obj->contains("url") ? json_member(*src_obj, "url") : json_member(*src_obj, "git");
  }
  if (auto u = mk_non_empty(mk_string_text(url_candidate))) {
    s.url = *u;
  } else if (auto repo = mk_non_empty(mk_string_text(json_member(entry, "repo")))) {
    s.url = repo->find("://") != std::string::npos ? *repo : "https://github.com/" + *repo + ".git";
  }

  // Presence decides here too: an entry with a "path" of any type never uses "installLocation".
  // The source object's path is read only when the chosen value is not a string.
  const Json* path_candidate =
      entry.contains("path") ? json_member(entry, "path") : json_member(entry, "installLocation");
  if (path_candidate != nullptr && path_candidate->is_string()) {
    s.path = mk_non_empty(mk_string_text(path_candidate));
  } else if (src_obj != nullptr) {
    s.path = mk_non_empty(mk_string_text(json_member(*src_obj, "path")));
  }

  // The order is the reverse of the url's: a string branch in the source object comes before the
  // entry's own.
  const Json* branch = nullptr;
  if (src_obj != nullptr) {
    if (const Json* b = json_member(*src_obj, "branch"); b != nullptr && b->is_string()) branch = b;
  }
  if (branch == nullptr) branch = json_member(entry, "branch");
  s.branch = mk_non_empty(mk_string_text(branch));
  return s;
}

Result<std::vector<MarketplaceSource>> marketplace_sources_from_run(const CliRunOutput& run) {
  if (!run.success) {
    // An error text from stderr is preferred, then stdout, so the fixed message appears only when
    // the CLI printed nothing.
    if (!run.stderr.empty()) return fail(run.stderr);
    if (!run.stdout.empty()) return fail(run.stdout);
    return fail("zivo plugin marketplace list failed");
  }
  const std::string_view text = trim_unicode(run.stdout);
  if (text.empty()) return std::vector<MarketplaceSource>{};
  auto parsed = parse_json(text);
  if (!parsed) return fail(fmt::format("Failed to parse marketplace list JSON: {}", parsed.error()));
  const Json* list = nullptr;
  if (parsed->is_array()) {
    list = &*parsed;
  } else if (parsed->is_object()) {
    // The report may be a bare array or an object that wraps it. A "sources" member of the wrong
    // type is not replaced by "marketplaces"; it ends in the error below.
    list = parsed->contains("sources") ? json_member(*parsed, "sources") : json_member(*parsed, "marketplaces");
  }
  if (list == nullptr || !list->is_array()) return fail("marketplace list JSON is not an array");
  std::vector<MarketplaceSource> out;
  for (const auto& entry : *list) {
    // An entry that cannot be read is skipped, so one odd element does not lose the rest of the
    // list.
    if (auto s = marketplace_source_from_entry(entry)) out.push_back(std::move(*s));
  }
  return out;
}

Result<std::vector<MarketplaceSource>> list_marketplace_sources() {
  auto run = run_agent_cli_with_timeout({"plugin", "marketplace", "list", "--json"}, kMarketplaceListTimeoutSecs);
  if (!run) return fail(run.error());
  return marketplace_sources_from_run(*run);
}

std::string resolve_remove_target(std::string_view input, const std::vector<MarketplaceSource>& listed) {
  // The length tests keep input[1] and input[2] in range for drive paths such as "C:\x" or "d:/x".
  // A short "acme/tools" matches none of these forms and goes on to the lookup by name.
  const bool literal = starts_with(input, "/") || starts_with(input, "~") || input.find("://") != std::string_view::npos ||
                       (input.size() >= 4 && (starts_with(input, "git@") || ends_with(input, ".git"))) ||
                       (input.size() >= 3 && input[1] == ':' && (input[2] == '\\' || input[2] == '/'));
  if (literal) return std::string(input);
  const std::string wanted = ascii_lower(input);
  for (const auto& s : listed) {
    // ASCII lowering does not change the length, so unequal sizes can be passed over before any
    // lowering. The first match ends the search: with two sources of one name, the earlier one
    // decides, and one with neither url nor path gives the input back.
    if (s.name.size() != input.size() || ascii_lower(s.name) != wanted) continue;
    if (s.url) return *s.url;
    if (s.path) return *s.path;
    return std::string(input);
  }
  return std::string(input);
}

Result<SortedJson> add_marketplace_source(std::string_view source) {
  const std::string src(trim_unicode(source));
  if (src.empty()) return fail("marketplace source required");
  // Tested after trimming, so spaces in front of a "-" do not hide it.
  if (auto st = refuse_option_like(src); !st) return fail(st.error());
  auto out = run_marketplace_change({"plugin", "marketplace", "add", src},
                                    fmt::format("failed to add marketplace source {}", src));
  if (!out) return out;
  (*out)["name"] = src;
  return out;
}

Result<SortedJson> remove_marketplace_source(std::string_view name_or_url) {
  const std::string input(trim_unicode(name_or_url));
  if (input.empty()) return fail("marketplace source name or URL required");
  // A failed listing does not stop the removal: the lookup runs on an empty list and the input
  // itself becomes the target.
  auto listed = list_marketplace_sources();
  const std::string target = resolve_remove_target(input, listed ? *listed : std::vector<MarketplaceSource>{});
  // The resolved target is tested, not the input, because the target is what reaches the CLI. A
  // listed url or path must pass this check as well.
  if (auto st = refuse_option_like(target); !st) return fail(st.error());
  auto out = run_marketplace_change({"plugin", "marketplace", "remove", target},
                                    fmt::format("failed to remove marketplace source {}", target));
  if (!out) return out;
  (*out)["name"] = input;
  (*out)["removed"] = target;
  return out;
}

Result<SortedJson> update_marketplace_sources(const std::optional<std::string>& name) {
  // No name and a blank name mean the same: no name argument is passed, the failure text says
  // "all", and "name" in the answer is empty.
  const std::string trimmed(trim_unicode(name.value_or("")));
  if (auto st = refuse_option_like(trimmed); !st) return fail(st.error());
  std::vector<std::string> args{"plugin", "marketplace", "update"};
  if (!trimmed.empty()) args.push_back(trimmed);
  auto out = run_marketplace_change(
      args, fmt::format("failed to update marketplace source(s): {}", trimmed.empty() ? "all" : trimmed));
  if (!out) return out;
  (*out)["name"] = trimmed;
  return out;
}

}  // namespace morvet
