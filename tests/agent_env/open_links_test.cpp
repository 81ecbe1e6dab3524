// Opening checked links and revealing paths through a fake xdg-open.
#include <gtest/gtest.h>

#include "agent_env/helpers.hpp"
#include "agent_env/open_links.hpp"
#include "platform/opener.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

namespace fs = std::filesystem;

class OpenLinks : public test::HomeTest {
 protected:
  OpenLinks() {
    home_.add_program("xdg-open", "printf '%s|%s' \"$#\" \"$1\" > " + received().string() + ".tmp; /bin/mv " +
                                      received().string() + ".tmp " + received().string() + "\nexit 3\n");
  }
  fs::path received() const { return home_.root() / "opened"; }
};

TEST_F(OpenLinks, ChecksInOrderAndHandsTheTrimmedLinkOver) {
  struct Case {
    std::string url;
    std::optional<std::string> error;
    std::string opened;
  } cases[] = {
      {"", "empty url", ""},
      {" \n\t\u3000", "empty url", ""},
      {"HTTPS://example.com", "only http(s) URLs allowed", ""},
      {"file:///etc/passwd", "only http(s) URLs allowed", ""},
      {"ftp://a\nb", "only http(s) URLs allowed", ""},
      {"example.com", "only http(s) URLs allowed", ""},
      {"https://a\nb", "invalid url", ""},
      {"https://a\rb", "invalid url", ""},
      {std::string("https://a\0b", 11), "invalid url", ""},
      {" \n https://example.com/a b\tc \r\n", std::nullopt, "1|https://example.com/a b\tc"},
      {"http://", std::nullopt, "1|http://"},
  };
  for (const auto& c : cases) {
    fs::remove(received());
    Status s = check_open_url(c.url);
    if (c.error) {
      ASSERT_FALSE(s) << c.url;
      EXPECT_EQ(s.error(), *c.error) << c.url;
      EXPECT_FALSE(fs::exists(received()));
    } else {
      ASSERT_TRUE(s) << s.error();  // the opener's exit status 3 is not looked at
      EXPECT_EQ(test::read_file(received()), c.opened);
    }
  }
}

TEST_F(OpenLinks, MissingOpenerIsTheSystemError) {
  fs::remove(home_.bin() / "xdg-open");
  Status s = check_open_url("https://example.com");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "No such file or directory");
}

TEST_F(OpenLinks, RevealShowsTheFolderAndRefusesMissingPaths) {
  const fs::path missing = home_.root() / "nope" / "x.txt";
  Status s = reveal_in_finder(missing.string());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "path not found: " + missing.string());

  const fs::path file = home_.root() / "dir" / "file.txt";
  test::write_file(file, "x");
  ASSERT_TRUE(reveal_in_finder((home_.root() / "dir/./file.txt").string()));
  ASSERT_TRUE(test::wait_for_file(received()));
  EXPECT_EQ(test::read_file(received()), "1|" + (home_.root() / "dir").string());

  fs::remove(received());
  reveal_path_job((home_.root() / "dir").string());
  ASSERT_TRUE(test::wait_for_file(received()));
  EXPECT_EQ(test::read_file(received()), "1|" + (home_.root() / "dir").string());
  reveal_path_job(missing.string());  // nothing visible happens
}

}  // namespace
}  // namespace morvet
