// The command dispatcher and the origin gate.
#include "commands/dispatcher.hpp"

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string_view>
#include <utility>

#include "commands/app_context.hpp"
#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "net/runtime.hpp"
#include "stores/session_writes.hpp"

namespace morvet {

namespace {

constexpr const char* kDispatcherTarget = "morvet_gui_lib::commands::dispatcher";

// A body's call, with a throw turned into the command's error (logged), whichever kind of body it is.
template <typename Call>
auto guarded_body_call(std::string_view command, Call&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const std::exception& e) {
    log::error(kDispatcherTarget, "command {} failed: {}", command, e.what());
    return fail(fmt::format("{}: {}", command, e.what()));
  }
}

// What a JSON value is, in the wording of the reader's messages.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string wrong_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

std::optional<std::string> check_unsigned(const Json& v, uint64_t max, std::string_view name) {
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > max) return fmt::format("invalid value: {}, expected {}", describe(v), name);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < 0 || static_cast<uint64_t>(i) > max) return fmt::format("invalid value: {}, expected {}", describe(v), name);
    return std::nullopt;
  }
  return wrong_type(v, name);
}

// The owning module decodes the record's fields; what is not an object (or, for a record read in its
// positional form too, an array) never reaches it, nor the placeholder of a command not built.
std::optional<std::string> check_record(std::string_view record, const Json& v) {
  if (v.is_object() || (v.is_array() && record_reads_positional_form(record))) return std::nullopt;
  return wrong_type(v, fmt::format("struct {}", record));
}

std::optional<std::string> check_identifier(std::string_view name, const Json& v) {
  if (!v.is_string()) return wrong_type(v, "a string");
  const auto variants = identifier_variants(name);
  const std::string text = v.get<std::string>();
  for (const auto& variant : variants) {
    if (variant == text) return std::nullopt;
  }
  std::string listed;
  for (const auto& variant : variants) listed += fmt::format("{}`{}`", listed.empty() ? "" : ", ", variant);
  return fmt::format("unknown variant `{}`, expected one of {}", text, listed);
}

// Keys that name files or folders: "path", "projectPath", "cwd", "relatives", "pluginDirs", "projectRoots"...
bool names_a_path(std::string_view key) {
  const std::string k = ascii_lower(key);
  for (const char* part : {"path", "relative", "cwd", "dir", "folder", "root", "filename"}) {
    if (k.find(part) != std::string::npos) return true;
  }
  return false;
}

// The system cuts a path at its first NUL byte, so what would be checked and what would be opened differ.
std::optional<std::string> check_path_text(const ArgSpec& a, const Json& v) {
  if (names_a_path(a.key) && v.get_ref<const std::string&>().find('\0') != std::string::npos)
    return std::string("a path must not contain a NUL byte");
  return std::nullopt;
}

std::optional<std::string> check_value(const ArgSpec& a, const Json& v) {
  switch (a.type) {
    case ArgType::Str:
      if (!v.is_string()) return wrong_type(v, "a string");
      return check_path_text(a, v);
    case ArgType::Bool:
      if (!v.is_boolean()) return wrong_type(v, "a boolean");
      return std::nullopt;
    case ArgType::U16: return check_unsigned(v, std::numeric_limits<uint16_t>::max(), "u16");
    case ArgType::U32: return check_unsigned(v, std::numeric_limits<uint32_t>::max(), "u32");
    case ArgType::U64: return check_unsigned(v, std::numeric_limits<uint64_t>::max(), "u64");
    case ArgType::F64:
      if (!v.is_number()) return wrong_type(v, "f64");
      return std::nullopt;
    case ArgType::StrList:
      if (!v.is_array()) return wrong_type(v, "a sequence");
      for (const auto& e : v) {
        if (!e.is_string()) return wrong_type(e, "a string");
        if (auto err = check_path_text(a, e)) return err;
      }
      return std::nullopt;
    case ArgType::Map:
      if (!v.is_object()) return wrong_type(v, "a map");
      for (const auto& [k, e] : v.items()) {
        if (!e.is_string()) return wrong_type(e, "a string");
      }
      return std::nullopt;
    case ArgType::Any: return std::nullopt;
    case ArgType::Record: return check_record(a.record, v);
    case ArgType::RecordList:
      if (!v.is_array()) return wrong_type(v, "a sequence");
      for (const auto& e : v) {
        if (auto err = check_record(a.record, e)) return err;
      }
      return std::nullopt;
    case ArgType::Ident: return check_identifier(a.record, v);
    case ArgType::IdentList:
      if (!v.is_array()) return wrong_type(v, "a sequence");
      for (const auto& e : v) {
        if (auto err = check_identifier(a.record, e)) return err;
      }
      return std::nullopt;
  }
  return std::nullopt;
}

bool state_present(StateKind kind, const AppContext& app) {
  switch (kind) {
    case StateKind::SessionManager: return app.sessions != nullptr;
    case StateKind::Mirror: return app.mirror != nullptr;
    case StateKind::Voice: return app.voice != nullptr;
    case StateKind::RemoteIm: return app.remote_im != nullptr;
  }
  return false;
}

// The commands that open a chat by the id they are given, and the key of that id. A chat deleted in this
// process is refused by its id before any of them runs, as a send of it is, so that no client still
// showing it brings it back (a new chat in its place, a record written again, its settings changed).
constexpr std::pair<std::string_view, std::string_view> kOpensChatById[] = {
    {"session_connect", "sessionId"},
    {"session_fork", "sourceId"},
    {"session_messages", "id"},
    {"session_rename", "id"},
    {"session_set_archived", "id"},
    {"session_set_extra_rules", "id"},
    {"session_set_fork_agent_session", "id"},
    {"session_set_json_schema", "id"},
    {"session_set_max_agent_turns", "id"},
    {"session_set_model", "sessionId"},
    {"session_set_no_ask_user", "id"},
    {"session_set_pinned", "id"},
    {"session_set_plugin_dirs", "id"},
    {"session_set_policy", "sessionId"},
    {"session_set_project", "id"},
    {"session_set_scheduled", "id"},
    {"session_set_system_prompt_override", "id"},
    {"session_set_worktree", "id"},
};

// "chat deleted: <id>" when the command opens a chat by an id whose delete began in this process.
Status refuse_deleted_chat(std::string_view command, const Json& args) {
  for (const auto& [name, key] : kOpensChatById) {
    if (name != command) continue;
    auto it = args.find(std::string(key));
    if (it != args.end() && it->is_string() && chat_delete_begun(it->get<std::string>()))
      return fail(fmt::format("chat deleted: {}", it->get<std::string>()));
  }
  return {};
}

}  // namespace

std::string not_available_text(std::string_view name) { return fmt::format("{}: not available in this build", name); }
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

Result<Json> decode_command_args(const CommandSpec& entry, const Json& args, bool raw_body) {
  Json out = Json::object();
  static const Json kEmpty = Json::object();
  const Json& obj = args.is_object() ? args : kEmpty;
  for (const ArgSpec& a : entry.args) {
    const std::string key(a.key);
    if (raw_body) {
      return fail(invalid_args_text(entry.name, key,
                                    fmt::format("command {} expected a value for key {} but the IPC call used a "
                                                "bytes payload",
                                                entry.name, key)));
    }
    auto it = obj.find(key);
    if (it == obj.end() || (a.optional && it->is_null())) {
      if (a.optional) continue;
      return fail(invalid_args_text(entry.name, key, fmt::format("command {} missing required key {}", entry.name, key)));
    }
    if (auto err = check_value(a, *it)) return fail(invalid_args_text(entry.name, key, *err));
    out[key] = *it;
  }
  return out;
}

// The commands taken and not yet answered, and whether new ones are refused.
struct Dispatcher::Taken {
  std::mutex mu;
  std::condition_variable answered;
  size_t count = 0;
  bool refusing = false;
};

namespace {

// One taken command, counted until the mark goes: after its answer, or with its task when that is dropped unrun.
struct TakenMark {
  explicit TakenMark(std::shared_ptr<Dispatcher::Taken> t) : taken(std::move(t)) {}
  TakenMark(const TakenMark&) = delete;
  TakenMark& operator=(const TakenMark&) = delete;
  ~TakenMark() {
    {
      std::lock_guard<std::mutex> g(taken->mu);
      --taken->count;
    }
    taken->answered.notify_all();
  }
  std::shared_ptr<Dispatcher::Taken> taken;
};

// The mark of a new command; none once new commands are refused.
std::shared_ptr<TakenMark> take_command(const std::shared_ptr<Dispatcher::Taken>& taken) {
  std::lock_guard<std::mutex> g(taken->mu);
  if (taken->refusing) return nullptr;
  ++taken->count;
  return std::make_shared<TakenMark>(taken);
}

}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<AppContext> app, CommandBodies bodies)
    : app_(std::move(app)),
      bodies_(std::make_shared<const CommandBodies>(std::move(bodies))),
      taken_(std::make_shared<Taken>()) {}

void Dispatcher::refuse_new_commands() const {
  std::lock_guard<std::mutex> g(taken_->mu);
  taken_->refusing = true;
}

size_t Dispatcher::wait_for_taken_commands(std::chrono::steady_clock::time_point until) const {
  std::unique_lock<std::mutex> g(taken_->mu);
  taken_->answered.wait_until(g, until, [&] { return taken_->count == 0; });
  return taken_->count;
}

Result<Json> Dispatcher::checked_args(const CommandSpec& entry, const InvokeRequest& request) const {
  for (const StateSpec& s : entry.states) {
    if (!state_present(s.kind, *app_)) {
      return fail(fmt::format("state not managed for field `{}` on command `{}`", s.key, entry.name));
    }
  }
  if (const auto& f = request.args_fault) return fail(invalid_args_text(entry.name, f->key, f->message));
  auto decoded = decode_command_args(entry, request.args, request.raw_body.has_value());
  if (!decoded) return decoded;
  if (auto refused = refuse_deleted_chat(entry.name, *decoded); !refused) return fail(refused.error());
  return decoded;
}

Result<Json> Dispatcher::run(const CommandSpec& entry, const InvokeRequest& request) const {
  auto decoded = checked_args(entry, request);
  if (!decoded) return fail(decoded.error());
  const CommandBody* body = bodies_->find(entry.name);
  if (body == nullptr) return fail(not_available_text(entry.name));
  return guarded_body_call(entry.name, [&] { return (*body)(*app_, *decoded, request.inv); });
}

void Dispatcher::answer(const CommandSpec& entry, const InvokeRequest& request, const InvokeReply& reply) const {
  const RawCommandBody* raw = reply.takes_raw_json() ? bodies_->find_raw(entry.name) : nullptr;
  if (raw == nullptr) {
    reply(run(entry, request));
    return;
  }
  auto decoded = checked_args(entry, request);
  if (!decoded) {
    reply(fail(decoded.error()));
    return;
  }
  Result<RawJsonReply> text = guarded_body_call(entry.name, [&] { return (*raw)(*app_, *decoded, request.inv); });
  if (!text) {
    reply(fail(text.error()));
    return;
  }
  reply.raw(std::move(*text));
}

bool Dispatcher::invoke(InvokeRequest request, InvokeReply reply) const {
  const CommandSpec* entry = find_command(request.command);
  if (entry == nullptr) return false;
  auto mark = take_command(taken_);
  if (!mark) {
    reply(fail(fmt::format("the application is quitting: `{}` was not run", entry->name)));
    return true;
  }
  if (entry->sync) {
    answer(*entry, request, reply);
    return true;
  }
  // The dispatcher object may be gone before the task runs only at process exit; the task keeps what it
  // needs alive itself.
  auto self = std::make_shared<Dispatcher>(*this);
  runtime::spawn_blocking([self, entry, req = std::move(request), reply = std::move(reply), mark = std::move(mark)] {
    self->answer(*entry, req, reply);
  });
  return true;
}

}  // namespace morvet
