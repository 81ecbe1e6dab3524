// What both diagnostic bundles write the same way.
#include "doctor/bundle_meta.hpp"

#include "core/time_format.hpp"
#include "doctor/report.hpp"

namespace morvet {

std::string pretty_json_text(const SortedJson& value) {
  return value.dump(2, ' ', false, SortedJson::error_handler_t::replace);
}

SortedJson bundle_meta_base() {
  return SortedJson{{"appVersion", kWorkbenchVersion},
                    {"arch", "x86_64"},
                    {"generatedAt", format_rfc3339_utc_offset(utc_now())},
                    {"os", "macos"}};
}

}  // namespace morvet
