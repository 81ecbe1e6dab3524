// The doctor report: the checks of the installation, their summary, the raw facts and the envelope of
// the CLI's own `doctor --json`.
#pragma once
#include "agent_env/cli_run.hpp"
#include "app_config/service_hosts.hpp"
#include "core/json.hpp"

namespace morvet {

inline constexpr uint64_t kCliDoctorSecs = 15;
inline constexpr const char* kWorkbenchVersion = kMorvetGuiVersion;

// The CLI's `doctor --json` wrapped as {available, error, report, exitOk?, stdoutPreview?, reason?}
// (keys sorted). `run` runs the CLI with a limit; never fails.
SortedJson run_cli_doctor(const CliCaptured& run = default_cli_captured());

// Everything gathered afresh; keys sorted. Blocking (the CLI doctor runs up to 15 s).
SortedJson build_doctor_report(const CliCaptured& run = default_cli_captured());

}  // namespace morvet
