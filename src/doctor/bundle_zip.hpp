// The zip archive of a diagnostic bundle, its entry rules and the names of its temporary file.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace morvet {

// A zip file being written: every entry deflated at the default level, dated 1980-01-01 00:00:00 (no
// real time is recorded). Entries are held until finish(); an unfinished archive is discarded.
class BundleZip {
 public:
  // Creates (or truncates) the archive; the error is the zip library's text.
  static Result<BundleZip> create(const std::filesystem::path& path);
  BundleZip(BundleZip&&) noexcept;
  BundleZip& operator=(BundleZip&&) noexcept;
  ~BundleZip();

  const std::filesystem::path& path() const { return path_; }

  // Which step of adding an entry failed, with the library's text.
  struct EntryError {
    bool at_start = false;  // the entry could not be started (else its bytes could not be taken)
    std::string text;
  };
  // Adds one file entry ("/" separated name) holding `text`.
  std::optional<EntryError> add(std::string_view name, std::string_view text);
  // Writes the central directory and closes the file.
  Status finish();

 private:
  struct Handle;
  BundleZip(std::filesystem::path path, std::unique_ptr<Handle> h);
  std::filesystem::path path_;
  std::unique_ptr<Handle> h_;
};

// add() with the session bundle's messages: "zip start {name}: {}" and "zip write {name}: {}".
Status add_zip_text_entry(BundleZip& zip, std::string_view name, std::string_view text);

// A new archive named `name` in the private export folder (0700, this user's own): "create zip: {}".
Result<BundleZip> create_bundle_zip(std::string_view name);

// The current UTC time as "%Y%m%d-%H%M%S", the stamp of every export's file name.
std::string utc_file_stamp();

}  // namespace morvet
