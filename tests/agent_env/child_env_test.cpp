// The PATH and HOME given to children.
#include <gtest/gtest.h>

#include "agent_env/child_env.hpp"
#include "core/process.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using test::ScopedEnv;
namespace fs = std::filesystem;

// Checks the PATH and HOME that a child process is given. The fixture unsets the conda and mamba
// variables, which could otherwise add folders from the machine running the tests. Each PATH test
// then sets its own variables and folders and compares the whole result of augment_child_path, so
// order and duplicates are checked as well as presence. The last test does the same for
// ensure_child_home_env.
class ChildEnv : public test::HomeTest {
 protected:
  ScopedEnv conda_prefix_{"CONDA_PREFIX", std::nullopt};
  ScopedEnv mamba_{"MAMBA_ROOT_PREFIX", std::nullopt};
  ScopedEnv conda_root_{"CONDA_ROOT", std::nullopt};
  ScopedEnv conda_exe_{"CONDA_EXE", std::nullopt};
  std::string h() const { return home_.home().string(); }
  // These folders follow the inherited PATH in this order, whether or not they exist; the string
  // fits whole only when PATH holds none of them.
  std::string base_tail() const {
    return h() + "/.zivo/bin:" + h() + "/.local/bin:" + h() + "/.cargo/bin:" + h() +
           "/.bun/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin";
  }
};

TEST_F(ChildEnv, RepeatedAndEmptyPiecesFallAway) {
  ScopedEnv path("PATH", "/usr/bin::/usr/bin:/custom");
  // /usr/bin keeps its first place and is therefore missing between /usr/local/bin and /bin.
  EXPECT_EQ(augment_child_path(), "/usr/bin:/custom:" + h() + "/.zivo/bin:" + h() + "/.local/bin:" + h() +
                                      "/.cargo/bin:" + h() + "/.bun/bin:/opt/homebrew/bin:/usr/local/bin:/bin");
}

TEST_F(ChildEnv, UnsetPathStartsWithTheHomeFoldersAndHomeEntryKeepsItsPlace) {
  {
    ScopedEnv path("PATH", std::nullopt);
    EXPECT_EQ(augment_child_path(), base_tail());
  }
  ScopedEnv path("PATH", h() + "/.cargo/bin:/x");
  EXPECT_EQ(augment_child_path(), h() + "/.cargo/bin:/x:" + h() + "/.zivo/bin:" + h() + "/.local/bin:" + h() +
                                      "/.bun/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin");
}

TEST_F(ChildEnv, CondaRootTakesItsPlaceOnceAndLinksCount) {
  ScopedEnv path("PATH", std::nullopt);
  const fs::path mini = home_.home() / "miniconda3";
  fs::create_directories(mini / "bin");
  fs::create_directories(home_.root() / "real-volta");
  fs::create_directories(home_.home() / ".volta");
  // ~/.volta/bin is only a link to a folder, which is enough for it to be added.
  fs::create_directory_symlink(home_.root() / "real-volta", home_.home() / ".volta" / "bin");
  fs::create_directories(home_.home() / ".pyenv" / "shims");
  // The trailing slash must not end up in the entry, which is expected as miniconda3/bin with a
  // single slash.
  ScopedEnv root("CONDA_ROOT", mini.string() + "/");
  // The conda root's bin comes before the table rows, and the table's ~/miniconda3/bin is not repeated.
  EXPECT_EQ(augment_child_path(), base_tail() + ":" + mini.string() + "/bin:" + h() + "/.pyenv/shims:" + h() +
                                      "/.volta/bin");
}

TEST_F(ChildEnv, CondaExeGivesItsFolderAndTheSiblingCondabin) {
  ScopedEnv path("PATH", std::nullopt);
  fs::create_directories(home_.root() / "mc/bin");
  fs::create_directories(home_.root() / "mc/condabin");
  // The conda program itself is never created; its folder and the condabin beside it are enough.
  ScopedEnv exe("CONDA_EXE", (home_.root() / "mc/bin/conda").string());
  EXPECT_EQ(augment_child_path(),
            base_tail() + ":" + (home_.root() / "mc/bin").string() + ":" + (home_.root() / "mc/condabin").string());
}

TEST_F(ChildEnv, NvmDefaultAlias) {
  ScopedEnv path("PATH", std::nullopt);
  fs::create_directories(home_.home() / ".nvm/versions/node/v20.1.0/bin");
  struct Case {
    std::string alias;
    bool added;
  } cases[] = {{"v20.1.0\n", true}, {"20\n", false}, {"lts/iron", false}, {"  \n", false}};
  // The alias has to name the version folder exactly once trimmed: "20" does not find v20.1.0, and
  // a blank alias adds nothing.
  for (const auto& c : cases) {
    test::write_file(home_.home() / ".nvm/alias/default", c.alias);
    const std::string expect = base_tail() + (c.added ? ":" + h() + "/.nvm/versions/node/v20.1.0/bin" : "");
    EXPECT_EQ(augment_child_path(), expect) << c.alias;
  }
}

TEST_F(ChildEnv, HomeIsGivenOnlyWhenTheWorkbenchHasNone) {
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> userprofile;
    std::optional<std::string> expect;
  } cases[] = {
      {"/somewhere", "/other", std::nullopt},
      {"", std::nullopt, std::nullopt},
      {std::nullopt, "/profile/dir", "/profile/dir"},
      {"", "/profile/dir", "/profile/dir"},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    ScopedEnv up("USERPROFILE", c.userprofile);
    Command cmd("/bin/true");
    // With HOME erased from the command, a value seen afterwards can only come from the call
    // below. An empty HOME in the process counts as none, and USERPROFILE then fills in.
    cmd.env.erase("HOME");
    ensure_child_home_env(cmd);
    EXPECT_EQ(cmd.env_value("HOME"), c.expect) << c.home.value_or("<unset>");
  }
}

}  // namespace
}  // namespace morvet
