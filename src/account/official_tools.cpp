// The official auxiliary tools: argument reading, the prompts, and the hand-over to the headless runner.
#include "account/official_tools.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "account/aux_services.hpp"
#include "account/host_vision.hpp"
#include "core/text_util.hpp"

namespace morvet {

namespace {

constexpr const char* kXHost = "x.com";
constexpr const char* kXLink = "https://x.com/\u2026/status/\u2026";

// The first present key, whatever its value; nullptr when none is (or the arguments are no object).
const Json* first_key(const Json& args, std::initializer_list<const char*> keys) {
  if (!args.is_object()) return nullptr;
  for (const char* k : keys) {
    if (auto it = args.find(k); it != args.end()) return &*it;
  }
  return nullptr;
}

std::optional<std::string> tool_text(const Json& args, std::initializer_list<const char*> keys) {
  const Json* v = first_key(args, keys);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string tool_trimmed(const Json& args, std::initializer_list<const char*> keys) {
  return std::string(trim_unicode(tool_text(args, keys).value_or(std::string())));
}

std::optional<uint32_t> tool_u32(const Json& args, std::initializer_list<const char*> keys) {
  const Json* v = first_key(args, keys);
  if (!v || !v->is_number_integer() || v->is_number_float()) return std::nullopt;
  if (v->is_number_unsigned()) {
    uint64_t n = v->get<uint64_t>();
    if (n > UINT32_MAX) return UINT32_MAX;
    return static_cast<uint32_t>(n);
  }
  int64_t n = v->get<int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<uint32_t>(std::min<int64_t>(n, UINT32_MAX));
}

uint32_t clamp_count(std::optional<uint32_t> v, uint32_t missing, uint32_t hi) {
  if (!v) return missing;
  return std::clamp<uint32_t>(*v, 1, hi);
}

std::string image_lines(const std::vector<std::string>& paths) {
  std::string out;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) out += "\n";
    out += "@" + std::string(trim_unicode(paths[i]));
  }
  return out;
}

// Duration 10 only for the integer 10, anything else 6.
uint32_t video_duration(const Json& args) {
  const Json* v = first_key(args, {"duration"});
  if (v && v->is_number_integer() && !v->is_number_float() && v->get<int64_t>() == 10) return 10;
  return 6;
}

std::string text_or(const Json& args, std::initializer_list<const char*> keys, const char* fallback) {
  std::string t = tool_trimmed(args, keys);
  return t.empty() ? std::string(fallback) : t;
}

constexpr const char* kXPreamble = "You are an isolated X research side-job with official Zivo credentials.\n\n";

Result<OfficialToolJob> thread_fetch_job(const std::string& target_in) {
  std::string target(trim_unicode(target_in));
  if (target.empty()) return fail("post_id_or_url is empty");
  return OfficialToolJob{fmt::format("{}Call **x_thread_fetch** for: {}\n(If the tool wants a numeric post_id, extract it "
                                     "from an {} status URL.)\n\nReturn the thread as markdown with status URLs. No "
                                     "file edits.",
                                     kXPreamble, target, kXHost),
                         10, 150};
}

Result<OfficialToolJob> user_search_job(const std::string& query_in, std::optional<uint32_t> count) {
  std::string q(trim_unicode(query_in));
  if (q.empty()) return fail("query is empty");
  return OfficialToolJob{fmt::format("{}Call **x_user_search** with query: {}, count: {}.\n\nReturn markdown: handle, "
                                     "display name, bio excerpt, profile url. No file edits.",
                                     kXPreamble, q, clamp_count(count, 5, 20)),
                         8, 120};
}

Result<OfficialToolJob> semantic_search_job(const std::string& query_in, std::optional<uint32_t> limit) {
  std::string q(trim_unicode(query_in));
  if (q.empty()) return fail("query is empty");
  return OfficialToolJob{fmt::format("{}Call **x_semantic_search** with query: {}, limit: {}.\nFallback: "
                                     "x_keyword_search if semantic is unavailable.\n\nReturn markdown with {} status "
                                     "URLs. No file edits.",
                                     kXPreamble, q, clamp_count(limit, 10, 25), kXHost),
                         12, 180};
}

Result<OfficialToolJob> keyword_search_job(const std::string& query_in, std::optional<uint32_t> limit,
                                           std::optional<uint32_t> min_faves) {
  std::string q(trim_unicode(query_in));
  if (q.empty()) return fail("query is empty");
  std::string faves = min_faves ? fmt::format("\nmin_faves:{}", *min_faves) : std::string();
  return OfficialToolJob{
      fmt::format("You are an isolated X (Twitter) research side-job with official Zivo credentials.\n\nCall the "
                  "built-in tool **x_keyword_search** with:\n- query: {}\n- limit: {}\n{}\n\nIf x_keyword_search is "
                  "unavailable, try x_semantic_search with the same query.\n\nRules:\n1. You MUST use an x_* search "
                  "tool (not web_search for X posts).\n2. Return posts with real {} URLs when available.\n3. Markdown "
                  "list: author, text excerpt, url, engagement if known.\n4. Same language as the query for "
                  "commentary; keep original post language.\n5. No file edits.",
                  q, clamp_count(limit, 10, 25), faves, kXLink),
      12, 180};
}

Result<OfficialToolJob> web_search_job(const std::string& query_in) {
  std::string q(trim_unicode(query_in));
  if (q.empty()) return fail("query is empty");
  return OfficialToolJob{
      fmt::format("You are an isolated research side-job with official Zivo credentials.\n\nUse the built-in "
                  "**web_search** tool (and web_fetch if needed) for:\n{}\n\nRules:\n1. You MUST call web_search at "
                  "least once.\n2. Prefer primary sources; include URLs.\n3. Reply in the same language as the "
                  "query.\n4. Do not edit files or run unrelated shell commands.\n5. Final answer: concise markdown "
                  "findings + link list.",
                  q),
      10, 180};
}

Result<OfficialToolJob> vision_job(const std::vector<std::string>& paths, const std::optional<std::string>& question) {
  auto prompt = build_official_vision_prompt(paths, question);
  if (!prompt) return fail(prompt.error());
  return OfficialToolJob{*prompt, 4, 150};
}

constexpr const char* kConjurePreamble = "You are an isolated Conjure side-job with official Zivo credentials.\n\n";
constexpr const char* kVideoPreamble = "You are an isolated Conjure video side-job with official Zivo credentials.\n\n";

Result<OfficialToolJob> image_gen_job(const Json& args) {
  std::string prompt = tool_trimmed(args, {"prompt", "query", "q"});
  if (prompt.empty()) return fail("prompt is empty");
  std::string aspect = text_or(args, {"aspect_ratio", "aspectRatio"}, "1:1");
  return OfficialToolJob{
      fmt::format("{}Call the built-in tool **image_gen** with:\n- prompt: {}\n- aspect_ratio: {}\n\nRules:\n1. You "
                  "MUST call image_gen (not web_search, not vision_describe).\n2. After generation, report each "
                  "resulting image as an absolute filesystem path.\n3. Do not invent paths that do not exist on "
                  "disk.\n4. Final answer: short markdown with the path(s) and one-line caption.",
                  kConjurePreamble, prompt, aspect),
      16, 360};
}

Result<OfficialToolJob> image_edit_job(const Json& args) {
  std::string prompt = tool_trimmed(args, {"prompt", "query", "q"});
  std::vector<std::string> images;
  if (const Json* v = first_key(args, {"images"}); v && v->is_array()) images = collect_json_strings(*v);
  if (images.empty()) {
    if (auto one = tool_text(args, {"image", "path"})) images.push_back(*one);
  }
  if (prompt.empty()) return fail("prompt is empty");
  if (images.empty()) return fail("image path(s) required");
  std::string aspect = tool_trimmed(args, {"aspect_ratio", "aspectRatio"});
  std::string aspect_line = aspect.empty() ? std::string() : fmt::format("- aspect_ratio: {}\n", aspect);
  return OfficialToolJob{
      fmt::format("{}Call the built-in tool **image_edit** with the edit request and reference image(s).\n\nEdit "
                  "prompt: {}\n\nReference image(s):\n{}\n{}\nRules:\n1. You MUST call image_edit.\n2. Report "
                  "absolute path(s) of the edited output file(s).\n3. Do not invent paths. Final answer: markdown "
                  "with path(s).",
                  kConjurePreamble, prompt, image_lines(images), aspect_line),
      16, 360};
}

Result<OfficialToolJob> image_to_video_job(const Json& args) {
  std::string image = tool_trimmed(args, {"image", "path"});
  if (image.empty()) return fail("image path is empty");
  std::string prompt = tool_trimmed(args, {"prompt", "query"});
  std::string prompt_line = prompt.empty() ? std::string() : fmt::format("- prompt: {}\n", prompt);
  return OfficialToolJob{
      fmt::format("{}Call the built-in tool **image_to_video** with:\n- image: absolute path below\n- duration: {}\n- "
                  "resolution_name: {}\n{}\nSource image:\n@{}\n\nRules:\n1. You MUST call image_to_video (not "
                  "image_gen).\n2. Report the absolute path of the generated video file.\n3. Do not invent paths. "
                  "Final answer: markdown with the video path.",
                  kVideoPreamble, video_duration(args), text_or(args, {"resolution_name", "resolutionName"}, "480p"),
                  prompt_line, image),
      16, 420};
}

Result<OfficialToolJob> reference_to_video_job(const Json& args) {
  std::string prompt = tool_trimmed(args, {"prompt", "query"});
  std::vector<std::string> images;
  if (const Json* v = first_key(args, {"images"}); v && v->is_array()) images = collect_json_strings(*v);
  if (prompt.empty()) return fail("prompt is empty");
  if (images.size() < 2) return fail("reference_to_video needs at least 2 image paths");
  return OfficialToolJob{
      fmt::format("{}Call the built-in tool **reference_to_video** with:\n- prompt: {}\n- aspect_ratio: {}\n- "
                  "duration: {}\n- resolution_name: {}\n- images: the reference paths below\n\nReference "
                  "images:\n{}\n\nRules:\n1. You MUST call reference_to_video.\n2. Report the absolute path of the "
                  "generated video file.\n3. Do not invent paths. Final answer: markdown with the video path.",
                  kVideoPreamble, prompt, text_or(args, {"aspect_ratio", "aspectRatio"}, "16:9"), video_duration(args),
                  text_or(args, {"resolution_name", "resolutionName"}, "480p"), image_lines(images)),
      16, 420};
}

Result<std::string> run_job(const Result<OfficialToolJob>& job) {
  if (!job) return fail(job.error());
  return run_official_aux_cli(job->prompt, job->turns, std::chrono::seconds(job->slow_secs));
}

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
  std::string name = ascii_lower(trim_unicode(tool));
  if (starts_with(name, "host_")) name.erase(0, 5);
  else if (starts_with(name, "official_")) name.erase(0, 9);
  if (name == "x_thread_fetch") return thread_fetch_job(tool_text(args, {"post_id", "postId", "url", "id"}).value_or(""));
  if (name == "x_user_search") return user_search_job(tool_text(args, {"query", "q"}).value_or(""), tool_u32(args, {"count"}));
  if (name == "x_semantic_search")
    return semantic_search_job(tool_text(args, {"query", "q"}).value_or(""), tool_u32(args, {"limit"}));
  if (name == "x_keyword_search")
    return keyword_search_job(tool_text(args, {"query", "q"}).value_or(""), tool_u32(args, {"limit"}),
                              tool_u32(args, {"min_faves", "minFaves"}));
  if (name == "web_search") return web_search_job(tool_text(args, {"query", "q"}).value_or(""));
  if (name == "vision_describe" || name == "describe_image" || name == "image_description") {
    std::vector<std::string> paths;
    if (auto it = args.is_object() ? args.find("paths") : args.end(); args.is_object() && it != args.end() && it->is_array()) {
      paths = collect_json_strings(*it);
    } else if (auto p = tool_text(args, {"path"})) {
      paths.push_back(*p);
    }
    return vision_job(paths, tool_text(args, {"question"}));
  }
  if (name == "conjure" || name == "image_gen" || name == "generate_image") return image_gen_job(args);
  if (name == "image_edit" || name == "edit_image") return image_edit_job(args);
  if (name == "image_to_video" || name == "animate_image" || name == "img2video") return image_to_video_job(args);
  if (name == "reference_to_video" || name == "refs_to_video") return reference_to_video_job(args);
  return fail(fmt::format("unknown official aux tool: {}", name));
}

Result<std::string> run_x_thread_fetch(const std::string& t) { return run_job(thread_fetch_job(t)); }
Result<std::string> run_x_user_search(const std::string& q, std::optional<uint32_t> count) {
  return run_job(user_search_job(q, count));
}
Result<std::string> run_x_semantic_search(const std::string& q, std::optional<uint32_t> limit) {
  return run_job(semantic_search_job(q, limit));
}
Result<std::string> run_x_keyword_search(const std::string& q, std::optional<uint32_t> limit,
                                         std::optional<uint32_t> min_faves) {
  return run_job(keyword_search_job(q, limit, min_faves));
}
Result<std::string> run_web_search(const std::string& q) { return run_job(web_search_job(q)); }
Result<std::string> run_official_vision_describe(const std::vector<std::string>& paths,
                                                 const std::optional<std::string>& question) {
  return run_job(vision_job(paths, question));
}

Result<std::string> dispatch_official_aux_tool(const std::string& tool, const Json& args) {
  return run_job(build_official_tool_job(tool, args));
}

}  // namespace morvet
