// Placing a prepared export file where the user chooses with the Save dialog.
#include "doctor/save_dialog.hpp"

#include <fmt/format.h>

#include "core/file_io.hpp"
#include "core/named_thread.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "doctor/private_export.hpp"
#include "platform/opener.hpp"
#include "platform/shell.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// Whether two paths name one file: their canonical forms agree, or both exist as the same file.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  const fs::path ca = fs::weakly_canonical(a, ea);
  const fs::path cb = fs::weakly_canonical(b, eb);
  if (!ea && !eb && ca == cb) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

fs::path canonical_or_empty(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? fs::path() : c;
}

// Only a file the export itself produced may go once copied: one in the private export folder or in
// the temporary folder. A path a CLI's report names elsewhere is the user's own file and stays.
bool produced_by_export(const fs::path& prepared) {
  const fs::path real = canonical_or_empty(prepared);
  if (real.empty()) return false;
  std::error_code ec;
  std::vector<fs::path> folders{fs::temp_directory_path(ec)};
  if (auto dir = private_export_dir()) folders.push_back(*dir);
  for (const auto& f : folders) {
    const fs::path real_folder = canonical_or_empty(f);
    if (!real_folder.empty() && path_starts_with(real, real_folder)) return true;
  }
  return false;
}

}  // namespace

Result<Json> pick_save_path(platform::Shell* shell, const fs::path& prepared, std::string_view title,
                            std::string_view proposed_name, std::string_view filter_name,
                            const std::vector<std::string>& extensions) {
  const fs::path last = prepared.filename();
  const std::string own = last.string();
  const bool usable = !own.empty() && own != "." && own != ".." && is_valid_utf8(own);
  const std::string proposed = usable ? own : std::string(proposed_name);
  std::optional<std::string> chosen;
  if (shell != nullptr) {
    chosen = shell->save_file(title, proposed, {platform::DialogFilter{std::string(filter_name), extensions}});
  }
  std::error_code ec;
  fs::path kept = prepared;
  if (chosen) {
    const fs::path target{*chosen};
    // Copying the file onto itself would truncate it and the removal would then lose it.
    if (same_file(target, prepared)) return fail("copy archive: the chosen file is the exported file itself");
    // Written beside the chosen file and renamed over it: a kill mid-copy leaves the old file whole.
    ReplaceFileOptions options;
    options.bare_errors = true;
    options.sync = true;
    if (auto st = copy_file_atomically(prepared, target, options); !st) return fail(fmt::format("copy archive: {}", st.error()));
    if (produced_by_export(prepared)) fs::remove(prepared, ec);
    kept = target;
  }
  const std::string shown = path_text(kept);
  spawn_named_thread("reveal-export", [shown] { (void)reveal_in_finder(shown); });
  Json size = nullptr;
  const auto bytes = fs::file_size(kept, ec);
  if (!ec) size = static_cast<uint64_t>(bytes);
  return Json{{"ok", true}, {"path", shown}, {"sizeBytes", size}};
}

}  // namespace morvet
