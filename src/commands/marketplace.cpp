// Commands of the plug-in marketplaces: the sources, the available plug-ins and the metadata index.
#include "commands/args.hpp"
#include "commands/body.hpp"
#include "extensions/marketplace_available.hpp"
#include "extensions/marketplace_sources.hpp"
#include "extensions/plugin_index.hpp"

namespace morvet {

// Exposes the marketplace helpers as commands, with two ways of reporting failure. The two
// handlers that list sources and plug-ins always answer with an array and put a failure beside it
// under "error", so the caller can still draw an empty list. Adding, removing and updating sources
// fail the command itself. No handler touches the AppContext, so a change here restarts no
// session.
void bind_marketplace_commands(CommandBodies& b) {
  b.bind("marketplace_list", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    SortedJson out = SortedJson::object();
    // Set before the lookup, so a failed listing still carries "sources" as [].
    out["sources"] = SortedJson::array();
    auto listed = list_marketplace_sources();
    if (!listed) {
      out["error"] = listed.error();
    } else {
      for (const auto& s : *listed) out["sources"].push_back(marketplace_source_json(s));
    }
    return Json(out);
  });
  b.bind("marketplace_add", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    // A missing "source" becomes an empty string and is left for add_marketplace_source to judge;
    // a value that is not a string throws.
    auto out = add_marketplace_source(args.value("source", ""));
    if (!out) return fail(out.error());
    return Json(*out);
  });
  b.bind("marketplace_remove", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    auto out = remove_marketplace_source(args.value("nameOrUrl", ""));
    if (!out) return fail(out.error());
    return Json(*out);
  });
  b.bind("marketplace_update", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    // A missing name is handed on as no value, not as an empty string.
    auto out = update_marketplace_sources(args::opt_str(args, "name"));
    if (!out) return fail(out.error());
    return Json(*out);
  });
  b.bind("marketplace_available", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    SortedJson out = SortedJson::object();
    out["plugins"] = SortedJson::array();
    auto listed = list_available_plugins();
    if (!listed) {
      out["error"] = listed.error();
    } else {
      for (const auto& p : *listed) out["plugins"].push_back(available_plugin_json(p));
    }
    return Json(out);
  });
  b.bind("marketplace_plugin_meta_index", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    SortedJson plugins = SortedJson::array();
    // The map key serves only the iteration: the reply is a plain array of the entries' metadata.
    for (const auto& [key, meta] : scan_marketplace_plugin_meta()) plugins.push_back(plugin_meta_json(meta));
    return Json(SortedJson{{"plugins", std::move(plugins)}});
  });
}

}  // namespace morvet
