// The editors, thumbnail and poster commands through the dispatcher: argument keys decoded, answers
// and error texts passed on.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "commands/app_context.hpp"
#include "commands/bindings.hpp"
#include "commands/dispatcher.hpp"
#include "core/base64.hpp"
#include "files/editors_catalog.hpp"
#include "files/editors_list.hpp"
#include "stores/path_scope.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace morvet::test;
using namespace std::chrono_literals;

// Runs the bodies bound by bind_all_commands() in a temporary home, with a small script standing
// in for an editor. SetUp() points the editor search at that home and clears the cached list, so
// the only editors found are those a test adds. TearDown() undoes this once the background scan is
// over. call() hides the callback and blocks until the answer arrives.
class EditorsMediaCmdsTest : public HomeTest {
 protected:
  void SetUp() override {
    set_editor_probe_root(home_.root());
    reset_editors_cache();
    refresh_path_scope_roots();
    CommandBodies b;
    bind_all_commands(b);
    dispatcher_ = std::make_unique<Dispatcher>(std::make_shared<AppContext>(), std::move(b));
  }
  void TearDown() override {
    // Waits up to 4 seconds, 400 steps of 10 ms, for a scan to end. One still running could fill
    // the cache again after the reset and carry this home's editors into the next test.
    for (int i = 0; i < 400 && editors_scan_in_progress(); ++i) std::this_thread::sleep_for(10ms);
    reset_editors_cache();
    set_editor_probe_root("/");
  }
  // The callback refers to the local promise, which is valid because get() does not return before
  // the answer is set. The name must be in the command table: an unknown one is never answered and
  // get() would not return.
  Result<Json> call(const std::string& name, const Json& args) {
    std::promise<Result<Json>> p;
    EXPECT_TRUE(dispatcher_->invoke({name, args, {}, {}}, [&](Result<Json> r) { p.set_value(std::move(r)); }));
    return p.get_future().get();
  }
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(EditorsMediaCmdsTest, CommandsAnswerThroughTheDispatcher) {
  const fs::path rec = home_.root() / "cursor.run";
  // The script writes its arguments one to a line into a temporary file and then renames it. The
  // record therefore appears complete, and the wait below cannot read half of it.
  home_.add_program("cursor", "for a in \"$@\"; do echo \"$a\"; done > '" + rec.string() + ".tmp'\n/bin/mv '" + rec.string() +
                                  ".tmp' '" + rec.string() + "'\n");
  // The path is resolved first because a temporary directory can lie behind a symbolic link, and
  // the recorded argument is compared character by character.
  const fs::path file = fs::canonical(home_.root()) / "a.txt";
  write_file(file, "x");

  auto list = call("editors_list", Json::object());
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ((*list)["editors"].size(), 1u);
  EXPECT_EQ((*list)["editors"][0]["id"], "cursor");

  auto opened = call("open_in_editor", Json{{"path", file.string()}, {"line", 12}, {"editor", "cursor"}});
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_TRUE(opened->is_null());
  // The command answers without waiting for the editor to finish, so the test polls for the record
  // for up to 5 seconds.
  for (int i = 0; i < 500 && !fs::exists(rec); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(read_file(rec), "-g\n" + file.string() + ":12\n");

  EXPECT_EQ(call("media_image_thumb", Json{{"pathOrUrl", "  "}}).error(), "empty path");
  EXPECT_EQ(call("media_video_poster", Json{{"path", " "}}).error(), "empty path");
  // The path is a real file and the base64 is valid, so what is refused is the content: 40 letters
  // do not begin like a JPEG.
  EXPECT_EQ(call("media_video_poster_save", Json{{"path", file.string()}, {"jpegBase64", base64_encode(std::string(40, 'p'))}})
                .error(),
            "not a jpeg");
}

}  // namespace
}  // namespace morvet
