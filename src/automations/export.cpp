// The export of an in-app automation to an always-on automation file.
#include "automations/export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "automations/schedule.hpp"
#include "automations/store.hpp"
#include "core/fd_write.hpp"
#include "core/file_io.hpp"
#include "core/json_write.hpp"
#include "core/text_util.hpp"

namespace morvet {

std::string quote_front_matter_value(std::string_view value) {
  bool control = false;
  for (char c : value) control = control || static_cast<unsigned char>(c) < 0x20;
  const bool quote = value.empty() || value.find(':') != std::string_view::npos ||
                     value.find('#') != std::string_view::npos || value.front() == ' ' || value.back() == ' ' ||
                     control;
  if (!quote) return std::string(value);
  // JSON's string escapes: the backslash and quote ones, and a line feed or carriage return written
  // as an escape, since written as it is it would end the entry or the front matter itself.
  std::string out;
  append_json_text(out, value);
  return out;
}

std::string render_profile_file(std::string_view name, std::string_view schedule_text, bool enabled,
                                std::string_view prompt) {
  return fmt::format("---\nname: {}\nschedule: {}\nenabled: {}\n---\n\n{}\n", quote_front_matter_value(name),
                     quote_front_matter_value(schedule_text), enabled ? "true" : "false", trim_unicode(prompt));
}

Result<AlwaysOnProfile> export_automation_to_profile(const std::string& automation_id, std::string_view project_path) {
  const std::string root(trim_unicode(project_path));
  if (!is_directory_path(root)) return fail(fmt::format("project path is not a directory: {}", root));
  std::optional<Automation> found;
  for (auto& a : load_automations()) {
    if (a.id == automation_id) {
      found = std::move(a);
      break;
    }
  }
  if (!found) return fail("automation not found");
  auto schedule = legacy_schedule_text(found->frequency, found->time, found->weekdays);
  if (!schedule) return fail(fmt::format("cannot express schedule {} {}", found->frequency, found->time));
  std::string slug = automation_slug(found->title);
  if (slug.empty()) slug = found->id.substr(0, std::min<size_t>(8, found->id.size()));
  const auto folder = std::filesystem::path(root) / ".morvet" / "automations";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  const auto file = folder / (slug + ".md");
  const std::string text = render_profile_file(found->title, *schedule, found->enabled, found->prompt);
  // An exclusive create: an existing file, folder or link (dangling or not) is never written through.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return fail(fmt::format("{} already exists", path_text(file)));
    return fail(errno_text(errno));
  }
  if (const int err = write_all_fd(fd, text); err != 0) {
    ::close(fd);
    return fail(errno_text(err));
  }
  if (::close(fd) != 0) return fail(errno_text(errno));
  auto profile = parse_profile(text, file, "morvet");
  if (!profile) return fail("rendered profile did not parse");
  return *profile;
}

}  // namespace morvet
