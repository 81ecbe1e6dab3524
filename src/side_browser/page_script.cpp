// Script evaluation in a side-browser page, waiting for its answer with a deadline.
#include "side_browser/page_script.hpp"

#include <future>
#include <memory>

#include "core/text_util.hpp"
#include "side_browser/webview_rules.hpp"

namespace morvet {

const char* const kSideBrowserSnapshotScript =
    "(function(){try{return JSON.stringify({title:document.title||\"\",href:location.href||\"\","
    "readyState:document.readyState||\"\",text:((document.body&&document.body.innerText)||\"\").slice(0,8000)});}"
    "catch(e){return JSON.stringify({error:String(e)});}})()";

Result<std::string> eval_side_browser_script(platform::Shell& shell, const std::string& label,
                                             const std::string& script, std::chrono::milliseconds wait) {
  if (auto st = validate_webview_label(label); !st) return fail(st.error());
  if (trim_unicode(script).empty()) return fail("script empty");
  if (script.size() > kSideBrowserScriptMaxBytes) return fail("script too large");
  if (!shell.has_webview(label)) return fail("side browser webview not found: " + label);
  // The callback alone owns the promise: dropping it unanswered breaks the promise and ends the wait.
  auto promise = std::make_shared<std::promise<std::string>>();
  std::future<std::string> answer = promise->get_future();
  platform::ScriptResponder callback = [p = std::move(promise)](std::string result) {
    try {
      p->set_value(std::move(result));
    } catch (const std::future_error&) {
      // A second answer is dropped.
    }
  };
  if (auto st = shell.eval_webview(label, script, std::move(callback)); !st) return fail("eval: " + st.error());
  if (answer.wait_for(wait) != std::future_status::ready) return fail("eval timeout");
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return fail("eval timeout");
  }
}

}  // namespace morvet
