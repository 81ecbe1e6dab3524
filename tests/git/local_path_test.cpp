// The front-end path text reader that every git command puts its paths through.
#include <gtest/gtest.h>

#include "files/local_path.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

// Compares the reader's result with a table, with HOME fixed so the ~ rows have known answers.
// Broken escapes stay as text, so %zz%41 gives %zzA, but %ff%41 stays whole because its bytes are
// not valid UTF-8. A plus turns into a space in a+b%21, yet stays in a+b, which has no escape.
TEST(ResolveLocalPath, Table) {
  test::ScopedEnv home("HOME", "/home/u");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  \t ", ""},
      {" /repo/src/ ", "/repo/src"},
      {"/", "/"},
      {"src/a.rs", "src/a.rs"},
      {"file:///tmp/my%20dir/x", "/tmp/my dir/x"},
      {"file://localhost/tmp/a+b%21", "/tmp/a b!"},
      {"file:///tmp/a+b", "/tmp/a+b"},
      {"file://localhostdir", "dir"},
      {"file://server/x", "server/x"},
      {"file://", ""},
      {"FILE:///tmp/x", "FILE:///tmp/x"},
      {"file:///tmp/100%", "/tmp/100%"},
      {"file:///tmp/%zz%41", "/tmp/%zzA"},
      {"file:///tmp/%ff%41", "/tmp/%ff%41"},
      {"~", "/home/u"},
      {"~/", "/home/u"},
      {"~//proj", "/home/u/proj"},
      {"~\\proj", "/home/u/proj"},
      {"file://~/proj", "/home/u/proj"},
      {"~user/x", "~user/x"},
      {"a/~", "a/~"},
      {"\\\\?\\C:\\repo", "C:\\repo"},
      {"\\\\?\\UNC\\srv\\share", "\\\\srv\\share"},
      {"C:\\", "C:\\"},
      {"C:\\repo\\\\", "C:\\repo"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_local_path(c.in), c.out) << c.in;
}

// With HOME set to "/", plain joining would put two slashes in front of x.
TEST(ResolveLocalPath, HomeAtRootIsNotDoubled) {
  test::ScopedEnv home("HOME", "/");
  EXPECT_EQ(resolve_local_path("~/x"), "/x");
}

}  // namespace
}  // namespace morvet
