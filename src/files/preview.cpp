// Classification of files for the viewer and their inline text.
#include "files/preview.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "core/errno_text.hpp"
#include "core/paths.hpp"
#include "core/scoped_fd.hpp"
#include "core/text_util.hpp"
#include "core/whole_file.hpp"

namespace morvet {

namespace {

// Builds the preview record of one file, with the size and time from a status and the kind and
// MIME type from the extension table. The path and descriptor entry points both end in
// `classify_stat` and differ only in the reader they hand it, which runs only for kinds shown as
// inline text. A failed status or read fails the call, whereas a file that merely has no preview
// gives a normal record with `error` set. The table is built once, on first use, and its keys must
// be lower case without a dot, because names are lower-cased before the lookup.
const std::map<std::string, FileKind>& kind_table() {
  static const std::map<std::string, FileKind> table = [] {
    std::map<std::string, FileKind> t;
    auto add = [&](std::initializer_list<const char*> exts, const char* kind, const char* mime) {
      for (const char* e : exts) t[e] = FileKind{kind, mime};
    };
    add({"png"}, "image", "image/png");
    add({"jpg", "jpeg"}, "image", "image/jpeg");
    add({"gif"}, "image", "image/gif");
    add({"svg"}, "image", "image/svg+xml");
    add({"bmp"}, "image", "image/bmp");
    add({"ico"}, "image", "image/x-icon");
    add({"webp"}, "image", "image/webp");
    add({"avif"}, "image", "image/avif");
    add({"mp4"}, "video", "video/mp4");
    add({"mov"}, "video", "video/quicktime");
    add({"webm"}, "video", "video/webm");
    // Still a video despite the generic MIME type: `classify_stat` decides on streaming by kind,
    // not by MIME type.
    add({"mkv"}, "video", "application/octet-stream");
    add({"mp3"}, "audio", "audio/mpeg");
    add({"wav"}, "audio", "audio/wav");
    add({"ogg"}, "audio", "audio/ogg");
    add({"m4a", "aac", "flac"}, "audio", "application/octet-stream");
    add({"pdf"}, "pdf", "application/pdf");
    add({"odt"}, "odf", "application/vnd.oasis.opendocument.text");
    add({"ods"}, "odf", "application/vnd.oasis.opendocument.spreadsheet");
    add({"odp"}, "odf", "application/vnd.oasis.opendocument.presentation");
    add({"docx", "docm", "dotx", "dotm"}, "docx",
        "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
    add({"xlsx", "xlsm", "xltx", "xltm"}, "xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    add({"pptx", "pptm", "potx", "potm"}, "pptx",
        "application/vnd.openxmlformats-officedocument.presentationml.presentation");
    add({"doc", "xls", "ppt"}, "office_legacy", "application/octet-stream");
    add({"zip", "tar", "tgz", "gz", "bz2", "xz", "7z", "rar"}, "archive", "application/octet-stream");
    add({"ttf", "otf", "eot", "woff", "woff2"}, "font", "application/octet-stream");
    add({"md", "mdx", "markdown"}, "markdown", "text/markdown");
    add({"htm", "html"}, "html", "text/html");
    add({"json", "jsonc"}, "json", "application/json");
    add({"css", "scss", "less"}, "css", "text/css");
    add({"csv"}, "csv", "text/csv");
    // Shares the kind of csv, so only the MIME type tells tabs from commas.
    add({"tsv"}, "csv", "text/tab-separated-values");
    add({"yml", "yaml", "toml", "ini", "env", "conf", "config", "xml"}, "config", "text/plain");
    add({"c",     "h",     "r",     "cc",     "cs",     "ex",    "fs",     "go",        "js",        "kt",
         "py",    "rb",    "rs",    "sh",     "ts",     "clj",   "cpp",    "exs",       "fsx",       "hpp",
         "jsx",   "lua",   "map",   "mdc",    "php",    "sql",   "tsx",    "vue",       "zig",       "zsh",
         "bash",  "dart",  "java",  "cmake",  "scala",  "swift", "gradle", "svelte",    "makefile",  "dockerfile"},
        "code", "text/plain");
    return t;
  }();
  return table;
}

// Reads up to `limit` bytes in one read (files over the limit) or the whole file, from the open file.
Result<std::string> read_content_fd(int fd, uint64_t size, bool& truncated) {
  truncated = false;
  // A file of exactly 2097152 bytes still takes the whole-file way below; one byte more gives a
  // cut prefix.
  if (size > kInlineTextLimit) {
    std::string buf(kInlineTextLimit, '\0');
    ssize_t n;
    do {
      n = ::read(fd, buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(fmt_read_error(errno_text(errno)));
    // One read may return less than asked for; the buffer shrinks to what came, so no padding
    // zeros reach the NUL count in `classify_stat`.
    buf.resize(static_cast<size_t>(n));
    truncated = true;
    return buf;
  }
  // The limit is passed here as well, because `size` comes from an earlier status and the file may
  // have grown since.
  WholeFile read = read_fd_whole(fd, kInlineTextLimit, "a previewed file");
  if (read.kind == WholeFile::Kind::Failed) return fail(fmt_read_error(errno_text(read.err)));
  if (!read.read()) return fail(read.why());
  return std::move(read.text);
}

Result<std::string> read_content(const std::filesystem::path& path, uint64_t size, bool& truncated) {
  truncated = false;
  // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO.
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  // The prefix follows the size: a 3 MiB file that cannot be opened reports "open: …", a 1 KiB one
  // "read: …".
  if (fd.fd < 0)
    return fail(size > kInlineTextLimit ? "open: " + errno_text(errno) : fmt_read_error(errno_text(errno)));
  return read_content_fd(fd.fd, size, truncated);
}

using ContentReader = std::function<Result<std::string>(uint64_t size, bool& truncated)>;

Result<FilePreview> classify_stat(const struct stat& st, const std::filesystem::path& path,
                                  const std::string& display_path, const ContentReader& read) {
  FilePreview p;
  // A path that ends in a slash, "." or ".." has no name worth showing, so the display path stands
  // in.
  p.name = path.has_filename() && path.filename() != "." && path.filename() != ".." ? path_text(path.filename())
                                                                                    : display_path;
  p.size = static_cast<uint64_t>(st.st_size);
  FileKind k = file_kind_for_name(path.has_filename() ? path.filename().string() : std::string());
  p.kind = k.kind;
  p.mime = k.mime;
  if (k.kind == "image" || k.kind == "video" || k.kind == "audio" || k.kind == "pdf") {
    p.stream = true;
  } else if (k.kind == "odf" || k.kind == "docx" || k.kind == "xlsx" || k.kind == "pptx") {
    p.stream = true;
    // `stream` stays true beside the error, so a reader of the record must look at `error` or
    // `truncated` too. Exactly 41943040 bytes still passes.
    if (p.size > kOfficePreviewLimit) {
      p.truncated = true;
      p.error = fmt::format("file too large for in-app office preview (>{} bytes)", kOfficePreviewLimit);
    }
  } else if (k.kind == "archive" || k.kind == "font") {
    p.error = "no inline preview for this format";
  } else if (k.kind == "office_legacy") {
    // The kind `office_legacy` is replaced here and so does not appear in a finished record.
    p.kind = "binary";
    p.error = "legacy .doc/.xls/.ppt is not supported \xE2\x80\x94 save as .docx/.xlsx/.pptx to preview";
  } else {
    bool truncated = false;
    auto content = read(p.size, truncated);
    if (!content) return fail(content.error());
    size_t nuls = 0;
    for (char c : *content) nuls += c == '\0' ? 1 : 0;
    // More than one NUL in fifty bytes means binary. The division is whole: 1000 bytes may hold 20
    // NULs and stay text, 21 make it binary, and below 50 bytes a single NUL is enough. An empty
    // file is text. For a file over the limit only the prefix is counted.
    if (!content->empty() && nuls > content->size() / 50) {
      p.kind = "binary";
      p.mime = "application/octet-stream";
      p.error = "binary file (no text preview)";
    } else {
      // A cut at the limit can fall inside a multi-byte character, so even a proper UTF-8 file may
      // end in broken bytes here.
      p.text = utf8_lossy(*content);
      p.truncated = truncated;
    }
  }
  p.relative_path = display_path;
  p.absolute_path = path_text(path);
  p.mtime_ms = mtime_ms_of(st);
  return p;
}

}  // namespace

// Every key is written each time; a missing text or error becomes null rather than being left out.
void to_json(Json& j, const FilePreview& p) {
  j = Json::object();
  j["relativePath"] = p.relative_path;
  j["name"] = p.name;
  j["absolutePath"] = p.absolute_path;
  j["size"] = p.size;
  j["kind"] = p.kind;
  j["mime"] = p.mime;
  j["text"] = p.text ? Json(*p.text) : Json(nullptr);
  j["base64"] = nullptr;
  j["stream"] = p.stream;
  j["truncated"] = p.truncated;
  j["error"] = p.error ? Json(*p.error) : Json(nullptr);
  j["mtimeMs"] = p.mtime_ms;
}

// Takes what follows the last dot, case kept: "a.tar.gz" gives "gz", and "name." gives an empty
// extension rather than none.
std::optional<std::string> file_extension(const std::string& name) {
  // The last dot of ".." is at index 1, so the test for a leading dot below would not catch it.
  if (name == "..") return std::nullopt;
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

// Unknown and missing extensions both become text, which makes `classify_stat` read the file and
// let the NUL count decide whether it is binary.
FileKind file_kind_for_name(const std::string& name) {
  auto ext = file_extension(name);
  if (ext) {
    auto it = kind_table().find(unicode_lower(*ext));
    if (it != kind_table().end()) return it->second;
  }
  return FileKind{"text", "text/plain"};
}

uint64_t mtime_ms_of(const struct stat& st) {
  // A negative time cast to unsigned would become a huge one. Otherwise the nanoseconds are cut,
  // not rounded: 5 s and 1999999 ns give 5001.
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

uint64_t file_mtime_ms(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return mtime_ms_of(st);
}

std::string fmt_read_error(const std::string& os_error_text) { return "read: " + os_error_text; }

Result<FilePreview> classify_file(const std::filesystem::path& path, const std::string& display_path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail("stat: " + errno_text(errno));
  // The lambda holds references to this call's arguments, which is sound because `classify_stat`
  // runs it before returning and does not keep it.
  return classify_stat(st, path, display_path,
                       [&](uint64_t size, bool& truncated) { return read_content(path, size, truncated); });
}

// The descriptor stays the caller's and is not closed here. For a file over the inline limit the
// read starts at its current offset and moves it, so the prefix is the file's beginning only if
// nothing was read before.
Result<FilePreview> classify_open_file(int fd, const std::filesystem::path& path, const std::string& display_path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("stat: " + errno_text(errno));
  return classify_stat(st, path, display_path,
                       [&](uint64_t size, bool& truncated) { return read_content_fd(fd, size, truncated); });
}

}  // namespace morvet
