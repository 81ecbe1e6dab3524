// Command bodies of client migration (scan, apply) and of other clients' conversations (detect,
// list, read, continue).
#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "cli_sessions/external_listing.hpp"
#include "cli_sessions/external_transcripts.hpp"
#include "commands/args.hpp"
#include "commands/body.hpp"
#include "commands/dispatcher.hpp"
#include "migration/apply.hpp"
#include "migration/client_scan.hpp"

namespace morvet {

namespace {

// A fault escaping the job becomes "<command>: <what>".
template <class F>
Result<Json> migration_job(const char* name, F&& body) {
  // Only exceptions get the prefix: "bad" thrown in client_migration_scan reads
  // "client_migration_scan: bad". An error the body returns itself passes through unchanged.
  try {
    return body();
  } catch (const std::exception& e) {
    return fail(fmt::format("{}: {}", name, e.what()));
  }
}

// The dispatcher has checked the identifier; a body reached another way still refuses a stranger.
Result<ExternalSessionKind> external_kind_arg(const Json& v) {
  // Throws when the value is not a string. The handlers call this inside migration_job, which
  // turns that into error text.
  const std::string& id = v.get_ref<const std::string&>();
  if (auto k = parse_external_kind(id)) return *k;
  return fail(fmt::format("unknown variant `{}`", id));
}

// 40 when absent, at least 1, at most 200.
size_t external_list_limit(const Json& args) {
  const auto limit = args::opt_u64(args, "limit");
  if (!limit) return 40;
  // Clamped while still 64 bits wide, so a huge request cannot wrap in the cast: 0 gives 1, 25
  // stays 25 and 500 gives 200.
  return static_cast<size_t>(std::clamp<uint64_t>(*limit, 1, 200));
}

}  // namespace

// Registers the migration and external-session handlers. Each does its main work inside
// migration_job under its own command name, so the name passed there must match the one bound.
void bind_migration_commands(CommandBodies& b) {
  b.bind("client_migration_scan", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return migration_job("client_migration_scan", [&]() -> Result<Json> {
      std::vector<std::string> roots;
      // Missing or non-array roots mean an empty list. An array holding something other than
      // strings throws, and migration_job reports it.
      if (auto it = args.find("projectRoots"); it != args.end() && it->is_array()) {
        roots = it->get<std::vector<std::string>>();
      }
      return scan_result_json(run_client_migration_scan(roots));
    });
  });

  b.bind("client_migration_apply", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    // Decoded ahead of migration_job, so a malformed request gets the invalid-arguments text
    // instead of the command prefix, and nothing is applied.
    auto decoded = read_apply_args(args.at("args"));
    if (!decoded) return fail(invalid_args_text("client_migration_apply", "args", decoded.error()));
    return migration_job("client_migration_apply", [&]() -> Result<Json> {
      auto applied = apply_client_migration(*decoded);
      if (!applied) return fail(applied.error());
      return apply_result_json(*applied);
    });
  });

  b.bind("external_sessions_detect", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    return migration_job("external_sessions_detect", [&]() -> Result<Json> {
      Json out = Json::array();
      // Clients are sent as their string ids, the same form the other handlers take for "kind".
      for (auto k : detect_external_clients()) out.push_back(external_kind_id(k));
      return out;
    });
  });

  b.bind("external_sessions_list", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return migration_job("external_sessions_list", [&]() -> Result<Json> {
      // No value means "kinds" was missing or not an array; an empty array gives an empty list
      // instead, and the listing receives that difference.
      std::optional<std::vector<ExternalSessionKind>> kinds;
      if (auto it = args.find("kinds"); it != args.end() && it->is_array()) {
        kinds.emplace();
        for (const auto& k : *it) {
          auto kind = external_kind_arg(k);
          // One unknown id fails the whole command, before any session is listed.
          if (!kind) return fail(kind.error());
          kinds->push_back(*kind);
        }
      }
      Json out = Json::array();
      for (const auto& s : list_external_sessions(args::opt_str(args, "projectCwd"), external_list_limit(args), kinds)) {
        out.push_back(Json(s));
      }
      return out;
    });
  });

  b.bind("external_session_read", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return migration_job("external_session_read", [&]() -> Result<Json> {
      // Left without a value when "maxChars" is missing, so the reader decides how much to return.
      std::optional<uint32_t> max_chars;
      if (auto v = args::opt_u64(args, "maxChars")) max_chars = static_cast<uint32_t>(*v);
      auto kind = external_kind_arg(args.at("kind"));
      // The kind is settled before the path is used, so an unknown client never causes a read.
      if (!kind) return fail(kind.error());
      auto preview = read_external_session(*kind, args::str_ref(args, "path"), max_chars);
      if (!preview) return fail(preview.error());
      return Json(*preview);
    });
  });

  b.bind("external_session_continue", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return migration_job("external_session_continue", [&]() -> Result<Json> {
      auto kind = external_kind_arg(args.at("kind"));
      if (!kind) return fail(kind.error());
      // "projectId" is optional and goes on as no value when missing; the reply is the metadata of
      // the continued session.
      auto meta = continue_external_session(*kind, args::str_ref(args, "path"), args::opt_str(args, "projectId"));
      if (!meta) return fail(meta.error());
      return Json(*meta);
    });
  });
}

}  // namespace morvet
