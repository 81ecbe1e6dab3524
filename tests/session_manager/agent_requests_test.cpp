// Permission option choice, request path and command, and scope keys.
#include <gtest/gtest.h>

#include "session_manager/agent_requests.hpp"

namespace morvet {
namespace {

// Table and literal checks of the permission helpers, each comparing a returned string with the
// exact one expected. The first test feeds a decision, an optional requested id, the offered
// options and a tool name to one choice function; the others read a path or command out of a
// request and build the key a permission is remembered under. The tests share no state and need no
// home folder or manager, so they can run in any order.
TEST(AgentRequests, PickPermissionOption) {
  const Json once_reject = Json::parse(
      R"([{"optionId":"allow-once","kind":"allow_once","name":"Allow"},{"optionId":"reject-once","kind":"reject_once","name":"Reject"}])");
  const Json proceed_always = Json::parse(
      R"([{"optionId":"proceed_once","kind":"allow_once"},{"optionId":"proceed_always","kind":"allow_always"},{"optionId":"no","kind":"reject_once"}])");
  const Json lower_once = Json::parse(R"([{"optionId":"allow_once","kind":"allow_once"},{"optionId":"x","kind":"reject_once"}])");
  const Json no_ids = Json::parse(R"([{"kind":"allow_once"},{"optionId":"reject-now","kind":"reject_once"}])");
  // With no kind given, the id's prefix is the sole sign of an always option; the answer must keep
  // the offered spelling, capitals included.
  const Json walk_only = Json::parse(R"([{"optionId":"Allow_Always_Tool","name":"custom"}])");
  struct Case {
    const char* name;
    const char* decision;
    // Empty means no id was requested. When one is, "ALLOW-ONCE" matches the offered "allow_once"
    // despite case and dash, and the offered spelling is returned.
    std::optional<std::string> requested;
    // A null Json and an empty array both stand for nothing offered, so the answer then comes from
    // the requested id, the decision or the tool.
    Json options;
    const char* tool;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"no always option: tool flavour", "allow_always", std::nullopt, once_reject, "run_terminal_command",
       "allow-always-command"},
      {"always kind found", "allow-always", std::nullopt, proceed_always, "x", "proceed_always"},
      {"requested id normalised", "allow_once", std::string("ALLOW-ONCE"), lower_once, "x", "allow_once"},
      {"walk ends at an element without ids: custom", "custom", std::string("x"), no_ids, "x", "x"},
      {"walk ends at an element without ids: deny", "deny", std::string("x"), no_ids, "x", "reject-now"},
      {"no options, always, shell tool", "allow_always", std::string("always-allow"), Json(), "run_terminal_command",
       "allow-always-command"},
      {"no options, always, plain tool", "allow_always", std::string("always-allow"), Json(), "notes", "always-allow"},
      {"no options, requested id returned", "deny", std::string("  mine "), Json::array(), "x", "mine"},
      {"allow once with nothing offered", "allow_once", std::nullopt, Json(), "x", "allow-once"},
      {"deny with nothing offered", "deny", std::nullopt, Json(), "x", "reject-once"},
      {"always by id prefix in the walk", "allow_session", std::nullopt, walk_only, "x", "Allow_Always_Tool"},
      {"decisions are exact: an unknown word rejects", "Deny", std::nullopt, once_reject, "x", "reject-once"},
      {"the protocol's kind is no decision word", "reject_once", std::nullopt, once_reject, "x", "reject-once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pick_permission_option(c.decision, c.requested, c.options, c.tool), c.want);
  }
}

TEST(AgentRequests, RequestPathAndCommand) {
  EXPECT_EQ(permission_request_path(Json::parse(R"({"toolCall":{"title":"src/main.rs"}})")), "src/main.rs");
  EXPECT_EQ(permission_request_path(Json::parse(R"({"toolCall":{"title":"Run tests"}})")), "");
  // A backslash marks a title as a path just as a slash does, and is returned unconverted.
  EXPECT_EQ(permission_request_path(Json::parse(R"({"title":"a\\b"})")), "a\\b");
  EXPECT_EQ(permission_request_path(Json::parse(
                R"({"toolCall":{"rawInput":{"path":""},"locations":[{"line":3}]},"rawInput":{"file_path":" /x/y "}})")),
            " /x/y ");
  // A blank nested command is passed over for the top-level one, which is trimmed, unlike the path
  // above that keeps its spaces.
  EXPECT_EQ(permission_request_command(Json::parse(R"({"toolCall":{"rawInput":{"command":"  "}},"command":" git status "})")),
            "git status");
  // A command that is not a string gives an empty result, not the text "7".
  EXPECT_EQ(permission_request_command(Json::parse(R"({"rawInput":{"command":7}})")), "");
}

TEST(AgentRequests, ScopeKeys) {
  // Outer spaces go, backslashes become slashes and doubled separators collapse, so spellings of
  // one path share a key.
  EXPECT_EQ(permission_scope_key("read", "  C:\\work\\\\src\\main.rs "), "read:C:/work/src/main.rs");
  EXPECT_EQ(permission_scope_key("read", "//srv//share/"), "read:/srv/share/");
  // An execute key keeps the command's first word only; the ideographic space U+3000 below ends
  // that word too.
  EXPECT_EQ(permission_scope_key("execute", "git    status"), "execute:git");
  EXPECT_EQ(permission_scope_key("execute", "git\u3000status"), "execute:git");
  EXPECT_EQ(permission_scope_key("read", ""), "read:*");
  EXPECT_EQ(permission_scope_key("read", "   "), "read:*");
}

}  // namespace
}  // namespace morvet
