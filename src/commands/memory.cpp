// Command bodies of the agent's memory: embedding settings, listing, search, deletion, clear, config view.
#include "agent_config/memory_embed.hpp"
#include "agent_config/memory_files.hpp"
#include "agent_setup/memory_maintenance.hpp"
#include "commands/app_context.hpp"
#include "commands/args.hpp"
#include "commands/body.hpp"
#include "core/text_util.hpp"
#include "session_manager/manager.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

// Reads and changes the agent's memory files and embedding settings. Every handler asks
// load_settings for the session data mode on each call and hands it to its helper, so no mode is
// cached between calls. The table lists the settings keys that memory_embed_config_set accepts.
// That handler is also the only one that restarts live sessions, and only once the patch has been
// written.
constexpr const char* kEmbedPatchKeys[] = {
    "embeddingModel",   "embeddingDimensions", "embeddingProvider",       "searchMaxResults",
    "searchMinScore",   "searchVectorWeight",  "searchTextWeight",        "mmrEnabled",
    "mmrLambda",        "temporalDecayEnabled", "temporalDecayHalfLifeDays", "dreamEnabled",
    "dreamMinHours",    "dreamMinSessions",    "dreamCheckIntervalSecs",  "watcherEnabled",
    "initialInjectionEnabled", "initialInjectionMinScore"};

// Working directory for listing, search and clearing. Missing and blank both give no value, so the
// helpers never receive an empty path.
std::optional<std::string> trimmed_cwd(const Json& args) {
  auto cwd = args::opt_str(args, "cwd");
  if (!cwd) return std::nullopt;
  std::string t(trim_unicode(*cwd));
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

void bind_memory_commands(CommandBodies& b) {
  b.bind("memory_embed_config_get", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    return to_json(read_memory_embed_view(load_settings().sessionDataMode));
  });
  b.bind("memory_embed_config_set", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    MemoryEmbedConfigPatch patch;
    // Copies just the keys found in the request, so a partial patch stays partial. Names outside
    // the table are ignored; a new setting has to be added there to be accepted.
    for (const char* key : kEmbedPatchKeys) {
      if (auto v = args::opt_any(args, key)) patch.values[key] = *v;
    }
    // A key left out of the request leaves no entry in the patch, so dropping the model needs a
    // flag of its own.
    patch.clear_embedding_model = args::opt_bool(args, "clearEmbeddingModel").value_or(false);
    auto view = patch_memory_embed_config(load_settings().sessionDataMode, patch);
    if (!view) return fail(view.error());
    if (app.sessions) app.sessions->soft_respawn_live_sessions(app.events, "memory_embed_config");
    return to_json(*view);
  });
  b.bind("memory_list", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return Json(search_agent_memory(trimmed_cwd(args), load_settings().sessionDataMode));
  });
  b.bind("memory_search", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    // "query" is required and passed on untrimmed, while "limit" may be missing and is then left
    // to the task.
    return Json(memory_search_task(args::opt_u64(args, "limit"), args.at("query").get<std::string>(),
                                   load_settings().sessionDataMode, trimmed_cwd(args)));
  });
  b.bind("memory_delete_file", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    const std::string mode = load_settings().sessionDataMode;
    const std::string path(trim_unicode(args.at("path").get<std::string>()));
    // Checked after trimming, so a path of spaces is refused before the delete task runs.
    if (path.empty()) return fail("path is required");
    auto deleted = delete_memory_file_task(path, mode);
    if (!deleted) return fail(deleted.error());
    // Reports the path the delete task returned, which need not be spelled like the one requested.
    return Json{{"ok", true}, {"path", *deleted}};
  });
  b.bind("memory_clear", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    // Loaded once, so the data mode and the CLI path come from the same settings.
    const AppSettings s = load_settings();
    std::string scope(trim_unicode(args::opt_str(args, "scope").value_or("")));
    // A missing scope, "" and "  " all mean "workspace"; any other text goes to the CLI run as
    // given.
    if (scope.empty()) scope = "workspace";
    auto r = run_memory_clear_cli(trimmed_cwd(args), scope, s.sessionDataMode, s.manualCliPath);
    if (!r) return fail(r.error());
    return Json(*r);
  });
  b.bind("agent_config_toml_read", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    return Json(read_agent_config_toml_view(load_settings().sessionDataMode));
  });
}

}  // namespace morvet
