// The official auxiliary tools: the compiled-in tool table (names, argument rules, prompts and limits),
// reading a call's arguments by its rules, and the hand-over to the headless runner.
#include "account/official_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "account/aux_services.hpp"
#include "core/text_util.hpp"

namespace morvet {

// The text of scripts/official-aux-tools.json, written into a generated source at configure time.
extern const char kOfficialAuxToolsTable[];

namespace {

const Json& tool_table() {
  static const Json table = Json::parse(kOfficialAuxToolsTable);
  return table;
}

// The first present key, whatever its value; nullptr when none is (or the arguments are no object).
const Json* first_key(const Json& args, const Json& keys) {
  if (!args.is_object()) return nullptr;
  for (const auto& k : keys) {
    if (auto it = args.find(k.get<std::string>()); it != args.end()) return &*it;
  }
  return nullptr;
}

std::string trimmed_text(const Json* v) {
  if (!v || !v->is_string()) return std::string();
  return std::string(trim_unicode(v->get_ref<const std::string&>()));
}

// A JSON integer from 0 up, saturated at the 32-bit range; anything else is not given.
std::optional<uint32_t> unsigned_value(const Json* v) {
  if (!v || !v->is_number_integer() || v->is_number_float()) return std::nullopt;
  if (v->is_number_unsigned()) return static_cast<uint32_t>(std::min<uint64_t>(v->get<uint64_t>(), UINT32_MAX));
  const int64_t n = v->get<int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<uint32_t>(std::min<int64_t>(n, UINT32_MAX));
}

std::string fill_slot(const std::string& pattern, const std::string& value) {
  std::string out = pattern;
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

// The list argument: the array's string elements, or one path from the single keys.
std::vector<std::string> path_list(const Json& args, const Json& rule) {
  std::optional<std::vector<std::string>> list;
  if (args.is_object()) {
    if (auto it = args.find(rule["key"].get<std::string>()); it != args.end() && it->is_array())
      list = collect_json_strings(*it);
  }
  if (!list || (list->empty() && rule.value("fallbackIfEmpty", false))) {
    list.emplace();
    if (auto single = rule.find("single"); single != rule.end()) {
      const Json* v = first_key(args, *single);
      if (v && v->is_string()) list->push_back(v->get<std::string>());
    }
  }
  return *list;
}

Result<std::string> paths_value(const Json& args, const Json& rule) {
  const std::vector<std::string> paths = path_list(args, rule);
  if (paths.size() < rule["min"].get<size_t>()) return fail(rule["minError"].get<std::string>());
  if (auto must = rule.find("mustExist"); must != rule.end()) {
    for (const auto& p : paths) {
      std::error_code ec;
      if (!std::filesystem::is_regular_file(std::filesystem::path(p), ec) || ec)
        return fail(fill_slot(must->get<std::string>(), p));
    }
  }
  const bool trim = rule.value("trim", false);
  std::string out;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) out += "\n";
    out += "@" + (trim ? std::string(trim_unicode(paths[i])) : paths[i]);
  }
  return out;
}

Result<std::string> text_value(const Json& args, const Json& rule) {
  const std::string t = trimmed_text(first_key(args, rule["keys"]));
  if (t.empty()) {
    if (auto req = rule.find("required"); req != rule.end()) return fail(req->get<std::string>());
    if (auto def = rule.find("default"); def != rule.end()) return def->get<std::string>();
    return std::string();
  }
  if (auto line = rule.find("line"); line != rule.end()) return fill_slot(line->get<std::string>(), t);
  return t;
}

std::string count_value(const Json& args, const Json& rule) {
  const auto n = unsigned_value(first_key(args, rule["keys"]));
  if (auto line = rule.find("line"); line != rule.end()) {
    return n ? fill_slot(line->get<std::string>(), std::to_string(*n)) : std::string();
  }
  if (!n) return std::to_string(rule["default"].get<uint32_t>());
  return std::to_string(std::clamp<uint32_t>(*n, 1, rule["max"].get<uint32_t>()));
}

// An integer among the choices as given; anything else (a fraction included) is the default.
std::string choice_value(const Json& args, const Json& rule) {
  const Json* v = first_key(args, rule["keys"]);
  if (v && v->is_number_integer() && !v->is_number_float()) {
    for (const auto& c : rule["choices"]) {
      if (c.get<int64_t>() == v->get<int64_t>()) return std::to_string(c.get<int64_t>());
    }
  }
  return std::to_string(rule["default"].get<int64_t>());
}

Result<std::string> arg_value(const Json& args, const Json& rule) {
  const std::string& kind = rule["kind"].get_ref<const std::string&>();
  if (kind == "text") return text_value(args, rule);
  if (kind == "count") return count_value(args, rule);
  if (kind == "choice") return choice_value(args, rule);
  return paths_value(args, rule);
}

// `{name}` becomes the argument's value; other braces stay as they are.
std::string fill_prompt(const std::string& pattern, const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{') {
      const size_t close = pattern.find('}', i);
      if (close != std::string::npos) {
        const std::string_view name(pattern.data() + i + 1, close - i - 1);
        auto it = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == name; });
        if (it != values.end()) {
          out += it->second;
          i = close;
          continue;
        }
      }
    }
    out.push_back(pattern[i]);
  }
  return out;
}

std::string normalized_tool_name(const std::string& tool) {
  std::string name = ascii_lower(trim_unicode(tool));
  for (const auto& p : tool_table()["namePrefixes"]) {
    const std::string& prefix = p.get_ref<const std::string&>();
    if (starts_with(name, prefix)) {
      name.erase(0, prefix.size());
      break;
    }
  }
  return name;
}

const Json* find_tool(const std::string& name) {
  for (const auto& t : tool_table()["tools"]) {
    if (t["name"] == name) return &t;
    for (const auto& a : t["aliases"]) {
      if (a == name) return &t;
    }
  }
  return nullptr;
}

Result<std::string> run_job(const Result<OfficialToolJob>& job) {
  if (!job) return fail(job.error());
  return run_official_aux_cli(job->prompt, job->turns, std::chrono::seconds(job->slow_secs));
}

Json query_args(const std::string& query) { return Json{{"query", query}}; }

}  // namespace

std::vector<std::string> collect_json_strings(const Json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& v : array) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

Result<OfficialToolJob> build_official_tool_job(const std::string& tool, const Json& args) {
  const std::string name = normalized_tool_name(tool);
  const Json* entry = find_tool(name);
  if (!entry) return fail(fill_slot(tool_table()["unknownTool"].get<std::string>(), name));
  std::vector<std::pair<std::string, std::string>> values;
  for (const auto& rule : (*entry)["args"]) {
    auto v = arg_value(args, rule);
    if (!v) return fail(v.error());
    values.emplace_back(rule["name"].get<std::string>(), std::move(*v));
  }
  return OfficialToolJob{fill_prompt((*entry)["prompt"].get<std::string>(), values), (*entry)["turns"].get<uint32_t>(),
                         (*entry)["slowSecs"].get<uint32_t>()};
}

Result<std::string> run_x_thread_fetch(const std::string& t) {
  return run_job(build_official_tool_job("x_thread_fetch", Json{{"post_id", t}}));
}
Result<std::string> run_x_user_search(const std::string& q, std::optional<uint32_t> count) {
  Json args = query_args(q);
  if (count) args["count"] = *count;
  return run_job(build_official_tool_job("x_user_search", args));
}
Result<std::string> run_x_semantic_search(const std::string& q, std::optional<uint32_t> limit) {
  Json args = query_args(q);
  if (limit) args["limit"] = *limit;
  return run_job(build_official_tool_job("x_semantic_search", args));
}
Result<std::string> run_x_keyword_search(const std::string& q, std::optional<uint32_t> limit,
                                         std::optional<uint32_t> min_faves) {
  Json args = query_args(q);
  if (limit) args["limit"] = *limit;
  if (min_faves) args["min_faves"] = *min_faves;
  return run_job(build_official_tool_job("x_keyword_search", args));
}
Result<std::string> run_web_search(const std::string& q) {
  return run_job(build_official_tool_job("web_search", query_args(q)));
}
Result<std::string> run_official_vision_describe(const std::vector<std::string>& paths,
                                                 const std::optional<std::string>& question) {
  return run_job(build_official_tool_job("vision_describe", official_vision_args(paths, question)));
}

Json official_vision_args(const std::vector<std::string>& paths, const std::optional<std::string>& question) {
  Json args{{"paths", paths}};
  if (question) args["question"] = *question;
  return args;
}

Result<std::string> dispatch_official_aux_tool(const std::string& tool, const Json& args) {
  return run_job(build_official_tool_job(tool, args));
}

}  // namespace morvet
