// Opening a checked web link in the default browser, and revealing a written file from a worker thread.
#include "agent_env/open_links.hpp"

#include "core/process.hpp"
#include "core/spawn_outliving.hpp"
#include "core/text_util.hpp"
#include "platform/opener.hpp"

namespace morvet {

Status check_open_url(std::string_view url) {
  const std::string link(trim_unicode(url));
  if (link.empty()) return fail("empty url");
  if (!starts_with(link, "https://") && !starts_with(link, "http://")) return fail("only http(s) URLs allowed");
  if (link.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) return fail("invalid url");
  auto child = spawn_outliving(platform::opener_command(link));
  if (!child) return fail(child.error());
  (void)child->wait();
  return {};
}

void reveal_path_job(std::string path) { (void)reveal_in_finder(path); }

}  // namespace morvet
