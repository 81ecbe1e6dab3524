// The short rest window of the files a test program writes, and the wait for it.
#pragma once
#include <chrono>

namespace morvet::test {

// Every test program's rest window and its bound (file_rest_timing), set before its first test.
inline constexpr std::chrono::milliseconds kTestFileRest{50};
inline constexpr std::chrono::milliseconds kTestFileRestBound{500};

// Sleeps until a file written before the call is at rest under the test window.
void wait_for_file_rest();

}  // namespace morvet::test
