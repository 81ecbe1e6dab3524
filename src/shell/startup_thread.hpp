// The start-up thread with the large stack on which the application definition is built.
#pragma once
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include "app_config/app_definition.hpp"
#include "core/result.hpp"

namespace morvet {

inline constexpr size_t kStartupStackBytes = size_t{8} << 20;

// Runs `body` on a new thread whose stack is `stack_bytes`, and waits for it to end.
Status run_on_stack(size_t stack_bytes, const std::function<void()>& body);

// Why start-up stopped, and the status the process ends with.
struct StartupFailure {
  int status = 1;
  std::string message;
};

// The status of a definition that the start-up thread ran but could not build (a thread that cannot be
// started is an ordinary fatal error, status 1).
inline constexpr int kDefinitionFailureStatus = 101;

// `build` (the application's `build_app_context`) on a start-up thread of kStartupStackBytes.
std::expected<AppDefinition, StartupFailure> build_app_context_on_startup_thread(
    EmbeddedAssetParts assets,
    const std::function<Result<AppDefinition>(EmbeddedAssetParts)>& build = build_app_context);

}  // namespace morvet
