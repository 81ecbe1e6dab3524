// Command bodies of the agent CLI's recorded sessions (list, find, continue, import, search) and of
// sessions made from other sessions or transcripts (fork, transcript import).
#include "commands/cli_sessions.hpp"

#include "agent_env/cli_probe.hpp"
#include "cli_sessions/import.hpp"
#include "cli_sessions/search.hpp"
#include "cli_sessions/session_folders.hpp"
#include "cli_sessions/store.hpp"
#include "cli_sessions/transcript_import.hpp"
#include "commands/app_context.hpp"
#include "commands/args.hpp"
#include "core/text_util.hpp"
#include "platform/shell.hpp"
#include "stores/sessions_index.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

using args::opt_str;
using args::opt_u64;

// Connects the session commands to the functions that read, import, search and delete recorded
// sessions. The bodies share a pattern: take the arguments, add the session data mode from the
// settings where the call needs it, then turn the result into JSON or pass its error text on.
// Importing a recorded session also needs the session manager and the event object from the
// context, while listing, searching, forking and parsing a transcript work without them. Optional
// arguments stay optional on the way, so the called function can tell a missing value from a zero.
std::optional<uint32_t> opt_u32(const Json& args, const char* key) {
  auto v = opt_u64(args, key);
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

// An empty text counts as not given.
std::optional<std::string> opt_non_empty(const Json& args, const char* key) {
  auto v = opt_str(args, key);
  if (v && v->empty()) return std::nullopt;
  return v;
}

// Asks the settings on each call instead of keeping the mode, so a command does not work with a
// value remembered from an earlier one.
std::string session_data_mode() { return load_settings().sessionDataMode; }

}  // namespace

void bind_cli_sessions_commands(CommandBodies& b) {
  b.bind("cli_sessions_list", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    auto listed = list_cli_sessions(session_data_mode());
    if (!listed) return fail(listed.error());
    Json out = Json::array();
    for (const auto& e : *listed) out.push_back(Json(e));
    return out;
  });

  b.bind("cli_session_find_latest_for_cwd", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    auto found = find_latest_cli_session_for_cwd(args.at("projectPath").get<std::string>(), session_data_mode());
    if (!found) return fail(found.error());
    // Two layers are unwrapped here: the outer result holds an error or an answer, and the answer
    // may itself be empty. A folder without a session therefore gives null, not an error.
    return *found ? Json(**found) : Json(nullptr);
  });

  b.bind("cli_session_continue_cwd", [](AppContext& ctx, const Json& args, const Invocation&) -> Result<Json> {
    // Read once and used for both the lookup and the import, so a settings change between the two
    // cannot make them work in different modes.
    const std::string mode = session_data_mode();
    auto found = find_latest_cli_session_for_cwd(args.at("projectPath").get<std::string>(), mode);
    if (!found) return fail(found.error());
    if (!*found) return Json(nullptr);
    // The id and the folder come from the session just found; the caller supplies only the project
    // id.
    auto meta = import_cli_session(*ctx.sessions, ctx.events, (*found)->agentSessionId, (*found)->dir,
                                   opt_str(args, "projectId"), mode);
    if (!meta) return fail(meta.error());
    return Json(*meta);
  });

  b.bind("cli_session_import", [](AppContext& ctx, const Json& args, const Invocation&) -> Result<Json> {
    // Only dir passes through opt_non_empty: a dir of "" arrives as not given, while a projectId
    // of "" is handed on as an empty text.
    auto meta = import_cli_session(*ctx.sessions, ctx.events, args.at("agentSessionId").get<std::string>(),
                                   opt_non_empty(args, "dir"), opt_str(args, "projectId"), session_data_mode());
    if (!meta) return fail(meta.error());
    return Json(*meta);
  });

  b.bind("cli_sessions_import_all", [](AppContext& ctx, const Json& args, const Invocation&) -> Result<Json> {
    auto imported = import_all_cli_sessions(*ctx.sessions, ctx.events, opt_u32(args, "limit"), session_data_mode());
    if (!imported) return fail(imported.error());
    Json out = Json::array();
    for (const auto& m : *imported) out.push_back(Json(m));
    return out;
  });

  b.bind("cli_sessions_search", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    // One settings value serves both the CLI path and the data mode, so the two belong to the same
    // state of the settings.
    const AppSettings settings = load_settings();
    std::optional<std::string> cli;
    // A blank query answers without the CLI, so the resolution (which probes candidates) is skipped too.
    const std::string query = args.at("query").get<std::string>();
    if (!trim_unicode(query).empty()) {
      const AgentCliResolution r = resolve_agent_cli(settings.manualCliPath);
      // A CLI that cannot be found is no error: cli stays empty and the search is still called.
      if (r.found) cli = r.path;
    }
    // Trimming only decides about the probe. The search gets the query as typed, so " foo " keeps
    // its spaces.
    auto hits = search_cli_sessions(query, opt_u32(args, "limit"), settings.sessionDataMode, cli);
    if (!hits) return fail(hits.error());
    Json out = Json::array();
    for (const auto& h : *hits) out.push_back(Json(h));
    return out;
  });

  b.bind("session_fork", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    auto fork = args.find("forkAgentSession");
    // Only a JSON true turns this on; a missing key, null or a value of another type gives false.
    // The end check must stay first, since the iterator may not be dereferenced there.
    const bool fork_agent = fork != args.end() && fork->is_boolean() && fork->get<bool>();
    // An index of 0 is passed as a value and differs from a missing index, which arrives as an
    // empty optional.
    auto meta = fork_session_record(args.at("sourceId").get<std::string>(), opt_u32(args, "throughUserPromptIndex"),
                                    opt_str(args, "title"), fork_agent);
    if (!meta) return fail(meta.error());
    return Json(*meta);
  });

  b.bind("session_import_transcript", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    auto meta = parse_transcript_text(args.at("text").get<std::string>(), opt_str(args, "title"),
                                      opt_str(args, "projectId"));
    if (!meta) return fail(meta.error());
    return Json(*meta);
  });

  b.bind("session_import_transcript_file", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    // Without a shell there is no dialog to show, and the answer is the same null as for a
    // cancelled dialog, so the caller cannot tell the two apart.
    if (!app.shell) return Json(nullptr);
    auto picked = app.shell->pick_file(kTranscriptDialogTitle,
                                       {platform::DialogFilter{"Transcript", {"md", "txt", "json", "markdown"}}});
    if (!picked) return Json(nullptr);
    auto meta = import_transcript_file(*picked, opt_str(args, "title"), opt_str(args, "projectId"));
    if (!meta) return fail(meta.error());
    return Json(*meta);
  });
  b.bind("cli_sessions_delete", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    const std::string mode = load_settings().sessionDataMode;
    // The error text is passed on if the deletion fails; a success has no value to report and
    // answers null.
    if (auto s = delete_cli_session(args.at("agentSessionId").get<std::string>(), opt_str(args, "dir"), mode); !s) {
      return fail(s.error());
    }
    return Json(nullptr);
  });
}

}  // namespace morvet
