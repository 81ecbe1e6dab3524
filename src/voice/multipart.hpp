// A multipart/form-data body for the speech uploads: file parts and text fields.
#pragma once
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace morvet {

class MultipartForm {
 public:
  MultipartForm();
  // Fails when the content type is not a media type ("type/subtype", parameters allowed).
  Status add_file(std::string_view field, std::string_view file_name, std::string_view content_type,
                  std::string_view bytes);
  void add_text(std::string_view field, std::string_view value);
  // The body with its closing boundary.
  std::string body() const;
  // "multipart/form-data; boundary=…".
  std::string content_type() const;

 private:
  std::string boundary_;
  std::string parts_;
};

}  // namespace morvet
