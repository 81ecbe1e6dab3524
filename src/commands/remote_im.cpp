// The remote IM bridge's commands: the doctor report.
#include "commands/body.hpp"
#include "remote_im/doctor.hpp"

namespace morvet {

void bind_remote_im_commands(CommandBodies& b) {
  b.bind("remote_im_doctor",
         [](AppContext&, const Json&, const Invocation&) -> Result<Json> { return Json(remote_im_doctor_report()); });
}

}  // namespace morvet
