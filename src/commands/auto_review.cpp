// Commands of the automatic reviewer: the rules preview and a project's reviewer instructions.
#include "permissions/auto_review.hpp"

#include <fmt/format.h>

#include "commands/app_context.hpp"
#include "commands/body.hpp"
#include "commands/dispatcher.hpp"
#include "core/text_util.hpp"
#include "permissions/project_permissions.hpp"

namespace morvet {

namespace {

std::string json_kind(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
  if (v.is_number_integer()) return fmt::format("integer `{}`", v.dump());
  if (v.is_number()) return fmt::format("floating point `{}`", v.dump());
  if (v.is_string()) return fmt::format("string {}", v.dump());
  if (v.is_array()) return "sequence";
  return "map";
}

Result<std::vector<std::string>> decode_list(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::vector<std::string>{};
  if (!it->is_array()) return fail(fmt::format("invalid type: {}, expected a sequence", json_kind(*it)));
  std::vector<std::string> out;
  for (const auto& e : *it) {
    if (!e.is_string()) return fail(fmt::format("invalid type: {}, expected a string", json_kind(e)));
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<AutoRunInstructions> decode_instructions(const Json& v) {
  if (!v.is_object())
    return fail(fmt::format("invalid type: {}, expected struct AutoRunInstructions", json_kind(v)));
  auto allow = decode_list(v, "allow_instructions");
  if (!allow) return fail(allow.error());
  auto block = decode_list(v, "block_instructions");
  if (!block) return fail(block.error());
  return AutoRunInstructions{std::move(*allow), std::move(*block)};
}

std::string text_or_empty(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void bind_auto_review_commands(CommandBodies& b) {
  b.bind("auto_review_preview", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    auto verdict = auto_review_rules_tier(args.at("toolName").get<std::string>(), text_or_empty(args, "shellCommand"),
                                          text_or_empty(args, "pathTarget"), false);
    if (!verdict) return Json(nullptr);
    return auto_review_verdict_json(*verdict);
  });
  b.bind("auto_review_instructions_get", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    auto dir = validate_project_dir(args.at("projectPath").get<std::string>());
    if (!dir) return fail(dir.error());
    return auto_run_instructions_json(load_auto_run_instructions(*dir));
  });
  b.bind("auto_review_instructions_set", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    auto instructions = decode_instructions(args.at("instructions"));
    if (!instructions)
      return fail(invalid_args_text("auto_review_instructions_set", "instructions", instructions.error()));
    auto dir = validate_project_dir(args.at("projectPath").get<std::string>());
    if (!dir) return fail(dir.error());
    auto written = save_auto_run_instructions(*dir, *instructions);
    if (!written) return fail(written.error());
    return Json(path_text(*written));
  });
}

}  // namespace morvet
