// Command bodies of the account: sign-in and sign-out, status and its web pages, saved profiles.
#include <fmt/format.h>

#include "account/profiles.hpp"
#include "account/sign_in.hpp"
#include "account/status.hpp"
#include "agent_env/open_links.hpp"
#include "commands/account.hpp"
#include "commands/app_context.hpp"
#include "commands/providers.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {

// A text argument: absent or null is none; another type is a decoding failure.
Result<std::optional<std::string>> account_text_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(fmt::format("invalid args: {} must be a string", key));
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::string> account_required_text(const Json& args, const char* key) {
  auto v = account_text_arg(args, key);
  if (!v) return fail(v.error());
  if (!*v) return fail(fmt::format("invalid args: missing {}", key));
  return **v;
}

CommandBody account_body(std::function<Result<Json>(AppContext&, const Json&)> body) {
  return [body = std::move(body)](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    try {
      return body(app, args);
    } catch (const std::exception& e) {
      return fail(fmt::format("job failed: {}", e.what()));
    }
  };
}

Result<Json> open_page(const std::string& url) {
  if (auto st = check_open_url(url); !st) return fail(st.error());
  return Json(nullptr);
}

}  // namespace

void bind_account_commands(CommandBodies& bodies) {
  bodies.bind("account_login", account_body([](AppContext& app, const Json& a) -> Result<Json> {
                auto method = account_text_arg(a, "method");
                if (!method) return fail(method.error());
                LoginResult r = account_login(*method ? std::optional<std::string_view>(**method) : std::nullopt);
                if (r.ok) recycle_agents(app, "account_auth");
                return login_result_json(r);
              }));
  bodies.bind("account_login_password", account_body([](AppContext& app, const Json& a) -> Result<Json> {
                auto id = account_required_text(a, "identifier");
                if (!id) return fail(id.error());
                auto pw = account_required_text(a, "password");
                if (!pw) return fail(pw.error());
                LoginResult r = account_login_password(*id, *pw);
                if (r.ok) recycle_agents(app, "account_auth");
                return login_result_json(r);
              }));
  bodies.bind("account_login_cancel", account_body([](AppContext&, const Json&) -> Result<Json> {
                account_login_cancel();
                return Json(nullptr);
              }));
  bodies.bind("account_login_submit_code", account_body([](AppContext&, const Json& a) -> Result<Json> {
                auto code = account_required_text(a, "code");
                if (!code) return fail(code.error());
                if (auto st = account_login_submit_code(*code); !st) return fail(st.error());
                return Json(nullptr);
              }));
  bodies.bind("account_logout", account_body([](AppContext& app, const Json&) -> Result<Json> {
                AccountProfile p = account_sign_out();
                recycle_agents(app, "account_auth");
                return account_profile_json(p);
              }));
  bodies.bind("account_status", account_body([](AppContext&, const Json& a) -> Result<Json> {
                bool refresh = true;
                if (auto it = a.find("refreshBilling"); it != a.end() && !it->is_null()) {
                  if (!it->is_boolean()) return fail("invalid args: refreshBilling must be a boolean");
                  refresh = it->get<bool>();
                }
                auto manual = account_text_arg(a, "manualCliPath");
                if (!manual) return fail(manual.error());
                std::optional<std::string> path = *manual;
                if (!path) path = load_settings().manualCliPath;
                if (path && path->empty()) path.reset();
                return account_status_json(refresh_account(path, refresh));
              }));
  bodies.bind("account_open_usage",
              account_body([](AppContext&, const Json&) -> Result<Json> { return open_page(account_usage_url()); }));
  bodies.bind("account_open_subscribe",
              account_body([](AppContext&, const Json&) -> Result<Json> { return open_page(account_subscribe_url()); }));

  bodies.bind("accounts_list", account_body([](AppContext&, const Json&) -> Result<Json> {
                AccountsIndex idx = load_accounts_index();
                Json list = Json::array();
                for (const auto& p : idx.profiles) list.push_back(saved_account_json(p));
                return Json{{"profiles", std::move(list)},
                            {"activeId", idx.activeId ? Json(*idx.activeId) : Json(nullptr)}};
              }));
  bodies.bind("account_save_current", account_body([](AppContext&, const Json& a) -> Result<Json> {
                auto label = account_text_arg(a, "label");
                if (!label) return fail(label.error());
                auto saved = save_account_snapshot(*label ? std::optional<std::string_view>(**label) : std::nullopt);
                if (!saved) return fail(saved.error());
                return saved_account_json(*saved);
              }));
  bodies.bind("account_rename", account_body([](AppContext&, const Json& a) -> Result<Json> {
                auto id = account_required_text(a, "id");
                if (!id) return fail(id.error());
                auto label = account_required_text(a, "label");
                if (!label) return fail(label.error());
                auto r = rename_account_profile(*id, *label);
                if (!r) return fail(r.error());
                return saved_account_json(*r);
              }));
  bodies.bind("account_remove", account_body([](AppContext&, const Json& a) -> Result<Json> {
                auto id = account_required_text(a, "id");
                if (!id) return fail(id.error());
                if (auto st = remove_account_profile(*id); !st) return fail(st.error());
                return Json(nullptr);
              }));
  bodies.bind("account_switch", account_body([](AppContext& app, const Json& a) -> Result<Json> {
                auto id = account_required_text(a, "id");
                if (!id) return fail(id.error());
                auto p = switch_account_profile(*id);
                if (!p) return fail(p.error());
                recycle_agents(app, "account_auth");
                return account_profile_json(*p);
              }));
}

}  // namespace morvet
