// The start-up thread with the large stack on which the application definition is built.
#pragma once
#include <cstddef>
#include <functional>

#include "app_config/app_definition.hpp"
#include "core/result.hpp"

namespace morvet {

inline constexpr size_t kStartupStackBytes = size_t{8} << 20;

// Runs `body` on a new thread whose stack is `stack_bytes`, and waits for it to end.
Status run_on_stack(size_t stack_bytes, const std::function<void()>& body);

// `build_app_context` on a start-up thread of kStartupStackBytes.
Result<AppDefinition> build_app_context_on_startup_thread(EmbeddedAssetParts assets);

}  // namespace morvet
