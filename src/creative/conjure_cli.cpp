// The agent-CLI image run: its prompt and schema, the run folder, the answer's local paths, the folder
// scan, and the copy of a general image into the general image folder.
#include "creative/conjure_cli.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "core/file_io.hpp"
#include "core/ids.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "creative/answer_schema.hpp"
#include "creative/headless_runner.hpp"
#include "creative/wallpaper_items.hpp"
#include "stores/path_scope.hpp"

namespace morvet {

const std::string kConjureCliSchema = item_list_schema(
    {{"localPath", "string"}, {"fullUrl", "string"}, {"prompt", "string"}, {"kind", "string"}}, "localPath");

namespace {

namespace fs = std::filesystem;

MediaFailure cc_failure(std::optional<std::string> message = std::nullopt) {
  return MediaFailure{"conjure_failed", std::move(message)};
}

bool cc_media_extension(const fs::path& p) {
  const std::string name = p.filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = ascii_lower(std::string_view(name).substr(dot + 1));
  for (const char* e : {"jpg", "jpeg", "png", "gif", "webp", "mp4", "webm"}) {
    if (ext == e) return true;
  }
  return false;
}

// A file of the agent's folder `root`, opened below it (links followed only while they stay inside)
// and judged: what is typed, registered and copied is what this open found, never what the name leads
// to after the agent swapped a folder.
std::optional<JudgedFile> cc_open_below(const fs::path& root, const fs::path& file) {
  const fs::path rel = file.lexically_normal().lexically_relative(root.lexically_normal());
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  auto opened = open_judged_file(root, rel, InsideLinks::Inside, current_private_files());
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

std::optional<std::string> cc_media_type(int fd) {
  char head[16] = {};
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  if (n <= 0) return std::nullopt;
  return media_type_of_bytes(std::string_view(head, static_cast<size_t>(n)));
}

// The media file of the agent's folder it opened, registered alone while it is still that file there.
std::optional<JudgedFile> cc_media_below(const fs::path& root, const fs::path& file) {
  auto opened = cc_open_below(root, file);
  if (!opened || !cc_media_type(opened->fd.fd)) return std::nullopt;
  learn_scope(opened->fd.fd, file, ScopeLesson{ScopeEntry::File, ScopeVouch::Within, {root}});
  return opened;
}

// The answer's saved files: the items' localPath (the schema asks for no link), kept only when the file
// lies inside this run's own folder (links resolved) and is media by its bytes.
std::vector<fs::path> cc_answer_files(const Json& value, const fs::path& run_dir) {
  std::vector<fs::path> out;
  const Json* list = value.is_array() ? &value : nullptr;
  if (value.is_object()) {
    if (auto it = value.find("items"); it != value.end() && it->is_array()) list = &*it;
  }
  if (list == nullptr) return out;
  std::error_code ec;
  const fs::path root = fs::canonical(run_dir, ec);
  if (ec) return out;
  for (const auto& e : *list) {
    if (!e.is_object()) continue;
    const Json* lp = nullptr;
    for (const char* k : {"localPath", "local_path"}) {
      if (auto it = e.find(k); it != e.end()) {
        lp = &*it;
        break;
      }
    }
    if (lp == nullptr || !lp->is_string()) continue;
    const fs::path real = fs::canonical(fs::path(std::string(trim_unicode(lp->get_ref<const std::string&>()))), ec);
    if (ec || real == root || !path_under_root(real, root)) continue;
    if (!cc_media_below(root, real)) continue;
    out.push_back(real);
  }
  return out;
}

// A name in `dir` like `name` that no file holds yet: an earlier image is never overwritten.
fs::path cc_free_target(const fs::path& dir, const std::string& name) {
  fs::path target = dir / name;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(target, ec))) return target;
  const fs::path stem = fs::path(name).stem();
  const std::string ext = fs::path(name).extension().string();
  return dir / fmt::format("{}-{}{}", stem.string(), make_uuid_v4().substr(0, 8), ext);
}

}  // namespace

std::string conjure_cli_prompt(std::string_view prompt, std::string_view aspect_ratio, std::string_view folder) {
  std::string s;
  s += "Generate wallpaper image(s) with the Conjure image_gen tool.\n";
  s += "\n";
  s += "User prompt (use as the image prompt, refine lightly for wallpaper quality if needed):\n";
  s += std::string(prompt) + "\n";
  s += "\n";
  s += "Requirements:\n";
  s += fmt::format("1. Call image_gen with aspect_ratio \"{}\". Prefer one strong wallpaper-quality image (you may "
                   "generate up to 2 variants with distinct prompts if helpful).\n",
                   aspect_ratio);
  s += "2. After generation, copy or move each resulting image file into this directory:\n";
  s += fmt::format("   {}\n", folder);
  s += "   Use clear filenames like wallpaper-1.jpg.\n";
  s += "3. Return JSON items with localPath set to the absolute path of each saved file under that directory. kind "
       "should be \"image\".\n";
  s += "4. Do not invent paths that do not exist on disk.\n";
  return s;
}

std::vector<fs::path> scan_conjure_dir(const fs::path& dir) {
  struct Entry {
    fs::path path;
    std::optional<int64_t> mtime;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (!fs::is_regular_file(it->path(), fec)) continue;
    Entry e{it->path(), std::nullopt};
    const auto t = fs::last_write_time(it->path(), fec);
    if (!fec) e.mtime = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    entries.push_back(std::move(e));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime.has_value() != b.mtime.has_value()) return a.mtime.has_value();
    return a.mtime && *a.mtime > *b.mtime;
  });
  std::vector<fs::path> out;
  for (size_t i = 0; i < entries.size() && i < 12; ++i) {
    const fs::path& p = entries[i].path;
    if (!cc_media_extension(p) || !cc_media_below(dir, p)) continue;
    out.push_back(p);
  }
  return out;
}

std::expected<SavedImage, MediaFailure> generate_image_with_cli(const std::string& prompt_in, const std::string& aspect_ratio,
                                                                bool wallpaper) {
  const std::string prompt(trim_unicode(prompt_in));
  if (prompt.empty()) return std::unexpected(cc_failure("empty prompt"));
  auto cli = resolve_headless_cli();
  if (!cli) {
    const std::string code = cli.error() == "cli_missing" || cli.error() == "auth_required" ? cli.error() : "conjure_failed";
    return std::unexpected(MediaFailure{code, std::nullopt});
  }
  // Each run saves into a folder of its own inside the day folder: what it finds there is its own work,
  // never another run's image, and the agent may write nowhere else.
  const fs::path run_dir = wallpaper_day_dir("conjure") / ("run-" + make_uuid_v4());
  std::error_code ec;
  fs::create_directories(run_dir, ec);
  if (ec) return std::unexpected(cc_failure("run folder: " + ec.message()));
  auto drop_empty_run_dir = [&] {
    std::error_code rec;
    fs::remove(run_dir, rec);  // only an empty folder goes
  };

  HeadlessRun run;
  run.cli_path = *cli;
  run.prompt = conjure_cli_prompt(prompt, aspect_ratio, path_text(run_dir));
  run.json_schema = kConjureCliSchema;
  run.max_turns = 12;
  run.slow_after = std::chrono::seconds(180);
  run.working_dir = run_dir;
  run.sandbox = "workspace";
  auto output = run_headless_agent(run);
  if (!output) {
    drop_empty_run_dir();
    return std::unexpected(cc_failure());
  }

  std::vector<fs::path> files;
  const auto value = parse_agent_items_json(*output);
  if (!value) {
    files = scan_conjure_dir(run_dir);
    if (files.empty()) {
      drop_empty_run_dir();
      return std::unexpected(cc_failure("could not parse conjure result"));
    }
  } else {
    files = cc_answer_files(*value, run_dir);
    if (files.empty()) files = scan_conjure_dir(run_dir);
    if (files.empty()) {
      drop_empty_run_dir();
      return std::unexpected(cc_failure("no image produced"));
    }
  }
  // The first file that still opens inside the run's folder as media; every later step reads this open.
  std::error_code rec;
  const fs::path run_root = fs::canonical(run_dir, rec);
  std::optional<JudgedFile> opened;
  fs::path chosen;
  for (const auto& f : files) {
    std::error_code fec;
    const fs::path real = fs::canonical(f, fec);
    if (rec || fec || !(opened = cc_open_below(run_root, real)) || !cc_media_type(opened->fd.fd)) continue;
    chosen = f;
    break;
  }
  if (!opened || chosen.empty()) return std::unexpected(cc_failure("cli produced no image"));

  fs::path final_file = chosen;
  if (!wallpaper) {
    const fs::path folder = conjure_output_dir(false);
    const std::string name = chosen.has_filename() ? chosen.filename().string() : "conjure.png";
    if (!path_components_eq(folder / name, chosen)) {
      const fs::path target = cc_free_target(folder, name);
      ReplaceFileOptions how;
      how.bare_errors = true;
      if (copy_open_file_atomically(opened->fd.fd, target, how)) {
        final_file = target;
        learn_scope_of(target, ScopeLesson{});
      }
    }
  }
  const uint64_t bytes = static_cast<uint64_t>(opened->st.st_size);
  // The type comes from the bytes: a video the agent saved is never announced as a picture.
  const std::string mime = cc_media_type(opened->fd.fd).value_or("image/png");
  return SavedImage{path_text(final_file), {}, mime, bytes, prompt_in, "cli"};
}

}  // namespace morvet
