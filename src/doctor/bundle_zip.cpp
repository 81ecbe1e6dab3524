// The zip archive of a diagnostic bundle over libzip.
#include "doctor/bundle_zip.hpp"

#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "core/errno_text.hpp"
#include "doctor/private_export.hpp"

namespace morvet {

namespace {

// The zip format's earliest date, 1980-01-01, as its DOS date field; the time field is 0 (00:00:00).
constexpr zip_uint16_t kEarliestDosDate = (0 << 9) | (1 << 5) | 1;

std::string zip_code_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

}  // namespace

struct BundleZip::Handle {
  zip_t* za = nullptr;
  ~Handle() {
    if (za != nullptr) zip_discard(za);
  }
};

BundleZip::BundleZip(std::filesystem::path path, std::unique_ptr<Handle> h) : path_(std::move(path)), h_(std::move(h)) {}
BundleZip::BundleZip(BundleZip&&) noexcept = default;
BundleZip& BundleZip::operator=(BundleZip&&) noexcept = default;
BundleZip::~BundleZip() = default;

Result<BundleZip> BundleZip::create(const std::filesystem::path& path) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (za == nullptr) return fail(zip_code_text(code));
  auto h = std::make_unique<Handle>();
  h->za = za;
  return BundleZip(path, std::move(h));
}

std::optional<BundleZip::EntryError> BundleZip::add(std::string_view name, std::string_view text) {
  if (!h_ || h_->za == nullptr) return EntryError{true, "archive is closed"};
  // libzip reads the bytes only when the archive is finished, so it gets a copy it frees itself.
  void* copy = std::malloc(text.empty() ? 1 : text.size());
  if (copy == nullptr) return EntryError{false, errno_text(ENOMEM)};
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  zip_source_t* src = zip_source_buffer(h_->za, copy, text.size(), 1);
  if (src == nullptr) {
    std::free(copy);
    return EntryError{false, zip_strerror(h_->za)};
  }
  const std::string entry(name);
  const zip_int64_t idx = zip_file_add(h_->za, entry.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (idx < 0) {
    zip_source_free(src);
    return EntryError{true, zip_strerror(h_->za)};
  }
  const auto i = static_cast<zip_uint64_t>(idx);
  if (zip_set_file_compression(h_->za, i, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_dostime(h_->za, i, 0, kEarliestDosDate, 0) != 0) {
    return EntryError{true, zip_strerror(h_->za)};
  }
  return std::nullopt;
}

Status BundleZip::finish() {
  if (!h_ || h_->za == nullptr) return fail("archive is closed");
  if (zip_close(h_->za) != 0) {
    std::string text = zip_strerror(h_->za);
    return fail(std::move(text));
  }
  h_->za = nullptr;
  return {};
}

Status add_zip_text_entry(BundleZip& zip, std::string_view name, std::string_view text) {
  if (auto e = zip.add(name, text)) {
    return fail(fmt::format("{} {}: {}", e->at_start ? "zip start" : "zip write", name, e->text));
  }
  return {};
}

Result<BundleZip> create_bundle_zip(std::string_view name) {
  const auto dir = private_export_dir();
  if (!dir) return fail("create zip: no private temporary folder");
  auto zip = BundleZip::create(*dir / std::string(name));
  if (!zip) return fail(fmt::format("create zip: {}", zip.error()));
  return zip;
}

std::string utc_file_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

}  // namespace morvet
