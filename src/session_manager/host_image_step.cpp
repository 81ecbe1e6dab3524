// The host image step of a turn: a prompt's images described for a text-only model, as a vision tool step.
#include "session_manager/host_image_step.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "session_manager/tool_identity.hpp"
#include "session_manager/turn_journal.hpp"

namespace morvet {

namespace {
struct ImageTexts {
  const char* title;
  const char* starting;
  const char* working;
  const char* done;
  const char* failed;
};
constexpr ImageTexts kImageEn{"Recognizing image", "Working… please wait", "Working…", "Done", "Failed"};
constexpr ImageTexts kImageZh{"识别图片内容", "正在识别，请耐心等待…", "正在识别…", "识别完成", "识别失败"};

void restart_turn_clock(SessionManager& m, const std::string& sid) { touch_session_activity(m, sid); }
}  // namespace

void run_host_image_step(SessionManager& m, const AppHandle& app, const std::string& target,
                         const std::shared_ptr<HostImageDescriber>& describer, bool chinese_texts,
                         std::string& prompt_text) {
  const ImageTexts& texts = chinese_texts ? kImageZh : kImageEn;
  bool announced = false;
  std::string tool_call_id;
  if (describer && describer->main_model_is_text_only() &&
      !describer->extract_prompt_image_paths(prompt_text).empty()) {
    announced = true;
    tool_call_id = "host-vision-" + make_uuid_v4();
    auto tool_event = [&](const char* status, const std::string& detail) {
      emit_event(app, "session://tool",
                 Json{{"detail", detail},
                      {"kind", "vision"},
                      {"path", nullptr},
                      {"sessionId", target},
                      {"status", status},
                      {"title", texts.title},
                      {"toolCallId", tool_call_id}});
    };
    tool_event("in_progress", texts.starting);
    touch_session_activity(m, target);
    HostImageDescriber::Progress progress = [&](const std::string& p) {
      tool_event("in_progress", trim_unicode(p).empty() ? std::string(texts.working) : p);
      restart_turn_clock(m, target);
    };
    ImageDescription d = describer->describe_prompt_images(&progress, prompt_text);
    prompt_text = d.text;
    const char* status = d.ok ? "completed" : "failed";
    tool_event(status, trim_unicode(d.detail).empty() ? std::string(d.ok ? texts.done : texts.failed) : d.detail);

    std::string title(trim_unicode(texts.title));
    std::string content = fmt::format("tool_step|{}|{}|{}", status, "vision", title.empty() ? "vision" : title);
    auto detail = trim_unicode(d.detail);
    if (!detail.empty()) content += "\n" + utf8_first_chars(detail, 6000);
    const std::string row_id = "tool-" + tool_call_id;
    const bool is_error = std::string_view(status) == "error" || std::string_view(status) == "failed";
    auto rows = load_messages(target);
    auto it = std::find_if(rows.begin(), rows.end(), [&](const ChatMessageStored& r) { return r.id == row_id; });
    if (it != rows.end()) {
      if (prefer_new_tool_title(it->content, content)) {
        it->content = content;
        it->marker = "tool_step";
        it->isError = is_error;
        (void)save_messages(target, rows);
      }
    } else {
      ChatMessageStored row;
      row.id = row_id;
      row.role = "tool";
      row.content = content;
      row.createdAt = journal_now();
      row.marker = "tool_step";
      row.isError = is_error;
      if (auto st = upsert_session_message(target, row); !st)
        log::warn("morvet_gui_lib::session_manager::events", "journal save of the vision step failed session={}: {}",
                  target, st.error());
    }
    restart_turn_clock(m, target);
  } else if (describer) {
    prompt_text = describer->describe_prompt_images(nullptr, prompt_text).text;
  }
  (void)announced;
}

}  // namespace morvet
