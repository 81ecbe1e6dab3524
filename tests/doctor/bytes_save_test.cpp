// Saving exported bytes: the checks before the dialog, the names offered and the write.
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "doctor/bytes_save.hpp"
#include "platform/shell.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace morvet::test;

class BytesSave : public ::testing::Test {
 protected:
  Result<Json> save(std::string b64, std::string name = "a.txt") {
    return export_bytes_save(&shell_, ExportBytesRequest{std::move(b64), std::move(name), std::nullopt, std::nullopt, std::nullopt});
  }
  bool dialog_shown() const {
    for (const auto& op : shell_.operations()) {
      if (op.starts_with("dialog")) return true;
    }
    return false;
  }
  TempDir dir_, cfg_;
  platform::Shell shell_{cfg_.path()};
};

TEST_F(BytesSave, PayloadChecksComeBeforeTheDialog) {
  EXPECT_EQ(save("  ").error(), "export payload is empty");
  EXPECT_TRUE(save("YWJj").has_value());  // cancelled
  EXPECT_TRUE(save("YWI").error().starts_with("invalid base64: ")) << save("YWI").error();
  const std::string over = base64_encode(std::string(kExportBytesMax + 1, 'z'));
  EXPECT_EQ(save(over).error(), "export payload too large");
  EXPECT_EQ(shell_.operations().size(), 1u);
}

TEST_F(BytesSave, NamesAndExtensionsOffered) {
  EXPECT_EQ(export_file_name(" ../a\\b "), ".._a_b");
  EXPECT_EQ(export_file_name("  "), "export.bin");
  EXPECT_EQ(export_extensions(std::vector<std::string>{".csv", " ..TxT ", "", "."}),
            (std::vector<std::string>{"csv", "TxT"}));
  EXPECT_EQ(export_extensions(std::vector<std::string>{"", "."}), std::vector<std::string>{"bin"});
  EXPECT_EQ(export_extensions(std::nullopt), std::vector<std::string>{"bin"});
}

TEST_F(BytesSave, TheOldFileStaysWholeUntilTheNewOneIsComplete) {
  const fs::path target = dir_.path() / "out.bin";
  const fs::path witness = dir_.path() / "witness";
  write_file(target, "a good old file\n");
  fs::create_hard_link(target, witness);
  shell_.queue_dialog_answer(std::vector<std::string>{target.string()});
  ASSERT_TRUE(save("YWJj"));
  EXPECT_EQ(read_file(target), "abc");
  EXPECT_EQ(read_file(witness), "a good old file\n") << "written beside the old file, then renamed over it";
}

TEST_F(BytesSave, CancelThenWriteIntoANewFolder) {
  auto cancelled = save(" YWJj ");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, (Json{{"ok", false}, {"cancelled", true}, {"path", nullptr}}));
  const fs::path target = dir_.path() / "new" / "deeper" / "out.bin";
  shell_.queue_dialog_answer(std::vector<std::string>{target.string()});
  auto r = export_bytes_save(&shell_, ExportBytesRequest{base64_encode(std::string(kExportBytesMax, 'q')), "x",
                                                         std::string(" Title "), std::string(""), std::nullopt});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"ok", true}, {"cancelled", false}, {"path", target.string()}}));
  EXPECT_EQ(fs::file_size(target), kExportBytesMax);
  EXPECT_EQ(shell_.operations().back(), "dialog.files Title (x) | File: bin");
  write_file(dir_.path() / "plain", "x");
  shell_.queue_dialog_answer(std::vector<std::string>{(dir_.path() / "plain" / "out.bin").string()});
  EXPECT_TRUE(save("YWJj").error().starts_with("create parent dir: "));
}

}  // namespace
}  // namespace morvet
