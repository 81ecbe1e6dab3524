// Running a test's body as a user without root's powers, so that permission checks are tested even
// where the tests run as root (as CI does).
#pragma once
#include <filesystem>
#include <functional>

namespace morvet::test {

// Runs `body` here when this process has no root powers. As root, it runs in a forked child that first
// hands `tree` (the folder holding every file the body touches) to the user "nobody" and then takes
// that user's ids for good; a failure inside the child fails the calling test.
void run_unprivileged(const std::filesystem::path& tree, const std::function<void()>& body);

}  // namespace morvet::test
