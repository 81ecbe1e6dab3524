// Command bodies of the editors list, opening a path in an editor, image thumbnails and video posters.
#include "commands/command.hpp"
#include "commands/args.hpp"
#include "files/editors_list.hpp"
#include "files/editors_open.hpp"
#include "files/image_thumbs.hpp"
#include "files/video_posters.hpp"

namespace morvet {

namespace {

// A fault escaping a job becomes the command's error text instead of leaving the worker.
template <class F>
Result<Json> editors_media_job(F&& body) {
  // Failures that the body returns pass through unchanged; only exceptions derived from
  // std::exception are turned into an error here.
  try {
    return body();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Unwraps a task's result: the error text is carried over, and a value is read only after the
// check. T must be convertible to Json.
template <class T>
Result<Json> editors_media_json(const Result<T>& r) {
  if (!r) return fail(r.error());
  return Json(*r);
}

// The reference points into args and is valid only as long as args is. A missing key or a value
// that is not a string throws, so the bodies below call this inside editors_media_job, where the
// throw becomes an error.
const std::string& editors_media_str(const Json& args, const char* key) {
  return args.at(key).get_ref<const std::string&>();
}

}  // namespace

void bind_editors_media_commands(CommandBodies& b) {
  b.bind("editors_list", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    return editors_media_job([] { return Result<Json>(Json(editors_list())); });
  });
  b.bind("open_in_editor", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    // Capturing by reference holds because the job calls the body before it returns. The return
    // type is spelled out since fail() and Json differ.
    return editors_media_job([&]() -> Result<Json> {
      const auto line = args::opt_u64(args, "line");
      auto st = open_in_editor(editors_media_str(args, "path"),
                               line ? std::optional<uint32_t>(static_cast<uint32_t>(*line)) : std::nullopt,
                               args::opt_str(args, "editor"));
      if (!st) return fail(st.error());
      return Json(nullptr);
    });
  });
  b.bind("media_image_thumb", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return editors_media_job([&] { return editors_media_json(image_thumb_task(editors_media_str(args, "pathOrUrl"))); });
  });
  b.bind("media_video_poster", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return editors_media_job([&] { return editors_media_json(video_poster_task(editors_media_str(args, "path"))); });
  });
  b.bind("media_video_poster_save", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return editors_media_job([&] {
      return editors_media_json(save_video_poster_task(editors_media_str(args, "path"), editors_media_str(args, "jpegBase64")));
    });
  });
}

}  // namespace morvet
