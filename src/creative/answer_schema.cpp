// The JSON Schema of a headless run's answer, written in one place for the searches and the image run.
#include "creative/answer_schema.hpp"

#include <fmt/format.h>

namespace morvet {

std::string item_list_schema(std::initializer_list<AnswerField> fields, std::string_view required) {
  std::string props;
  for (const auto& [name, type] : fields) {
    if (!props.empty()) props += ",\n";
    props += fmt::format(R"(          "{}": {{ "type": "{}" }})", name, type);
  }
  return fmt::format(R"({{
  "type": "object",
  "properties": {{
    "items": {{
      "type": "array",
      "items": {{
        "type": "object",
        "properties": {{
{}
        }},
        "required": ["{}"]
      }}
    }}
  }},
  "required": ["items"]
}})",
                     props, required);
}

}  // namespace morvet
