// The host image step of a turn: a prompt's images described for a text-only model, as a vision tool step.
#include "session_manager/host_image_step.hpp"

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

void restart_turn_clock(SessionCore& m, const std::string& sid) { touch_session_activity(m, sid); }
}  // namespace

void run_host_image_step(SessionCore& m, const AppHandle& app, const std::string& target, const std::string& turn_id,
                         const std::shared_ptr<HostImageDescriber>& describer, bool chinese_texts,
                         std::string& prompt_text) {
  // A stop made before the step (during the wait for the user's row) has left no prompt to describe the images for.
  bool turn_runs = false;
  (void)m.with_session_entry(target, [&](SessionEntry& e, SessionTier) { turn_runs = e.turn.runs(turn_id); });
  if (!turn_runs) return;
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

    std::string title(trim_unicode(texts.title));
    std::string content = fmt::format("tool_step|{}|{}|{}", status, "vision", title.empty() ? "vision" : title);
    auto detail = trim_unicode(d.detail);
    if (!detail.empty()) content += "\n" + utf8_first_chars(detail, 6000);
    ChatMessageStored row;
    row.id = "tool-" + tool_call_id;
    row.role = "tool";
    row.content = content;
    row.createdAt = journal_now();
    row.marker = "tool_step";
    row.isError = std::string_view(status) == "error" || std::string_view(status) == "failed";
    // After the user's message it follows, by the chat's writer (kept with it when the journal takes no write).
    // Held by the writer past this call: what it changes the row to is its own copy.
    const auto edit = [content, is_error = row.isError](ChatMessageStored& r) {
      if (!prefer_new_tool_title(r.content, content)) return false;
      r.content = content;
      r.marker = "tool_step";
      r.isError = is_error;
      return true;
    };
    std::shared_ptr<LentSave> step_save;
    bool stopped = false;
    if (!m.with_session_entry(target, [&](SessionEntry& e, SessionTier) {
          // A stop during the description has ended the turn and saved its marker: the step would land after it.
          if (!e.turn.runs(turn_id)) stopped = true;
          else save_step_row(e, app, StepWrite{row, edit}, &step_save);
        }))
      log::warn("morvet_gui_lib::session_manager::events", "vision step not journaled: session {} is gone", target);
    else if (stopped)
      log::info("morvet_gui_lib::session_manager::events", "vision step not journaled: session {}'s turn has ended",
                target);
    // Shown once it is the turn's: a stop made on seeing it lands after it.
    tool_event(status, trim_unicode(d.detail).empty() ? std::string(d.ok ? texts.done : texts.failed) : d.detail);
    start_lent_save(m, std::move(step_save));
    restart_turn_clock(m, target);
  } else if (describer) {
    prompt_text = describer->describe_prompt_images(nullptr, prompt_text).text;
  }
  (void)announced;
}

}  // namespace morvet
