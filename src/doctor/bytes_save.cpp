// Saving content the front-end holds as a file the user picks.
#include "doctor/bytes_save.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/base64.hpp"
#include "core/file_io.hpp"
#include "core/text_util.hpp"
#include "platform/opener.hpp"
#include "platform/shell.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

std::string trimmed_or(const std::optional<std::string>& text, const char* fallback) {
  if (text) {
    const std::string_view t = trim_unicode(*text);
    if (!t.empty()) return std::string(t);
  }
  return fallback;
}

}  // namespace

std::string export_file_name(std::string_view default_name) {
  std::string name(trim_unicode(default_name));
  if (name.empty()) return "export.bin";
  std::replace(name.begin(), name.end(), '/', '_');
  std::replace(name.begin(), name.end(), '\\', '_');
  return name;
}

std::vector<std::string> export_extensions(const std::optional<std::vector<std::string>>& extensions) {
  std::vector<std::string> out;
  if (extensions) {
    for (const auto& e : *extensions) {
      std::string_view t = trim_unicode(e);
      while (!t.empty() && t.front() == '.') t.remove_prefix(1);
      if (!t.empty()) out.emplace_back(t);
    }
  }
  if (out.empty()) out.emplace_back("bin");
  return out;
}

Result<Json> export_bytes_save(platform::Shell* shell, const ExportBytesRequest& request) {
  const std::string_view encoded = trim_unicode(request.bytes_base64);
  if (encoded.empty()) return fail("export payload is empty");
  auto bytes = decode_base64_strict(encoded);
  if (!bytes) return fail("invalid base64: " + bytes.error());
  if (bytes->empty()) return fail("export payload is empty");
  if (bytes->size() > kExportBytesMax) return fail("export payload too large");
  const std::string name = export_file_name(request.default_name);
  const std::string title = trimmed_or(request.dialog_title, "Save file");
  const std::string filter = trimmed_or(request.filter_name, "File");
  const std::vector<std::string> exts = export_extensions(request.extensions);

  std::optional<std::string> chosen;
  if (shell != nullptr) chosen = shell->save_file(title, name, {platform::DialogFilter{filter, exts}});
  if (!chosen) return Json{{"ok", false}, {"cancelled", true}, {"path", nullptr}};
  const fs::path target{*chosen};
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(fmt::format("create parent dir: {}", ec.message()));
  }
  // Written beside the chosen file and renamed over it: a kill mid-write leaves the old file whole.
  ReplaceFileOptions options;
  options.bare_errors = true;
  options.sync = true;
  if (auto st = replace_file_atomically(target, *bytes, options); !st) return fail(fmt::format("write file: {}", st.error()));
  const std::string shown = path_text(target);
  (void)reveal_in_finder(shown);
  return Json{{"ok", true}, {"cancelled", false}, {"path", shown}};
}

}  // namespace morvet
