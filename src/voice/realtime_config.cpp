// The instructions template and the tool declarations of the live voice session.
#include "voice/realtime_config.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace morvet {

bool is_voice_tool_name(std::string_view name) {
  return std::find(kVoiceToolNames.begin(), kVoiceToolNames.end(), name) != kVoiceToolNames.end();
}

std::string build_voice_instructions(const std::optional<std::string>& project_name,
                                     const std::optional<std::string>& project_path) {
  const std::string label = project_name ? *project_name : project_path ? *project_path : "the current workspace";
  const std::string path_line = project_path ? "Path: " + *project_path : std::string();
  return fmt::format(
      "You are Zivo Live Voice in the Morvet desktop coding workbench.\n"
      "You speak briefly and clearly. You can listen and talk while coding agents work.\n"
      "\n"
      "Project: {}\n"
      "{}\n"
      "\n"
      "Rules:\n"
      "- You do NOT edit files yourself. For any implementation, debugging, tests, git, or multi-step work, call "
      "host tools: create_agent_session, prompt_agent, get_agent_status, cancel_agent, list_sessions.\n"
      "- After starting work, keep the user updated in plain language. Offer to check status.\n"
      "- Never invent tool results. Use tool returns only.\n"
      "- Respect that the app shows permission prompts; if work is blocked on approval, tell the user to allow or "
      "deny in the UI.\n"
      "- Prefer short spoken answers (1\u20133 sentences) unless the user asks for detail.\n",
      label, path_line);
}

Json voice_tool_declaration(std::string_view name, std::string_view description, Json parameters) {
  return Json{{"type", "function"}, {"name", name}, {"description", description}, {"parameters", std::move(parameters)}};
}

Json voice_tool_declarations() {
  auto object = [](Json properties) { return Json{{"type", "object"}, {"properties", std::move(properties)}}; };
  auto with_required = [](Json schema, const char* key) {
    schema["required"] = Json::array({key});
    return schema;
  };
  const Json str{{"type", "string"}};
  Json tools = Json::array();
  tools.push_back(voice_tool_declaration(
      "list_sessions", "List recent Morvet agent sessions for the current project (id, title, busy).",
      object(Json{{"limit", Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 50}}}})));
  tools.push_back(voice_tool_declaration(
      "create_agent_session",
      "Create a new Morvet agent session in the active project to do coding work. Prefer this for multi-step "
      "implementation tasks.",
      with_required(object(Json{{"title", Json{{"type", "string"}, {"description", "Short session title"}}},
                                {"prompt", Json{{"type", "string"}, {"description", "First instruction for the coding agent"}}}}),
                    "prompt")));
  tools.push_back(voice_tool_declaration(
      "prompt_agent",
      "Send a follow-up instruction to an existing agent session (or the current live session if session_id is "
      "omitted).",
      with_required(object(Json{{"session_id", str}, {"prompt", str}}), "prompt")));
  tools.push_back(voice_tool_declaration(
      "get_agent_status",
      "Get status of an agent session: state, last activity, whether a permission or plan is waiting.",
      object(Json{{"session_id", str}})));
  tools.push_back(voice_tool_declaration("cancel_agent", "Cancel the in-flight turn on an agent session.",
                                         object(Json{{"session_id", str}})));
  return tools;
}

}  // namespace morvet
