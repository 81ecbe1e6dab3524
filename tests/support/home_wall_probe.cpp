// The program the home_wall test runs: a test program (the shared test main included) whose one test
// writes where HOME_WALL_PROBE says: "user" into the HOME it was given, "own" into a home of the test's
// own, anything else nowhere.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/paths.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

TEST(HomeWallProbe, WritesWhereItIsTold) {
  const char* where = std::getenv("HOME_WALL_PROBE");
  const std::string w = where ? where : "";
  if (w == "user") {
    test::write_file(app_home_dir() / "sessions" / "probe" / "messages.json", "[]");
  } else if (w == "own") {
    test::TempHome home;
    test::write_file(app_home_dir() / "sessions" / "probe" / "messages.json", "[]");
    test::write_file(home.home() / ".config" / "probe", "x");
  }
}

}  // namespace
}  // namespace morvet
