// The application definition handed to the shell: its grant as the authority over built-in
// operations, its identity, the default window icon, and the page and asset schemes.
#pragma once
#include <memory>

#include "app_config/app_definition.hpp"
#include "platform/shell.hpp"

namespace morvet {

// The grant's check for the shell: a page the shell does not take for the application's own is remote.
platform::OperationAuthority operation_authority_of(std::shared_ptr<const ShellGrant> grant);

// Hands the definition to the shell, which keeps it for its life.
void apply_app_definition(platform::Shell& shell, std::shared_ptr<const AppDefinition> definition);

}  // namespace morvet
