// The audit view's commands over the tool ledger: list, export through the Save dialog, prune, clear.
#include "permissions/audit_ledger.hpp"

#include <ctime>

#include "commands/app_context.hpp"
#include "commands/args.hpp"
#include "commands/body.hpp"
#include "core/text_util.hpp"
#include "doctor/private_export.hpp"
#include "doctor/save_dialog.hpp"
#include "permissions/tool_ledger.hpp"

namespace morvet {

namespace {

std::string audit_export_file_name() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return std::string("morvet-gui-audit-ledger-") + stamp + ".jsonl";
}

}  // namespace

void bind_audit_ledger_commands(CommandBodies& b) {
  b.bind("audit_ledger_list", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    std::optional<uint32_t> limit;
    if (auto it = args.find("limit"); it != args.end() && !it->is_null()) limit = it->get<uint32_t>();
    Json out = Json::array();
    for (const auto& e : list_tool_ledger(limit)) out.push_back(Json(e));
    return out;
  });
  b.bind("audit_ledger_export", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    AuditLedgerFilter filter;
    if (auto f = args::opt_any(args, "filter")) filter = f->get<AuditLedgerFilter>();
    const std::string text = export_tool_ledger(filter);
    if (trim_unicode(text).empty()) return fail("audit ledger is empty");
    const std::string name = audit_export_file_name();
    const auto dir = private_export_dir();
    if (!dir) return fail("write temp: no private temporary folder");
    auto prepared = write_private_export(*dir, name, text);
    if (!prepared) return fail(prepared.error());
    return pick_save_path(app.shell.get(), *prepared, "Export audit ledger", name, "JSONL", {"jsonl", "json", "txt"});
  });
  b.bind("audit_ledger_prune", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    std::optional<uint32_t> days;
    if (auto d = args::opt_u64(args, "retentionDays")) days = static_cast<uint32_t>(*d);
    auto dropped = prune_tool_ledger_now(days);
    if (!dropped) return fail(dropped.error());
    return Json{{"dropped", *dropped}, {"ok", true}};
  });
  b.bind("audit_ledger_clear", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    if (auto st = clear_tool_ledger(); !st) return fail(st.error());
    return Json{{"ok", true}};
  });
}

}  // namespace morvet
