// The "sbdl" URI scheme: no download is ever registered with this build's headless side browser, so
// every request is answered "not found".
#include "shell/side_browser_scheme.hpp"

#include <system_error>
#include <thread>

#include "core/logging.hpp"

namespace morvet {

void spawn_sbdl_protocol_thread(const platform::UriRequest& request, platform::UriResponder responder) {
  try {
    std::thread([request, responder = std::move(responder)] {
      pthread_setname_np(pthread_self(), "sbdl-proto");
      platform::UriResponse r;
      r.status = 404;
      r.headers["Content-Type"] = "text/plain; charset=utf-8";
      r.body = "not found";
      responder(std::move(r));
    }).detach();
  } catch (const std::system_error& e) {
    log::error("morvet_gui_lib::side_browser", "sbdl spawn failed: {}", e.what());
  }
}

}  // namespace morvet
