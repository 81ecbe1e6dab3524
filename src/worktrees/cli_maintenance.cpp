// The agent CLI's maintenance: one doctor fix run without confirmation.
#include "worktrees/cli_maintenance.hpp"

#include <algorithm>

#include "agent_env/cli_run.hpp"
#include "core/text_util.hpp"
#include "stores/redact.hpp"
#include "stores/settings.hpp"
#include "worktrees/text.hpp"

namespace morvet {

Result<std::string> check_doctor_fix_id(std::string_view raw) {
  const std::string id(trim_unicode(raw));
  if (id.empty()) return fail("doctor fix id required");
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  const bool ok = id.size() <= 128 && alnum(id.front()) &&
                  std::all_of(id.begin(), id.end(), [&](char c) { return alnum(c) || c == '-' || c == '.' || c == '_'; });
  if (!ok) return fail("invalid doctor fix id: " + id);
  return id;
}

Result<Json> cli_doctor_fix(std::string_view raw_id, const DoctorFixLimits& limits) {
  auto id = check_doctor_fix_id(raw_id);
  if (!id) return fail(id.error());
  auto run = run_agent_cli_with_timeout_using(load_settings().manualCliPath, {"doctor", "fix", *id, "--yes"},
                                              limits.seconds, limits.wait);
  if (!run) {
    const std::string err = clip_trimmed_text(redact_secrets(run.error()), 400);
    return Json{{"ok", false}, {"id", *id}, {"stdout", ""}, {"stderr", err}, {"exitOk", false}, {"error", err}};
  }
  return Json{{"ok", run->success},
              {"id", *id},
              {"stdout", clip_trimmed_text(redact_secrets(run->stdout), 2000)},
              {"stderr", clip_trimmed_text(redact_secrets(run->stderr), 800)},
              {"exitOk", run->success}};
}

}  // namespace morvet
