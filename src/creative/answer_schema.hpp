// The JSON Schema of a headless run's answer: an object whose "items" list holds objects of named fields.
#pragma once
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace morvet {

// A field of an answer item: its name and its JSON type ("string", "number").
using AnswerField = std::pair<std::string_view, std::string_view>;

// {"items": [{fields…}]} with `required` the one field every item must have, written as the schema the
// CLI is given (two-space indents, one field a line).
std::string item_list_schema(std::initializer_list<AnswerField> fields, std::string_view required);

}  // namespace morvet
