// The shell set up from the application definition.
#include "shell/definition_wiring.hpp"

#include "platform/invoke.hpp"
#include "shell/frontend_schemes.hpp"

namespace morvet {

// Wires one application definition into a shell by registering callbacks and values. The authority
// callback restates each caller as window, webview label and a remote flag, then leaves the
// decision to the grant check. Both scheme handlers hold the definition themselves and read its
// assets, policy and scope on each request. The grant is dereferenced without a test, so it must
// not be null.
platform::OperationAuthority operation_authority_of(std::shared_ptr<const ShellGrant> grant) {
  return [grant = std::move(grant)](std::string_view operation, const Invocation& caller) {
    return check_shell_operation(*grant, operation,
                                 ShellCaller{caller.window, caller.webview_label(), !is_app_origin(caller.origin)});
  };
}

void apply_app_definition(platform::Shell& shell, std::shared_ptr<const AppDefinition> definition) {
  const AppDefinition& d = *definition;
  // The authority shares the definition's grant, so the definition lives as long as the shell.
  shell.set_operation_authority(operation_authority_of(std::shared_ptr<const ShellGrant>(definition, &d.grant)));
  shell.set_app_info({d.identity.name, d.config.version, d.config.identifier});
  // The same side is passed for width and height, so the icon data has to be square.
  shell.set_default_window_icon(d.icon, static_cast<uint32_t>(kIconSide), static_cast<uint32_t>(kIconSide));
  // The scheme name is the part of the origin before "://", so the origin constant and the
  // registered scheme cannot drift apart.
  shell.register_uri_scheme(std::string(kAppOrigin.substr(0, kAppOrigin.find("://"))),
                            [definition](const platform::UriRequest& request, platform::UriResponder responder) {
                              responder(frontend_page_response(*definition->assets, definition->config.security.csp,
                                                               request.uri));
                            });
  shell.register_uri_scheme("asset", [definition](const platform::UriRequest& request, platform::UriResponder responder) {
    responder(asset_file_response(definition->config.security.asset_scope, request.uri));
  });
}

}  // namespace morvet
