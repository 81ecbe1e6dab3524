// The device link and bot link commands: status, sync and unlink of this computer's link to the
// membership account, and the threads of the maker's hosted bots.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "commands/args.hpp"
#include "commands/body.hpp"
#include "commands/dispatcher.hpp"
#include "commands/record_fields.hpp"
#include "device_link/bot_link.hpp"
#include "device_link/sync.hpp"
#include "device_link/unlink.hpp"

namespace morvet {

namespace {

// Translates the device link and bot thread commands into calls on the link code and their results
// into JSON. Sync, send and read take a record nested under the key "args", while the thread list
// reads its limit from the top level. Decoding finishes before any call is made, so a malformed
// request has no effect. For the sync cards, a missing openCards means none, a value that is not
// an array is refused, and the first bad card fails the whole request.
Result<std::vector<ProposedAction>> decode_open_cards(const Json& args) {
  const Json& record = args.at("args");
  RecordFieldReader r("cloud_device_sync", "args", record);
  std::vector<ProposedAction> cards;
  auto it = record.find("openCards");
  if (it == record.end()) return cards;
  if (!it->is_array()) return r.bad("invalid type for `openCards`: expected a sequence");
  for (const Json& value : *it) {
    auto card = deserialize_proposed_action(value);
    if (!card) return r.bad(card.error());
    cards.push_back(std::move(*card));
  }
  return cards;
}

// One undecodable card means no sync at all. The sync result itself has no failure branch here and
// goes straight into the answer.
Result<Json> cloud_device_sync(const Json& args) {
  auto cards = decode_open_cards(args);
  if (!cards) return fail(cards.error());
  return cloud_device_sync_result_json(sync_cloud_device(*cards));
}

// Answers with the status the unlink returns, so the caller needs no second status request.
Result<Json> cloud_device_unlink() {
  auto status = unlink_cloud_device();
  if (!status) return fail(status.error());
  return cloud_device_status_json(*status);
}

Result<Json> bot_thread_send(const Json& args) {
  RecordFieldReader r("bot_thread_send", "args", args.at("args"));
  // Fields are read in a fixed order and the first faulty one ends the command, so only one
  // problem is reported at a time.
  auto bot = r.text("botId");
  if (!bot) return fail(bot.error());
  auto thread = r.text("threadId");
  if (!thread) return fail(thread.error());
  auto text = r.text("text");
  if (!text) return fail(text.error());
  auto locale = r.opt_text("locale");
  // This tests whether the read failed; the value passed on below is the optional locale.
  if (!locale) return fail(locale.error());
  if (auto st = send_bot_message(*bot, *thread, *text, *locale); !st) return fail(st.error());
  // A sent message has no content to return, so success is a JSON null.
  return Json(nullptr);
}

Result<Json> bot_thread_read(const Json& args) {
  RecordFieldReader r("bot_thread_read", "args", args.at("args"));
  auto bot = r.text("botId");
  if (!bot) return fail(bot.error());
  auto thread = r.text("threadId");
  if (!thread) return fail(thread.error());
  auto messages = read_bot_thread(*bot, *thread);
  if (!messages) return fail(messages.error());
  // Starts as an array so that a thread without messages answers [] and not null.
  Json list = Json::array();
  for (const auto& m : *messages) list.push_back(bot_message_json(m));
  Json out = Json::object();
  // The ids are echoed from the request, which lets the caller match the answer to its thread.
  out["botId"] = *bot;
  out["threadId"] = *thread;
  out["messages"] = std::move(list);
  return out;
}

Result<Json> bot_threads_list(const Json& args) {
  // The limit stays optional and 64 bits wide, and is passed on without a default.
  auto threads = list_bot_threads(args::opt_u64(args, "limit"));
  if (!threads) return fail(threads.error());
  Json list = Json::array();
  for (const auto& t : *threads) list.push_back(bot_thread_summary_json(t));
  return list;
}

}  // namespace

void bind_device_link_commands(CommandBodies& b) {
  b.bind("cloud_device_status", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    return cloud_device_status_json(read_cloud_device_status());
  });
  // The helpers already return Result<Json>, so these lambdas need no return type, unlike the
  // status one, whose body yields plain Json.
  b.bind("cloud_device_sync", [](AppContext&, const Json& args, const Invocation&) { return cloud_device_sync(args); });
  b.bind("cloud_device_unlink", [](AppContext&, const Json&, const Invocation&) { return cloud_device_unlink(); });
  b.bind("bot_thread_send", [](AppContext&, const Json& args, const Invocation&) { return bot_thread_send(args); });
  b.bind("bot_thread_read", [](AppContext&, const Json& args, const Invocation&) { return bot_thread_read(args); });
  b.bind("bot_threads_list", [](AppContext&, const Json& args, const Invocation&) { return bot_threads_list(args); });
}

}  // namespace morvet
