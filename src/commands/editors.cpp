// Command bodies of the editors list and opening a path in an editor.
#include "commands/body.hpp"
#include "commands/args.hpp"
#include "commands/jobs.hpp"
#include "files/editors_list.hpp"
#include "files/editors_open.hpp"

namespace morvet {

// Binds the commands that list the editors and open a path in one, each run through guarded_job,
// with success of the open answered as null.
void bind_editors_commands(CommandBodies& b) {
  b.bind("editors_list", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    return guarded_job([] { return Result<Json>(Json(editors_list())); });
  });
  b.bind("open_in_editor", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    return guarded_job([&]() -> Result<Json> {
      const auto line = args::opt_u64(args, "line");
      auto st = open_in_editor(args::str_ref(args, "path"),
                               line ? std::optional<uint32_t>(static_cast<uint32_t>(*line)) : std::nullopt,
                               args::opt_str(args, "editor"));
      if (!st) return fail(st.error());
      return Json(nullptr);
    });
  });
}

}  // namespace morvet
