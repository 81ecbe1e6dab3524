// The viewer's preview record of one file: kind and MIME type by extension, inline text up to 2 MiB.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace morvet {

inline constexpr uint64_t kInlineTextLimit = 2097152;
inline constexpr uint64_t kOfficePreviewLimit = 41943040;

struct FilePreview {
  std::string relative_path;
  std::string name;
  std::string absolute_path;
  uint64_t size = 0;
  std::string kind;
  std::string mime;
  std::optional<std::string> text;
  bool stream = false;
  bool truncated = false;
  std::optional<std::string> error;
  uint64_t mtime_ms = 0;
};

void to_json(Json& j, const FilePreview& p);

struct FileKind {
  std::string kind;
  std::string mime;
};

// Kind and MIME type for a file name (by its lower-cased extension).
FileKind file_kind_for_name(const std::string& name);
// The extension as the viewer sees it: none for ".gitignore", ".." and names without a dot.
std::optional<std::string> file_extension(const std::string& name);

Result<FilePreview> classify_file(const std::filesystem::path& path, const std::string& display_path);
// The same for a file already open (and judged) as `fd`: its size, time and text come from the
// descriptor; `path` gives the name and the kind.
Result<FilePreview> classify_open_file(int fd, const std::filesystem::path& path, const std::string& display_path);

// Modification time in milliseconds since the epoch; 0 when unknown or before the epoch.
uint64_t file_mtime_ms(const std::filesystem::path& path);
// The same of a status already taken (0 before 1970).
uint64_t mtime_ms_of(const struct stat& st);

std::string fmt_read_error(const std::string& os_error);

}  // namespace morvet
