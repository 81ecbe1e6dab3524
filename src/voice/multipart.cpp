// The form writer: quotes and line breaks never leave a field name or a file name.
#include "voice/multipart.hpp"

#include <fmt/format.h>

#include "core/ids.hpp"

namespace morvet {

namespace {

// Builds the form as one growing string, each part opened by the boundary line and ended by a line
// break. Names are cleaned and the media type is checked before they enter a part header, while
// contents are appended byte for byte. The boundary is made once per form, so the body and the
// content type must come from the same object.
std::string form_quoted(std::string_view s) {
  std::string out;
  for (char c : s) out += (c == '"' || c == '\r' || c == '\n') ? '_' : c;
  return out;
}

bool is_token_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

// For "audio/webm;codecs=opus" the essence is "audio/webm", with the slash at 5 of 10 characters.
// Both sides must be non-empty token characters, which also rules out a second slash. Parameters
// are only checked for control characters, tab excepted, so a line break can't end the header
// early.
Status check_media_type(std::string_view type) {
  const size_t semi = type.find(';');
  const std::string_view essence = type.substr(0, semi);
  const size_t slash = essence.find('/');
  bool ok = slash != std::string_view::npos && slash > 0 && slash + 1 < essence.size();
  for (size_t i = 0; ok && i < essence.size(); ++i) {
    if (i != slash && !is_token_char(static_cast<unsigned char>(essence[i]))) ok = false;
  }
  for (unsigned char c : type) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) ok = false;
  }
  if (!ok) return fail(fmt::format("invalid media type: {}", type));
  return {};
}

}  // namespace

MultipartForm::MultipartForm() : boundary_("morvet-form-" + make_uuid_v4()) {}

Status MultipartForm::add_file(std::string_view field, std::string_view file_name, std::string_view content_type,
                               std::string_view bytes) {
  // Checked before anything is appended, so a refused file leaves the form as it was.
  if (auto st = check_media_type(content_type); !st) return st;
  parts_ += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\nContent-Type: {}\r\n\r\n",
                        boundary_, form_quoted(field), form_quoted(file_name), content_type);
  parts_.append(bytes);
  parts_ += "\r\n";
  return {};
}

void MultipartForm::add_text(std::string_view field, std::string_view value) {
  parts_ += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n", boundary_, form_quoted(field));
  parts_.append(value);
  parts_ += "\r\n";
}

// The closing boundary goes on a copy, so parts can still be added after a call.
std::string MultipartForm::body() const { return parts_ + "--" + boundary_ + "--\r\n"; }

std::string MultipartForm::content_type() const { return "multipart/form-data; boundary=" + boundary_; }

}  // namespace morvet
