// Paste folder, attachment names and writes, and the clipboard image commands' bodies.
#include "files/attachments.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <fmt/format.h>

#include "core/fd_write.hpp"
#include "core/file_io.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "core/base64.hpp"
#include "files/image_codec.hpp"
#include "platform/clipboard.hpp"
#include "stores/path_scope.hpp"

namespace morvet {

namespace fs = std::filesystem;

namespace {

// Turns pasted or dropped base64 data and clipboard pixels into files in one shared folder, and
// puts encoded images back on the clipboard. Both saving routes join a local timestamp and a stem
// into a base name and end in write_new_attachment, which settles name clashes. The
// clipboard-writing commands take base64 or a path, and both hand raw bytes to
// write_image_bytes_to_clipboard, so size and decoding checks sit in one place.
const std::map<std::string, std::string>& attachment_mime_table() {
  // Keys are lower case and carry no parameters, so a type has to be lowered and cut at ";" before
  // the lookup.
  static const std::map<std::string, std::string> kTable = {
      {"image/png", "png"},        {"image/jpeg", "jpg"},       {"image/jpg", "jpg"},     {"image/gif", "gif"},
      {"image/bmp", "bmp"},        {"image/webp", "webp"},      {"image/heic", "heic"},   {"image/avif", "avif"},
      {"image/svg+xml", "svg"},    {"video/mp4", "mp4"},        {"video/webm", "webm"},   {"audio/mpeg", "mp3"},
      {"audio/mp3", "mp3"},        {"audio/wav", "wav"},        {"audio/x-wav", "wav"},   {"text/plain", "txt"},
      {"text/markdown", "md"},     {"application/pdf", "pdf"}, {"application/json", "json"}};
  return kTable;
}

// The last component of a "/"-separated name, skipping empty and "." components.
std::optional<std::string> last_name_component(std::string_view name) {
  // ".." is not skipped, so callers test for it themselves. "a/./b/" gives "b", while "" and "///"
  // give nothing.
  std::optional<std::string> last;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view c = name.substr(i, j - i);
    if (!c.empty() && c != ".") last = std::string(c);
    i = j + 1;
  }
  return last;
}

}  // namespace

fs::path paste_attachments_dir() {
  fs::path dir = app_home_dir() / "attachments" / "paste";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

std::string attachment_timestamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // The remainder is negative for a time before the epoch: -250 becomes 750, which keeps the field
  // at three digits.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return fmt::format("{}-{:03}", buf, ms < 0 ? ms + 1000 : ms);
}

Result<fs::path> write_new_attachment(const fs::path& folder, const std::string& base, const std::string& ext,
                                      std::string_view bytes) {
  for (int n = 1;; ++n) {
    const std::string name = n == 1 ? fmt::format("{}.{}", base, ext) : fmt::format("{}-{}.{}", base, n, ext);
    const fs::path path = folder / name;
    // O_EXCL makes the test for an existing file and its creation one step, so two saves running
    // at once cannot end up with the same file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      // A taken name moves on to the next number until "-1000" is taken too; that clash, like
      // other open errors, ends the loop with a failure.
      if (errno == EEXIST && n < 1000) continue;
      return fail("write attachment: " + errno_text(errno));
    }
    if (const int err = write_all_fd(fd, bytes); err != 0) {
      ::close(fd);
      return fail("write attachment: " + errno_text(err));
    }
    // Some file systems report a failed write only at close, so success is not returned before
    // this check.
    if (::close(fd) != 0) return fail("write attachment: " + errno_text(errno));
    return path;
  }
}

// The MIME type wins over the name: "Image/PNG; q=1" is lowered, cut at ";" and trimmed, giving
// "png" whatever the file is called. An unlisted or absent type falls back to the name's own
// extension, so "photo.JPG" gives "jpg". A leading dot does not start an extension, so ".bashrc"
// gives "bin".
std::string attachment_extension(const std::optional<std::string>& mime, const std::optional<std::string>& name) {
  std::string m = ascii_lower(mime.value_or(""));
  m = std::string(trim_unicode(m.substr(0, m.find(';'))));
  if (auto it = attachment_mime_table().find(m); it != attachment_mime_table().end()) return it->second;
  if (name) {
    auto last = last_name_component(*name);
    if (last && *last != "..") {
      const size_t dot = last->rfind('.');
      if (dot != std::string::npos && dot != 0) return ascii_lower(last->substr(dot + 1));
    }
  }
  return "bin";
}

// Drops folders and the last extension, then replaces what is not an ASCII letter, digit, "-", "_"
// or "." with "_". "docs/Q1 report.tar.gz" becomes "Q1_report.tar". A blank name, or one ending in
// "..", becomes "paste".
std::string sanitize_attachment_stem(const std::optional<std::string>& name) {
  std::string base = name ? std::string(trim_unicode(*name)) : std::string();
  if (base.empty()) base = "paste";
  auto last = last_name_component(base);
  std::string stem;
  if (!last || *last == "..") {
    stem = "paste";
  } else {
    const size_t dot = last->rfind('.');
    stem = dot == std::string::npos || dot == 0 ? *last : last->substr(0, dot);
  }
  std::string out;
  size_t chars = 0;
  // The cap of 64 counts characters, and a multi-byte character yields a single "_", so the result
  // is also at most 64 bytes long.
  for (size_t i = 0; i < stem.size() && chars < 64; ++chars) {
    const unsigned char c = static_cast<unsigned char>(stem[i]);
    const bool keep = (c < 0x80) && (std::isalnum(c) || c == '-' || c == '_' || c == '.');
    out += keep ? static_cast<char>(c) : '_';
    // Advancing by at least one byte keeps the loop moving even if the length helper returns 0.
    i += c < 0x80 ? 1 : std::max<size_t>(1, utf8_char_len(stem, i));
  }
  return out;
}

Result<PathInfo> save_temp_attachment(std::string_view bytes_base64, const std::optional<std::string>& suggested_name,
                                      const std::optional<std::string>& mime) {
  std::string_view payload = trim_unicode(bytes_base64);
  // Strips a data URL prefix: "data:text/plain;base64,aGk=" leaves "aGk=". Base64 has no comma, so
  // cutting at the last one loses no payload. The type inside the prefix is not read; the
  // extension comes from the mime and name arguments.
  if (size_t comma = payload.rfind(','); comma != std::string_view::npos) payload = payload.substr(comma + 1);
  auto bytes = decode_base64_strict(trim_unicode(payload));
  if (!bytes) return fail("invalid base64: " + bytes.error());
  if (bytes->empty()) return fail("empty attachment payload");
  if (bytes->size() > MAX_ATTACHMENT_BYTES) return fail("attachment too large (max 40 MiB)");
  const std::string ext = attachment_extension(mime, suggested_name);
  const std::string stem = sanitize_attachment_stem(suggested_name);
  const std::string base = attachment_timestamp(std::chrono::system_clock::now()) + "-" + stem;
  auto written = write_new_attachment(paste_attachments_dir(), base, ext, *bytes);
  if (!written) return fail(written.error());
  return PathInfo{path_text(*written), path_text(written->filename()), false, true};
}

// Takes an encoded image, not raw pixels, and the size limit applies to those encoded bytes. The
// clipboard is opened after the image has decoded to a non-zero size, so a bad payload fails
// before reaching it.
Status write_image_bytes_to_clipboard(std::string_view bytes) {
  if (bytes.empty()) return fail("clipboard image payload is empty");
  if (bytes.size() > MAX_ATTACHMENT_BYTES) return fail("clipboard image too large (max 40 MiB)");
  auto image = decode_image_rgba(bytes);
  if (!image) return fail("decode image: " + image.error());
  if (image->width == 0 || image->height == 0) return fail("empty image");
  auto clip = platform::open_clipboard();
  if (!clip) return fail("clipboard open: " + clip.error());
  if (auto st = clip->write_image(std::move(*image)); !st) return fail("clipboard set image: " + st.error());
  return {};
}

// Expects bare base64: unlike save_temp_attachment, it does not cut a data URL prefix off.
Status clipboard_write_image(std::string_view bytes_base64) {
  const std::string_view text = trim_unicode(bytes_base64);
  if (text.empty()) return fail("clipboard image payload is empty");
  auto bytes = decode_base64_strict(text);
  if (!bytes) return fail("invalid base64: " + bytes.error());
  return write_image_bytes_to_clipboard(*bytes);
}

Status clipboard_write_image_path(std::string_view path) {
  const std::string text(trim_unicode(path));
  if (text.empty()) return fail("clipboard image path is empty");
  // A C path ends at its first NUL, so text holding one would name a different file from the one
  // the caller sees.
  if (text.find('\0') != std::string::npos) return fail("invalid path");
  std::error_code ec;
  const fs::path real = fs::canonical(text, ec);
  if (ec) return fail("path not found: " + ec.message());
  // Opened with no link on its way and judged; only the file itself becomes servable (a command's
  // path never opens its whole folder), and only when no link led to it.
  auto opened = open_scoped_file(real, current_private_files());
  if (!opened) return fail(open_fault_text(opened.error(), "not a file: " + text));
  learn_scope(opened->fd.fd, text, ScopeLesson{ScopeEntry::File, ScopeVouch::Named, {}});
  // Size and contents both come from the opened descriptor, so replacing the file at that path
  // afterwards does not change what is read.
  if (static_cast<uint64_t>(opened->st.st_size) > MAX_ATTACHMENT_BYTES)
    return fail("clipboard image too large (max 40 MiB)");
  auto bytes = read_whole_fd(opened->fd.fd, MAX_ATTACHMENT_BYTES);
  if (!bytes) return fail("read image: " + bytes.error());
  return write_image_bytes_to_clipboard(*bytes);
}

Result<std::optional<PathInfo>> clipboard_paste_image() {
  auto clip = platform::open_clipboard();
  if (!clip) return fail("clipboard open: " + clip.error());
  auto read = clip->read_image();
  if (!read) return fail("clipboard image: " + read.error());
  auto* image = std::get_if<platform::PixelImage>(&*read);
  // A clipboard without pixels, or with a zero-sized image, is an empty result and not an error.
  // This also guarantees a non-zero height for the division below.
  if (!image || image->width == 0 || image->height == 0) return std::optional<PathInfo>();
  const uint64_t w = image->width, h = image->height;
  // Four bytes per pixel, so 2 x 3 needs 24. Dividing first avoids a wrapped product; on overflow
  // the maximum value makes the length check below fail.
  const uint64_t expected = w > UINT64_MAX / 4 / h ? UINT64_MAX : w * h * 4;
  if (image->rgba.size() < expected)
    return fail(fmt::format("clipboard image truncated ({} < {})", image->rgba.size(), expected));
  // Bytes beyond the expected length are cut off, so the encoder gets exactly width x height
  // pixels.
  auto png = encode_png_rgba(image->width, image->height, std::string_view(image->rgba).substr(0, expected));
  if (!png) return fail("png encode: " + png.error());
  const fs::path dir = paste_attachments_dir();
  const std::string base = attachment_timestamp(std::chrono::system_clock::now()) + "-paste";
  auto written = write_new_attachment(dir, base, "png", *png);
  if (!written) return fail(written.error());
  return std::optional<PathInfo>(PathInfo{path_text(*written), path_text(written->filename()), false, true});
}

}  // namespace morvet
