// Command bodies of image thumbnails and video posters.
#include "commands/args.hpp"
#include "commands/body.hpp"
#include "commands/jobs.hpp"
#include "files/image_thumbs.hpp"
#include "files/video_posters.hpp"

namespace morvet {

// Connects image thumbnails and video posters to their file tasks. Each handler runs its task
// inside guarded_job, which catches exceptions, and json_or_fail, which unwraps the returned
// result, so both kinds of failure end up as the command's error.
void bind_media_preview_commands(CommandBodies& b) {
  b.bind("media_image_thumb", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return guarded_job([&] { return json_or_fail(image_thumb_task(args::str_ref(args, "pathOrUrl"))); });
  });
  b.bind("media_video_poster", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return guarded_job([&] { return json_or_fail(video_poster_task(args::str_ref(args, "path"))); });
  });
  b.bind("media_video_poster_save", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return guarded_job([&] {
      // The arguments are read inside the guarded body, so an exception from reading them is
      // turned into error text too.
      return json_or_fail(save_video_poster_task(args::str_ref(args, "path"), args::str_ref(args, "jpegBase64")));
    });
  });
}

}  // namespace morvet
