// Host vision: the official side job first, then the image_description slot's model over HTTP, then a
// note; the prompt goes on with the images taken out and the descriptions appended.
#include "account/host_vision.hpp"

#include "core/base64.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "account/image_refs.hpp"
#include "account/official_tools.hpp"
#include "account/vision_config.hpp"
#include "agent_env/proxy.hpp"
#include "core/file_io.hpp"
#include "core/json.hpp"
#include "core/json_strict.hpp"
#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "net/status_text.hpp"
#include "stores/path_scope.hpp"

namespace morvet {

namespace {

constexpr const char* kVisionLog = "morvet_gui_lib::host_vision";
constexpr const char* kPerImagePrompt =
    "Describe this image thoroughly for a coding agent: UI text, layout, errors, code, diagrams, colors, and any "
    "actionable detail. Use the same language as any visible UI text when possible. Be concrete; do not refuse.";
constexpr const char* kVisionHeader =
    "{}\n\n[Host vision \u2014 image pixels were NOT sent to the main model. Use the descriptions below; do not claim "
    "you cannot see the image. Do NOT call vision_describe again unless a description block is missing or "
    "failed.]\n\n{}";

std::string success_block(const std::string& path, const std::string& d) {
  return fmt::format("<image_description path=\"{}\">\n{}\n</image_description>", path, d);
}
std::string failure_block(const std::string& path, const std::string& e) {
  return fmt::format("<image_description path=\"{}\">\n[vision failed: {}]\n</image_description>", path, e);
}

struct VisionEntry {
  std::string text;
  bool usable = false;
};

std::optional<std::string> json_text_at(const Json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string description_from_reply(const Json& body, bool responses) {
  if (responses && body.is_object() && !body.empty()) {
    if (auto t = json_text_at(body, "output_text")) {
      if (auto s = trim_unicode(*t); !s.empty()) return std::string(s);
    }
    std::vector<std::string> parts;
    if (auto out = body.find("output"); out != body.end() && out->is_array()) {
      for (const auto& item : *out) {
        if (!item.is_object()) continue;
        auto content = item.find("content");
        if (content == item.end() || !content->is_array()) continue;
        for (const auto& c : *content) {
          if (auto t = json_text_at(c, "text")) parts.push_back(*t);
        }
      }
    }
    // The trimmed view points into the joined text, so the text is named to outlive it.
    const std::string joined = join_lines(parts);
    if (auto s = trim_unicode(joined); !s.empty()) return std::string(s);
  }
  if (body.is_object()) {
    auto choices = body.find("choices");
    if (choices != body.end() && choices->is_array() && !choices->empty()) {
      const Json& first = (*choices)[0];
      if (first.is_object()) {
        if (auto msg = first.find("message"); msg != first.end()) {
          if (auto t = json_text_at(*msg, "content")) return std::string(trim_unicode(*t));
        }
      }
    }
  }
  return std::string();
}

}  // namespace

HostVisionDeps default_host_vision_deps() {
  HostVisionDeps d;
  d.official_job = [](const std::string& prompt, const AuxProgressFn& progress) {
    return run_official_aux_job(prompt, std::chrono::seconds(150), 4, progress);
  };
  d.has_official_credentials = [] { return has_official_credentials(); };
  d.http = curl_client_factory();
  return d;
}

Result<std::string> build_official_vision_prompt(const std::vector<std::string>& paths,
                                                 const std::optional<std::string>& instruction) {
  auto job = build_official_tool_job("vision_describe", official_vision_args(paths, instruction));
  if (!job) return fail(job.error());
  return job->prompt;
}

Result<std::string> run_official_aux_job(const std::string& prompt, std::chrono::milliseconds limit, uint32_t turns,
                                         const AuxProgressFn& progress) {
  if (trim_unicode(prompt).empty()) return fail("prompt is empty");
  if (!has_official_credentials()) return fail(kOfficialAuxUnavailable);
  auto r = run_official_aux_acp(prompt, limit, progress, turns);
  if (r) return r;
  log::warn(kVisionLog, "ACP side-channel failed ({}); falling back to zivo -p", r.error());
  if (progress) progress(AuxProgress{"switching transport\u2026", std::nullopt, "in_progress"});
  return run_official_aux_cli(prompt, turns, limit);
}

std::optional<VisionTarget> resolve_vision_target(std::string_view text, const ProvidersConfig& providers) {
  auto v = aux_model_override(toml_get_in_section(text, "models", "image_description"));
  if (!v) return std::nullopt;
  VisionTarget t;
  if (*v == DEFAULT_MODEL_ID) {
    auto key = official_table_value(text, "api_key");
    if (!key) return std::nullopt;
    t.base_url = official_table_value(text, "base_url").value_or(kOfficialApiBase);
    t.api_key = *key;
    t.api_backend = official_table_value(text, "api_backend").value_or("responses");
    t.model = DEFAULT_MODEL_ID;
    return t;
  }
  for (const auto& r : providers.providers) {
    if (r.id != *v) continue;
    if (trim_unicode(r.base_url).empty()) return std::nullopt;
    const std::string section = "model." + r.id;
    auto key = toml_get_in_section(text, section, "api_key");
    if (!key) return std::nullopt;
    t.api_key = *key;
    t.model = trim_unicode(r.model).empty() ? r.id : r.model;
    t.api_backend = toml_get_in_section(text, section, "api_backend").value_or(r.api_backend);
    t.base_url = r.base_url;
    return t;
  }
  return std::nullopt;
}

std::string image_mime_type(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  std::string_view comp = sep == std::string_view::npos ? path : path.substr(sep + 1);
  size_t dot = comp.rfind('.');
  std::string ext = dot == std::string_view::npos ? std::string() : ascii_lower(comp.substr(dot + 1));
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  if (ext == "gif") return "image/gif";
  if (ext == "bmp") return "image/bmp";
  if (ext == "svg") return "image/svg+xml";
  return "image/png";
}

Result<std::string> describe_image_with_model(const std::string& path, const VisionTarget& target,
                                              const HostVisionDeps& deps) {
  std::error_code ec;
  auto st = fs::status(fs::path(path), ec);
  if (ec) return fail(fmt::format("stat {}: {}", path, ec.message()));
  uint64_t size = fs::is_regular_file(st) ? fs::file_size(fs::path(path), ec) : 0;
  if (ec) return fail(fmt::format("stat {}: {}", path, ec.message()));
  if (size > kHostVisionMaxImageBytes)
    return fail(fmt::format("image too large ({} bytes > {})", size, kHostVisionMaxImageBytes));
  auto bytes = read_whole_file(fs::path(path), kHostVisionMaxImageBytes);
  if (!bytes) return fail(fmt::format("read {}: {}", path, bytes.error()));
  if (bytes->size() > kHostVisionMaxImageBytes)
    return fail(fmt::format("image too large ({} bytes > {})", bytes->size(), kHostVisionMaxImageBytes));
  const std::string data_url = fmt::format("data:{};base64,{}", image_mime_type(path), base64_encode(*bytes));
  std::string base = target.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const bool responses = target.api_backend == "responses";
  Json body;
  std::string url;
  if (responses) {
    url = base + "/responses";
    body = Json{{"model", target.model},
                {"input", Json::array({Json{{"role", "user"},
                                             {"content", Json::array({Json{{"type", "input_text"}, {"text", kPerImagePrompt}},
                                                                      Json{{"type", "input_image"}, {"image_url", data_url}}})}}})}};
  } else {
    url = base + "/chat/completions";
    body = Json{{"model", target.model},
                {"messages",
                 Json::array({Json{{"role", "user"},
                                   {"content", Json::array({Json{{"type", "text"}, {"text", kPerImagePrompt}},
                                                            Json{{"type", "image_url"}, {"image_url", Json{{"url", data_url}}}}})}}})}};
  }
  HttpClientOptions opts;
  opts.user_agent = "morvet-gui";
  opts.total_timeout = deps.request_timeout;
  opts.connect_timeout = std::min(deps.request_timeout, std::chrono::milliseconds(20000));
  opts.protocols = "http,https";
  auto client = deps.http(opts);
  if (!client) return fail(client.error());
  HttpHeaders headers{{"Authorization", "Bearer " + target.api_key}, {"Content-Type", "application/json"}};
  auto resp = (*client)->post(url, headers, body.dump());
  if (!resp) {
    if (resp.error().kind == FetchFailure::Kind::Body) return fail("vision body: " + resp.error().text);
    return fail("vision request: " + resp.error().text);
  }
  if (resp->body_error) return fail("vision body: " + *resp->body_error);
  if (!resp->head.success())
    return fail(fmt::format("vision HTTP {}: {}", net::http_status_text(resp->head.status),
                            utf8_first_chars(utf8_lossy(resp->body), 280)));
  Json parsed = parse_json_or_discarded(resp->body);
  if (parsed.is_discarded()) return fail("vision json: the body is not valid JSON");
  std::string text = description_from_reply(parsed, responses);
  if (text.empty()) return fail("vision response had no text");
  return text;
}

bool host_vision_route_is_text_only() {
  auto providers = load_providers_config();
  if (!providers) return false;
  return main_model_is_text_only(read_agent_home_config(), *providers);
}

HostVisionResult describe_prompt_images(const std::string& prompt, const AuxProgressFn& progress,
                                        const HostVisionDeps& deps) {
  HostVisionResult unchanged{prompt, "", "", false, false};
  const std::string config = read_agent_home_config();
  auto providers = load_providers_config();
  if (!providers || !main_model_is_text_only(config, *providers)) return unchanged;
  const std::vector<std::string> all = extract_prompt_image_paths(prompt);
  // A prompt without image references goes on byte for byte.
  if (all.empty()) return unchanged;
  const std::string sanitized = sanitize_prompt_image_refs(prompt).text;
  const std::vector<std::string> chosen(all.begin(), all.begin() + std::min(all.size(), kHostVisionMaxImages));

  // Only files inside the path scope are read or handed to a side job; the others are named as not readable.
  std::vector<std::string> readable, readable_as;
  std::vector<VisionEntry> refused;
  for (const auto& p : chosen) {
    // Opened first and judged by what was opened (no link on its way, no private file).
    auto scoped = open_scoped_path(p);
    if (!scoped) {
      log::warn(kVisionLog, "host vision refused path={}: {}", p, scoped.error());
      refused.push_back({failure_block(p, "not readable: " + scoped.error()), false});
      continue;
    }
    readable.push_back(p);
    readable_as.push_back(path_text(scoped->path));
  }

  std::vector<VisionEntry> entries;
  if (!readable.empty() && deps.has_official_credentials && deps.has_official_credentials()) {
    auto job = build_official_vision_prompt(readable, std::nullopt);
    Result<std::string> reply = job ? deps.official_job(*job, progress) : Result<std::string>(fail(job.error()));
    if (reply && !trim_unicode(*reply).empty()) {
      log::info(kVisionLog, "official ACP vision ok chars={}", reply->size());
      entries.push_back({*reply, true});
    } else {
      const std::string e = reply ? std::string("empty reply") : reply.error();
      log::warn(kVisionLog, "official vision failed: {}", e);
      entries.push_back({fmt::format("[official vision failed: {}]", e), false});
    }
  }
  const bool official_ok = std::any_of(entries.begin(), entries.end(), [](const VisionEntry& e) { return e.usable; });
  if (!official_ok) {
    entries.clear();
    if (auto target = resolve_vision_target(config, *providers)) {
      for (size_t i = 0; i < readable.size(); ++i) {
        auto d = describe_image_with_model(readable_as[i], *target, deps);
        if (d) {
          log::info(kVisionLog, "host vision ok path={} chars={} via {}", readable[i], d->size(), target->model);
          entries.push_back({success_block(readable[i], *d), true});
        } else {
          log::warn(kVisionLog, "host vision failed path={}: {}", readable[i], d.error());
          entries.push_back({failure_block(readable[i], d.error()), false});
        }
      }
    } else {
      std::string lines;
      for (size_t i = 0; i < all.size(); ++i) lines += (i ? "\n- " : "- ") + all[i];
      entries.push_back({fmt::format("[Images not described \u2014 sign in with Morvet (official aux) or set Model "
                                     "layers image_description. Paths:\n{}]",
                                     lines),
                         false});
    }
  }
  entries.insert(entries.begin(), refused.begin(), refused.end());
  if (all.size() > kHostVisionMaxImages)
    entries.push_back({fmt::format("[Note: {} more image(s) omitted from host vision (cap {})]",
                                   all.size() - kHostVisionMaxImages, kHostVisionMaxImages),
                       false});

  HostVisionResult r;
  std::string s = sanitized;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  std::vector<std::string> texts;
  for (const auto& e : entries) texts.push_back(e.text);
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) joined += (i ? "\n\n" : "") + texts[i];
  const std::string block = annotate_stripped_image_paths(joined);
  r.ok = std::any_of(entries.begin(), entries.end(), [](const VisionEntry& e) { return e.usable; });
  r.status = r.ok ? fmt::format("{} image(s)", chosen.size()) : std::string("unavailable");
  r.descriptions = utf8_first_chars(block, 8000);
  const std::string full = trim_unicode(s).empty() ? block : fmt::format(fmt::runtime(kVisionHeader), s, block);
  SanitizedPrompt x = sanitize_prompt_image_refs(full);
  if (!x.removed.empty())
    log::warn(kVisionLog, "{} residual image reference(s) stripped before the main prompt", x.removed.size());
  std::string text = trim_unicode(x.text).empty() ? std::string("[Image attached \u2014 description unavailable after sanitize.]")
                                                  : x.text;
  r.prompt = annotate_stripped_image_paths(text);
  r.ran = true;
  return r;
}

HostVisionResult describe_prompt_images(const std::string& prompt, const AuxProgressFn& progress) {
  return describe_prompt_images(prompt, progress, default_host_vision_deps());
}

}  // namespace morvet
