// File classification for the viewer: kinds by extension, inline text limits, binary detection.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "files/preview.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::TempDir;
using test::write_file;

// Table-driven and single-case checks of how a file gets its kind and MIME type and what a preview
// carries. The name alone is checked first, with no file on disk; then classify_file runs on real
// files in a temporary directory, where size and content can change the outcome. The last test
// covers a missing file and modification times that have no positive value.
struct KindCase {
  const char* name;
  const char* kind;
  const char* mime;
};

TEST(FileKind, ByExtension) {
  // Matching ignores case and the last extension decides, so "a.tar.GZ" is an archive. Names with
  // nothing after the final dot, such as "trailing." and "..", fall back to plain text.
  const KindCase cases[] = {
      {"PHOTO.PNG", "image", "image/png"},      {".gitignore", "text", "text/plain"},
      {"Dockerfile", "text", "text/plain"},     {"app.dockerfile", "code", "text/plain"},
      {"notes.tsv", "csv", "text/tab-separated-values"}, {"clip.mkv", "video", "application/octet-stream"},
      {"a.tar.GZ", "archive", "application/octet-stream"}, {"x.jsonc", "json", "application/json"},
      {"trailing.", "text", "text/plain"},      {"..", "text", "text/plain"},
      {"r.doc", "office_legacy", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    FileKind k = file_kind_for_name(c.name);
    EXPECT_EQ(k.kind, c.kind) << c.name;
    EXPECT_EQ(k.mime, c.mime) << c.name;
  }
}

TEST(ClassifyFile, TextLimitsAndBinaryThreshold) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string content;
    std::string kind;
    bool truncated;
    size_t text_len;
  };
  // NUL bytes are written in by index, since a string built from a plain C literal would end at
  // the first one.
  std::string with_one_nul(49, 'a');
  with_one_nul[3] = '\0';
  std::string two_nuls(100, 'a');
  two_nuls[1] = two_nuls[2] = '\0';
  std::string three_nuls = two_nuls;
  three_nuls[3] = '\0';
  // The size limit is inclusive: exactly kInlineTextLimit bytes is not truncated. The binary cut
  // depends on the share of NULs, not their count: 2 in 100 (2%) stays text, while 1 in 49 (about
  // 2.04%) and 3 in 100 are binary.
  const Case cases[] = {
      {"empty.txt", "", "text", false, 0},
      {"exact.log", std::string(kInlineTextLimit, 'x'), "text", false, kInlineTextLimit},
      {"big.log", std::string(3000000, 'y'), "text", true, kInlineTextLimit},
      {"one.txt", with_one_nul, "binary", false, 0},
      {"two.txt", two_nuls, "text", false, 100},
      {"three.txt", three_nuls, "binary", false, 0},
  };
  for (const auto& c : cases) {
    write_file(dir.path() / c.name, c.content);
    auto p = classify_file(dir.path() / c.name, c.name);
    ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error();
    EXPECT_EQ(p->kind, c.kind) << c.name;
    EXPECT_EQ(p->truncated, c.truncated) << c.name;
    if (c.kind == "binary") {
      EXPECT_FALSE(p->text.has_value()) << c.name;
      EXPECT_EQ(*p->error, "binary file (no text preview)");
      EXPECT_EQ(p->mime, "application/octet-stream");
    } else {
      ASSERT_TRUE(p->text.has_value()) << c.name;
      EXPECT_EQ(p->text->size(), c.text_len) << c.name;
    }
  }
}

TEST(ClassifyFile, StreamedAndUnpreviewedKinds) {
  TempDir dir;
  write_file(dir.path() / "report.doc", "x");
  auto doc = classify_file(dir.path() / "report.doc", "report.doc");
  ASSERT_TRUE(doc);
  // By name alone a .doc is "office_legacy"; classify_file reports it as "binary" with an
  // explanatory error.
  EXPECT_EQ(doc->kind, "binary");
  EXPECT_EQ(doc->mime, "application/octet-stream");
  EXPECT_FALSE(doc->stream);
  EXPECT_EQ(*doc->error, "legacy .doc/.xls/.ppt is not supported \xE2\x80\x94 save as .docx/.xlsx/.pptx to preview");

  // A sparse 50 MB document: only its size is looked at.
  const auto big = dir.path() / "big.docx";
  write_file(big, "");
  // truncate only resizes an existing file, hence the empty write before it. 50,000,000 bytes
  // exceeds the 41,943,040 (40 * 1,048,576) named in the error.
  ASSERT_EQ(::truncate(big.c_str(), 50 * 1000 * 1000), 0);
  auto docx = classify_file(big, "big.docx");
  ASSERT_TRUE(docx);
  EXPECT_TRUE(docx->stream);
  EXPECT_TRUE(docx->truncated);
  EXPECT_EQ(*docx->error, "file too large for in-app office preview (>41943040 bytes)");

  write_file(dir.path() / "a.png", "\x89PNG");
  auto png = classify_file(dir.path() / "a.png", "a.png");
  ASSERT_TRUE(png);
  EXPECT_TRUE(png->stream);
  EXPECT_FALSE(png->text.has_value());

  Json j = *png;
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // Vector equality also checks order, so the JSON must keep this key sequence, and fields without
  // a value, like text here, must still appear.
  EXPECT_EQ(keys, (std::vector<std::string>{"relativePath", "name", "absolutePath", "size", "kind", "mime", "text",
                                            "base64", "stream", "truncated", "error", "mtimeMs"}));
}

TEST(ClassifyFile, MissingFileAndMtimeBeforeEpoch) {
  TempDir dir;
  auto missing = classify_file(dir.path() / "none.txt", "none.txt");
  ASSERT_FALSE(missing);
  // rfind with position 0 is a prefix test, leaving the rest of the message free.
  EXPECT_EQ(missing.error().rfind("stat: ", 0), 0u);
  write_file(dir.path() / "old.txt", "x");
  // 100 seconds before the epoch would be -100000 ms; the expected result is 0, the same as for a
  // missing file.
  struct utimbuf times {-100, -100};
  ASSERT_EQ(::utime((dir.path() / "old.txt").c_str(), &times), 0);
  EXPECT_EQ(file_mtime_ms(dir.path() / "old.txt"), 0u);
  EXPECT_EQ(file_mtime_ms(dir.path() / "none.txt"), 0u);
}

}  // namespace
}  // namespace morvet
