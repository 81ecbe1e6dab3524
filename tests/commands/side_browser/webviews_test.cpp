// The side browser commands against the headless shell's webview records, and script evaluation.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commands/app_context.hpp"
#include "commands/side_browser.hpp"
#include "platform/shell.hpp"
#include "side_browser/page_script.hpp"
#include "side_browser/webviews.hpp"
#include "support/temp_home.hpp"

namespace morvet {
namespace {

using namespace morvet::test;
using namespace std::chrono_literals;

// The error text of a failed result, "" for a success.
template <class R>
std::string err(const R& r) {
  // The error is read on failure alone, so comparing with "" is a test for success and a mismatch
  // prints the refusal itself.
  return r ? std::string() : r.error();
}

// The defaulted comparison covers phase, label and url, which lets a test compare a whole recorded
// sequence, order included, in one expectation.
struct PageLoad {
  std::string phase, label, url;
  bool operator==(const PageLoad&) const = default;
};

// Commands run in-process against a headless shell that has one window, "main". Tests act through
// call() and create(), then check either the shell's webview records or the page-load events
// gathered in loads_.
class SideBrowserTest : public HomeTest {
 protected:
  SideBrowserTest() {
    bind_side_browser_commands(bodies_);
    app_.shell = shell_;
    EXPECT_TRUE(shell_->create_window({.label = "main", .title = "Morvet"}).has_value());
    // Events are appended in the order they arrive. loads_ keeps growing through a test, so a step
    // that counts events or reads front() needs it empty beforehand.
    shell_->subscribe([this](std::string_view event, const Json& p, const std::optional<std::string>&) {
      if (event == "side-browser://page-load") loads_.push_back({p["phase"], p["label"], p["url"]});
    });
  }
  // The looked-up body is dereferenced directly, so the name must be one that the constructor has
  // bound.
  Result<Json> call(const std::string& name, const Json& args = Json::object()) {
    return (*bodies_.find(name))(app_, args, Invocation{});
  }
  // The padded " main " makes every successful call also show that the window label is trimmed
  // before the lookup. Callers that test the window label or a clamped size build the arguments
  // themselves.
  Result<Json> create(const std::string& label, const std::string& url, double x = 0, double w = 300) {
    return call("side_browser_create", {{"label", label}, {"url", url}, {"windowLabel", " main "}, {"x", x},
                                        {"y", 10}, {"width", w}, {"height", 200}});
  }

  // Declared before shell_, whose initialiser reads its path: members are built in declaration
  // order, so moving this below shell_ would read an unbuilt object.
  TempDir cfg_;
  std::shared_ptr<platform::Shell> shell_ = std::make_shared<platform::Shell>(cfg_.path());
  CommandBodies bodies_;
  AppContext app_;
  std::vector<PageLoad> loads_;
};

TEST(SideBrowserRules, LabelAndUrlRules) {
  struct LabelCase {
    std::string label;
    const char* error;  // nullptr: accepted
  };
  // The prefix "resource-browser-" has 17 characters, so 17 + 80 = 97 is refused and 17 + 79 = 96
  // is the longest accepted. Outer spaces are trimmed, while an inner one is a character error. "
  // a/b:c_D-9 " passes because this check does not ask for the resource-browser prefix; create and
  // close do that.
  const LabelCase labels[] = {{"resource-browser-" + std::string(80, 'a'), "invalid webview label"},
                              {"resource-browser-" + std::string(79, 'a'), nullptr},
                              {"  ", "invalid webview label"},
                              {"resource-browser 1", "invalid webview label chars"},
                              {" a/b:c_D-9 ", nullptr},
                              {"é", "invalid webview label chars"}};
  for (const auto& c : labels) {
    auto st = validate_webview_label(c.label);
    if (c.error) EXPECT_EQ(err(st), c.error) << c.label;
    else EXPECT_TRUE(st.has_value()) << c.label;
  }
  struct UrlCase {
    const char* in;
    const char* want;  // the normalised text, or the error
    bool ok;
  };
  // Web addresses get a lower-case scheme and host, lose the default port 80 and have "/a/../b"
  // folded to "/b". In the data: case the space stays as it is in the path but becomes %20 in the
  // query, where the quote becomes %22; the backtick in the fragment becomes %60.
  const UrlCase urls[] = {{"javascript:alert(1)", "url scheme not allowed", false},
                          {"   ", "url empty", false},
                          {"ftp://x", "url scheme not allowed", false},
                          {" HTTPS://Example.COM ", "https://example.com/", true},
                          {"http://example.com:80/a/../b?q=1#f", "http://example.com/b?q=1#f", true},
                          {"about:blank", "about:blank", true},
                          {"data:text/html,<b>hi</b>", "data:text/html,<b>hi</b>", true},
                          // An opaque path escapes every byte past ASCII, as its query and fragment do theirs.
                          {"data:text/plain,h\xC3\xA9 \x7F?q=\xC3\xA9 \"#\xC3\xA9`",
                           "data:text/plain,h%C3%A9 %7F?q=%C3%A9%20%22#%C3%A9%60", true},
                          {"ABOUT:caf\xC3\xA9", "about:caf%C3%A9", true},
                          {"file:///tmp/x.html", "file:///tmp/x.html", true}};
  for (const auto& c : urls) {
    auto r = check_side_browser_url(c.in);
    // An unexpected refusal is wrapped as "<error>", so the failure message shows why the address
    // was turned down instead of an empty value.
    if (c.ok) EXPECT_EQ(r.value_or("<" + err(r) + ">"), c.want) << c.in;
    else EXPECT_EQ(err(r), c.want) << c.in;
  }
  // No host follows the scheme. Just the prefix is compared, which leaves the detail after it free
  // to vary.
  EXPECT_TRUE(err(check_side_browser_url("http://")).starts_with("bad url: ")) ;
}

TEST_F(SideBrowserTest, CreateReuseAndNavigateReportPageLoads) {
  ASSERT_TRUE(call("side_browser_create", {{"label", "resource-browser-1"}, {"url", "https://example.com"},
                                           {"windowLabel", "main"}, {"x", -20}, {"y", 5}, {"width", 10}, {"height", 0}})
                  .has_value());
  auto w = shell_->webview("resource-browser-1");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->window, "main");
  EXPECT_EQ(w->url, "https://example.com/");
  EXPECT_EQ(w->x, -20);
  // Width 10 and height 0 are both raised to 40, while the negative x above is kept as given.
  EXPECT_EQ(w->width, 40);
  EXPECT_EQ(w->height, 40);
  // The first event carries the address as the caller wrote it, without the final slash. The
  // started and finished pair after it carries the normalised form.
  EXPECT_EQ(loads_, (std::vector<PageLoad>{{"started", "resource-browser-1", "https://example.com"},
                                           {"started", "resource-browser-1", "https://example.com/"},
                                           {"finished", "resource-browser-1", "https://example.com/"}}));

  // Same normalised address: moved and resized, nothing loaded.
  loads_.clear();
  ASSERT_TRUE(create("resource-browser-1", "HTTPS://EXAMPLE.com/", 7, 500).has_value());
  EXPECT_TRUE(loads_.empty());
  EXPECT_EQ(shell_->webview("resource-browser-1")->x, 7);
  EXPECT_EQ(shell_->webview("resource-browser-1")->width, 500);
  EXPECT_EQ(shell_->webview_labels().size(), 1u);

  // A new address on a label in use navigates the existing webview rather than failing. loads_ was
  // empty before this call, so front() is its first event.
  ASSERT_TRUE(create("resource-browser-1", "https://example.org").has_value());
  EXPECT_EQ(loads_.front(), (PageLoad{"started", "resource-browser-1", "https://example.org"}));
  EXPECT_EQ(*call("side_browser_url", {{"label", "resource-browser-1"}}), Json("https://example.org/"));

  loads_.clear();
  ASSERT_TRUE(call("side_browser_navigate", {{"label", "resource-browser-1"}, {"url", "about:blank"}}).has_value());
  EXPECT_EQ(loads_.size(), 3u);
  // Both arguments are bad and the URL's error comes back, which fixes the order of the checks:
  // address first, then label.
  EXPECT_EQ(call("side_browser_navigate", {{"label", "bad label"}, {"url", "javascript:x"}}).error(),
            "url scheme not allowed");
  EXPECT_EQ(call("side_browser_navigate", {{"label", "resource-browser-9"}, {"url", "about:blank"}}).error(),
            "side browser webview not found: resource-browser-9");

  // Reload of a page whose address cannot be read still reloads.
  loads_.clear();
  shell_->set_webview_url_unreadable("resource-browser-1", true);
  ASSERT_TRUE(call("side_browser_reload", {{"label", "resource-browser-1"}}).has_value());
  ASSERT_FALSE(loads_.empty());
  // The unreadable address is reported as empty text, whereas side_browser_url fails in the same
  // state.
  EXPECT_EQ(loads_.front(), (PageLoad{"started", "resource-browser-1", ""}));
  EXPECT_TRUE(call("side_browser_url", {{"label", "resource-browser-1"}}).error().starts_with("url: "));
}

TEST_F(SideBrowserTest, CreateAndCloseRefusals) {
  EXPECT_EQ(create("main", "https://a.test").error(), "side browser label must start with resource-browser");
  EXPECT_EQ(create("resource-browser-1", "javascript:alert(1)").error(), "url scheme not allowed");
  // Spelled out because create() fixes the window label. Blank text gets its own error, and the
  // next call shows that the "not found" error quotes the trimmed name.
  EXPECT_EQ(call("side_browser_create", {{"label", "resource-browser-1"}, {"url", "https://a.test"},
                                         {"windowLabel", "   "}, {"x", 0}, {"y", 0}, {"width", 50}, {"height", 50}})
                .error(),
            "window_label empty");
  EXPECT_EQ(call("side_browser_create", {{"label", "resource-browser-1"}, {"url", "https://a.test"},
                                         {"windowLabel", " nope "}, {"x", 0}, {"y", 0}, {"width", 50}, {"height", 50}})
                .error(),
            "window not found: nope");
  EXPECT_TRUE(shell_->webview_labels().empty());

  EXPECT_EQ(call("side_browser_close", {{"label", "main"}}).error(), "side browser label must start with resource-browser");
  // Empty text fails the general label rule and not the prefix rule, so validity is checked before
  // the prefix.
  EXPECT_EQ(call("side_browser_close", {{"label", ""}}).error(), "invalid webview label");
  // Closing a webview that does not exist succeeds with null, the same answer as a real close, so
  // has_webview has to tell the two apart.
  EXPECT_EQ(*call("side_browser_close", {{"label", "resource-browser-x"}}), Json(nullptr));
  ASSERT_TRUE(create("resource-browser-x", "https://a.test").has_value());
  EXPECT_EQ(*call("side_browser_close", {{"label", "resource-browser-x"}}), Json(nullptr));
  EXPECT_FALSE(shell_->has_webview("resource-browser-x"));
}

TEST_F(SideBrowserTest, ListIsSortedByLabelBytesAndWebviewsGoWithTheirWindow) {
  EXPECT_EQ(*call("side_browser_list"), Json::array());
  // Bytes decide the order, not numbers: at the first difference '1' sorts before '2', so "-10" is
  // listed ahead of "-2" although it was created later.
  ASSERT_TRUE(create("resource-browser-2", "https://two.test").has_value());
  ASSERT_TRUE(create("resource-browser-10", "https://ten.test").has_value());
  // Made directly in the shell, past the command's prefix check. The list must leave it out, yet
  // it still has to go when its window is destroyed.
  ASSERT_TRUE(shell_->create_webview({.label = "other-view", .window = "main", .url = "https://o.test/"}).has_value());
  shell_->set_webview_url_unreadable("resource-browser-2", true);
  EXPECT_EQ(*call("side_browser_list"), Json::parse(R"([{"label":"resource-browser-10","url":"https://ten.test/"},
                                                         {"label":"resource-browser-2","url":null}])"));
  // A second webview never takes a label already in use.
  EXPECT_FALSE(shell_->create_webview({.label = "resource-browser-2", .window = "main", .url = "about:blank"}).has_value());
  shell_->destroy_window("main");
  EXPECT_TRUE(shell_->webview_labels().empty());
}

TEST_F(SideBrowserTest, ScriptEvaluationThroughThePageHost) {
  ASSERT_TRUE(create("resource-browser-1", "https://a.test").has_value());
  std::vector<std::thread> answering;
  std::shared_ptr<platform::ScriptResponder> held;
  // The script text selects how the page behaves. Responders that outlive this call are copied, by
  // the thread's capture or into held, because the parameter ends when the host returns.
  shell_->set_page_script_host([&](const std::string&, const std::string& script, platform::ScriptResponder respond) {
    if (script == "'abc'") answering.emplace_back([respond] { respond("\"abc\""); });  // from another thread
    else if (script == "42") respond("42");
    else if (script == "hold") held = std::make_shared<platform::ScriptResponder>(respond);
    else if (script == "drop") return;
    else respond("");
  });
  struct Case {
    std::string label, script;
    std::string want;
    bool ok;
  };
  // Size is measured before trimming: the maximum number of spaces plus "1" is one byte over and
  // refused, while "1" padded to exactly the maximum passes. That padded script is not equal to
  // "42" or any other known text, so the host answers "". Answers come back as raw text, which is
  // why 'abc' keeps its quotes.
  const Case cases[] = {
      {"resource-browser-1", "'abc'", "\"abc\"", true},
      {"resource-browser-1", "42", "42", true},
      {"resource-browser-1", "void 0", "", true},
      {"resource-browser-1", std::string(kSideBrowserScriptMaxBytes, ' ') + "1", "script too large", false},
      {"resource-browser-1", "1" + std::string(kSideBrowserScriptMaxBytes - 1, ' '), "", true},
      {"resource-browser-1", " \n\t ", "script empty", false},
      {"", "42", "invalid webview label", false},
      {"resource-browser-9", "42", "side browser webview not found: resource-browser-9", false},
      {"resource-browser-1", "drop", "eval timeout", false},
  };
  for (const auto& c : cases) {
    auto r = call("side_browser_eval", {{"label", c.label}, {"script", c.script}});
    if (c.ok) EXPECT_EQ(r.value_or(Json("<" + err(r) + ">")), Json(c.want)) << c.script.substr(0, 20);
    else EXPECT_EQ(err(r), c.want) << c.script.substr(0, 20);
  }
  // A joinable std::thread that is destroyed ends the process, so they are joined before the
  // vector goes away.
  for (auto& t : answering) t.join();

  // A page that never answers in time: the late answer is dropped.
  EXPECT_EQ(kSideBrowserEvalTimeout, 15s);
  // Called directly to pass a 100ms limit, which keeps this step from waiting for the command's
  // 15s.
  EXPECT_EQ(err(eval_side_browser_script(*shell_, "resource-browser-1", "hold", 100ms)), "eval timeout");
  ASSERT_TRUE(held);
  (*held)("\"late\"");

  auto snap = call("side_browser_snapshot", {{"label", "resource-browser-1"}});
  ASSERT_TRUE(snap.has_value());
  // The snapshot goes through the same script evaluation, so its script is the last one in the
  // webview's record.
  EXPECT_EQ(shell_->webview("resource-browser-1")->evaluated.back(), kSideBrowserSnapshotScript);
}

}  // namespace
}  // namespace morvet
