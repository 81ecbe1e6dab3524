// Clipboard images and attachment files: base64, limits, names, the paste folder and the PNG round trip.
#include <gtest/gtest.h>

#include <regex>

#include "files/attachments.hpp"
#include "core/base64.hpp"
#include "files/image_codec.hpp"
#include "platform/clipboard.hpp"
#include "stores/path_scope.hpp"
#include "support/secret_files.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::write_file;

// Attachment bytes are followed in both directions: base64 payloads into files of the paste folder
// or onto the clipboard, and clipboard images back out into PNG files. Payloads are built with
// this separate encoder, so a mistake in the code under test cannot cancel itself out.
// sample_image supplies the pixels that are encoded, stored and decoded again for comparison. The
// platform clipboard is state shared by the whole process, so a test puts its own content there
// before reading, and the one that makes it unavailable switches it back.
std::string b64(std::string_view bytes) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Only full groups of three are taken here. Adding to i avoids the wrap-around that size() - 2
  // would have on an input shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts keep bytes above 127 from being sign-extended into the neighbouring bits.
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += a[(v >> s) & 63];
  }
  if (bytes.size() - i == 1) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    // "hi" is 0x68 0x69, so v is 0x686900 and the symbols are 26, 6 and 36, giving "aGk=".
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

platform::PixelImage sample_image() {
  platform::PixelImage img{3, 2, {}};
  // Every pixel has its own colour and alpha. Pixel 2 is fully transparent but still coloured (80,
  // 253, 14, 0), so a codec that multiplies by alpha or clears hidden colour fails the round trip.
  for (int i = 0; i < 6; ++i) img.rgba += std::string{char(i * 40), char(255 - i), char(i * 7), char(i == 2 ? 0 : 128 + i)};
  return img;
}

TEST(Base64Strict, FaultTexts) {
  EXPECT_EQ(decode_base64_strict("aGk=").value(), "hi");
  // The strict decoder does not strip a data URL header: it stops at the colon, which is character
  // 58.
  EXPECT_EQ(decode_base64_strict("data:image/png;base64,aGk=").error(), "Invalid symbol 58, offset 4.");
  EXPECT_EQ(decode_base64_strict("aGk").error(), "Invalid padding");
  // With one "=" the last symbol carries two unused bits, which must be zero. "l" is value 37,
  // binary 100101, and is refused; "k" is 36 and passes.
  EXPECT_EQ(decode_base64_strict("aGl=").error(), "Invalid last symbol 108, offset 2.");
  EXPECT_EQ(decode_base64_strict("a").error(), "Invalid input length: 1");
  EXPECT_EQ(decode_base64_strict("aG=k").error(), "Invalid symbol 61, offset 2.");
}

class AttachmentsTest : public test::HomeTest {};

TEST_F(AttachmentsTest, NamesAndLimits) {
  // Stem and extension are worked out separately. The MIME type beats the name's suffix and loses
  // its parameters, so photo.jpeg sent as Image/PNG becomes png. Characters outside the allowed
  // set turn into one underscore each, not one per byte, and stems are cut at 64.
  struct Case {
    std::optional<std::string> name, mime;
    std::string stem, ext;
  } cases[] = {
      {"../../etc/passwd", std::nullopt, "passwd", "bin"},
      {"résumé final.pdf", "application/pdf", "r_sum__final", "pdf"},
      {std::nullopt, std::nullopt, "paste", "bin"},
      {"/", std::nullopt, "paste", "bin"},
      {"..", std::nullopt, "paste", "bin"},
      {".env", std::nullopt, ".env", "bin"},
      {"archive.tar.gz", std::nullopt, "archive.tar", "gz"},
      {"x.", std::nullopt, "x", ""},
      {"  photo.PNG  ", std::nullopt, "photo", "png  "},
      {"Scan.TIFF", "image/tiff", "Scan", "tiff"},
      {"photo.jpeg", "Image/PNG; charset=utf-8", "photo", "png"},
      {std::string(100, 'a'), std::nullopt, std::string(64, 'a'), "bin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_attachment_stem(c.name), c.stem) << c.name.value_or("-");
    EXPECT_EQ(attachment_extension(c.mime, c.name), c.ext) << c.name.value_or("-");
  }
  // Unlike the strict decoder, saving accepts a data URL and drops its header. The folders in the
  // given name must not influence where the file lands.
  auto saved = save_temp_attachment("data:text/plain;base64," + b64("hello"), std::string("../../etc/passwd"), std::nullopt);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(std::filesystem::path(saved->path).parent_path(), home_.app_home() / "attachments" / "paste");
  EXPECT_TRUE(std::regex_match(saved->name, std::regex(R"(^\d{8}-\d{6}-\d{3}-passwd\.bin$)"))) << saved->name;
  EXPECT_EQ(test::read_file(saved->path), "hello");
  EXPECT_EQ(save_temp_attachment("data:x;base64,", std::nullopt, std::nullopt).error(), "empty attachment payload");
  EXPECT_EQ(save_temp_attachment(b64(std::string(MAX_ATTACHMENT_BYTES + 1, 'z')), std::nullopt, std::nullopt).error(),
            "attachment too large (max 40 MiB)");
}

TEST_F(AttachmentsTest, SameMillisecondKeepsBothFiles) {
  const auto dir = paste_attachments_dir();
  // The same stem twice stands for two pastes within one millisecond; the second must get another
  // name rather than overwrite the first.
  auto a = write_new_attachment(dir, "20240115-093012-026-paste", "png", "one");
  auto b = write_new_attachment(dir, "20240115-093012-026-paste", "png", "two");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(test::read_file(*a), "one");
  EXPECT_EQ(test::read_file(*b), "two");
}

TEST_F(AttachmentsTest, ClipboardWriteChecks) {
  EXPECT_EQ(clipboard_write_image(" \n ").error(), "clipboard image payload is empty");
  EXPECT_EQ(clipboard_write_image("data:image/png;base64,aGk=").error(), "invalid base64: Invalid symbol 58, offset 4.");
  // 40 MiB is 41943040 bytes, so this is one byte over.
  EXPECT_EQ(write_image_bytes_to_clipboard(std::string(41943041, 'x')).error(), "clipboard image too large (max 40 MiB)");
  // The literal ends at its zero byte, so three bytes arrive: the BMP signature and one more. Only
  // the prefix is compared because the rest is the decoder's own text.
  EXPECT_EQ(write_image_bytes_to_clipboard("BM\x10\x00").error().rfind("decode image: ", 0), 0u);

  auto img = sample_image();
  auto png = encode_png_rgba(img.width, img.height, img.rgba);
  ASSERT_TRUE(png);
  ASSERT_TRUE(clipboard_write_image(b64(*png)));
  // The clipboard holds decoded pixels, not the PNG bytes that were passed in.
  EXPECT_EQ(platform::clipboard_current_image()->rgba, img.rgba);

  const auto paste = home_.app_home() / "attachments" / "paste";
  const auto file = paste / "shot.png";
  write_file(file, *png);
  EXPECT_TRUE(clipboard_write_image_path(file.string()));
  EXPECT_EQ(clipboard_write_image_path(paste.string()).error(), "not a file: " + paste.string());
  EXPECT_EQ(clipboard_write_image_path((paste / "gone.png").string()).error().rfind("path not found: ", 0), 0u);
  write_file(paste / "empty.png", "");
  EXPECT_EQ(clipboard_write_image_path((paste / "empty.png").string()).error(), "clipboard image payload is empty");
}

// The attachment's path names a file of the application home outside the folders the front-end shows:
// refused, whatever the file is.
TEST_F(AttachmentsTest, ClipboardPathRefusesEverySecretFile) {
  refresh_path_scope_roots();
  for (const auto& row : test::app_home_secret_files()) {
    const std::filesystem::path p = home_.app_home() / row.path;
    // The file really exists, so the refusal cannot be confused with a missing path.
    write_file(p, "secret");
    EXPECT_EQ(clipboard_write_image_path(p.string()).error(), "path not allowed: outside trusted project or app data roots")
        << row.path;
  }
}

TEST_F(AttachmentsTest, PasteWritesARoundTrippingPng) {
  platform::clipboard_put_text("just text");
  // Text on the clipboard is no error: the call succeeds and carries no image.
  EXPECT_FALSE(clipboard_paste_image().value());
  auto img = sample_image();
  platform::clipboard_put_image(img);
  // Two pastes in a row may share a millisecond and must still end up in different files.
  auto first = clipboard_paste_image();
  auto second = clipboard_paste_image();
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_TRUE(std::regex_match((*first)->name, std::regex(R"(^\d{8}-\d{6}-\d{3}-paste\.png$)"))) << (*first)->name;
  EXPECT_NE((*first)->path, (*second)->path);
  EXPECT_TRUE(std::filesystem::exists((*first)->path));
  EXPECT_TRUE(std::filesystem::exists((*second)->path));
  const std::string bytes = test::read_file((*first)->path);
  EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
  auto back = decode_image_rgba(bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->width, 3u);
  EXPECT_EQ(back->rgba, img.rgba);

  // A 2 by 2 image needs 2 * 2 * 4 = 16 bytes, and "short" has 5.
  platform::clipboard_put_image({2, 2, "short"});
  EXPECT_EQ(clipboard_paste_image().error(), "clipboard image truncated (5 < 16)");
  platform::clipboard_set_available(false);
  EXPECT_EQ(clipboard_paste_image().error(), std::string("clipboard open: ") + platform::kClipboardUnsupportedText);
  // The switch outlives this test, so later clipboard tests would fail if it stayed off.
  platform::clipboard_set_available(true);
}

}  // namespace
}  // namespace morvet
