// The picker commands' answers and registrations, and the file commands' JSON shapes.
#include <gtest/gtest.h>

#include <algorithm>

#include "commands/app_context.hpp"
#include "commands/files.hpp"
#include "platform/shell.hpp"
#include "stores/path_scope.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;
using namespace morvet::test;

// Runs the picker and file commands through the table that bind_files_commands fills, against a
// shell whose dialogs take their answers from a queue. A test queues an answer, or none for a
// cancelled dialog, calls a command by name, then checks the returned JSON and what was left in
// the shell's operation log or the allowed path lists. Those lists outlive a single test, so the
// checks look for particular paths rather than whole lists.
class FilesCmdsTest : public HomeTest {
 protected:
  FilesCmdsTest() {
    bind_files_commands(bodies_);
    app_.shell = shell_;
  }
  Result<Json> call(const std::string& name, const Json& args = Json::object()) {
    const CommandBody* body = bodies_.find(name);
    EXPECT_NE(body, nullptr) << name;
    return (*body)(app_, args, Invocation{});
  }
  TempDir cfg_;
  std::shared_ptr<platform::Shell> shell_ = std::make_shared<platform::Shell>(cfg_.path());
  CommandBodies bodies_;
  AppContext app_;
};

TEST_F(FilesCmdsTest, CancelledPickersAnswerNullOrEmpty) {
  EXPECT_TRUE(call("pick_directory")->is_null());
  EXPECT_TRUE(call("pick_attach_folder")->is_null());
  EXPECT_EQ(*call("pick_attach_files"), Json::array());
  auto ops = shell_->operations();
  // The logged operation shows that the dialog was really requested, which an empty answer alone
  // would not prove.
  EXPECT_NE(std::find(ops.begin(), ops.end(), "dialog.files 附加文件 / Attach files"), ops.end());
}

TEST_F(FilesCmdsTest, PickedFilesRegisterThemselvesAndAPickedFolderOnce) {
  TempDir d;
  std::vector<std::string> files;
  for (const char* n : {"a.png", "b.png", "c.png"}) {
    write_file(d.path() / n, "x");
    files.push_back((d.path() / n).string());
  }
  // Counted by content: an earlier test of this process may have filled the list to its cap.
  auto listed = [](const fs::path& root) {
    const auto roots = allowed_path_roots();
    return std::count(roots.begin(), roots.end(), root);
  };
  shell_->queue_dialog_answer(files);
  EXPECT_EQ(*call("pick_attach_files"), Json(files));
  // Each file alone, never their folder.
  EXPECT_EQ(listed(fs::canonical(d.path())), 0);
  const auto registered = allowed_path_files();
  for (const auto& f : files)
    EXPECT_NE(std::find(registered.begin(), registered.end(), fs::canonical(f)), registered.end());
  // The answer keeps the link's own spelling, while the allowed root is the canonical folder
  // behind it.
  fs::create_directory_symlink(d.path(), home_.root() / "via-link");
  // The second pass picks the same folder again, and the count below must still be 1.
  for (int i = 0; i < 2; ++i) {
    shell_->queue_dialog_answer(std::vector<std::string>{(home_.root() / "via-link").string()});
    EXPECT_EQ(*call("pick_directory"), Json((home_.root() / "via-link").string()));
  }
  EXPECT_EQ(allowed_path_roots().back(), fs::canonical(d.path())) << "the folder the link leads to";
  EXPECT_EQ(listed(fs::canonical(d.path())), 1);
}

TEST_F(FilesCmdsTest, RecordsAndErrorsThroughTheBodies) {
  EXPECT_EQ(call("path_open", {{"path", "file://"}}).error(), "empty path");
  write_file(home_.home() / "x.txt", "x");
  // Three inputs give one record: "" and "  " are dropped, and "~/x.txt" is expanded to the home
  // folder.
  auto classified = call("paths_classify", {{"paths", {"", "  ", "~/x.txt"}}});
  ASSERT_TRUE(classified);
  EXPECT_EQ(classified->dump(),
            Json::array({{{"path", (home_.home() / "x.txt").string()}, {"name", "x.txt"}, {"isDir", false}, {"exists", true}}})
                .dump());
  // The first 20 characters of the name are not checked; with a null suggestedName the rest must
  // be "paste.txt".
  EXPECT_EQ(call("save_temp_attachment", {{"bytesBase64", "aGk="}, {"suggestedName", nullptr}, {"mime", "text/plain"}})
                ->at("name")
                .get<std::string>()
                .substr(20),
            "paste.txt");
}

}  // namespace
}  // namespace morvet
