// The audit view's listing of the newest tool-ledger entries.
#include "permissions/audit_ledger.hpp"

#include "session_manager/app_context.hpp"
#include "commands/command.hpp"

namespace morvet {

void bind_audit_ledger_commands(CommandBodies& b) {
  b.bind("audit_ledger_list", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    std::optional<uint32_t> limit;
    if (auto it = args.find("limit"); it != args.end() && !it->is_null()) limit = it->get<uint32_t>();
    Json out = Json::array();
    for (const auto& e : list_tool_ledger(limit)) out.push_back(Json(e));
    return out;
  });
}

}  // namespace morvet
