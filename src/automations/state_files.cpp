// The always-on daemon's registry, fire state and heartbeat files: strict readers with empty
// defaults, and the atomic writer every file of the folder goes through.
#include "automations/state_files.hpp"

#include <unistd.h>

#include <system_error>

#include "core/file_io.hpp"
#include "core/json_strict.hpp"
#include "core/paths.hpp"
#include "core/store.hpp"

namespace morvet {

namespace {

// An object with the keys, or an array holding the values in the declared order.
const Json* member(const Json& j, size_t index, std::string_view key) {
  // An array is read by position, so each caller's index has to follow the declared field order.
  // An index past the end gives null, which read_u64 reports as a missing field.
  if (j.is_array()) return index < j.size() ? &j[index] : nullptr;
  return field(j, key);
}

// Throws instead of returning an error, so it is called inside the readers' try blocks. An object
// passes here whatever its keys are, and an absent one shows up only when its member is read. An
// array needs the exact length: a heartbeat array of four or six values is refused.
void expect_record(const Json& j, size_t fields, std::string_view what) {
  if (j.is_object()) return;
  if (j.is_array() && j.size() == fields) return;
  throw JsonReadError(fmt::format("invalid type: expected struct {}", what));
}

Result<Json> read_json_file(const std::filesystem::path& path) {
  auto text = read_whole_file(path, kSettingsFileCap);
  if (!text) return fail(text.error());
  return parse_json_strict(*text);
}

uint64_t read_u64(const Json* v, std::string_view name) {
  if (v == nullptr) throw JsonReadError(fmt::format("missing field `{}`", name));
  // A value held as unsigned passes on the first test, so the signed read runs only for signed
  // integers and cannot misread a large unsigned one. 7 is accepted; -1, 7.0 and "7" throw.
  if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<int64_t>() >= 0))
    throw JsonReadError(fmt::format("invalid type for `{}`: expected an unsigned integer", name));
  return v->get<uint64_t>();
}

}  // namespace

Json registry_to_json(const Registry& registry) {
  // Starting from an explicit array makes an empty registry come out as [] and not null, which
  // read_registry_file would refuse as not a sequence.
  Json list = Json::array();
  for (const auto& w : registry.workspaces)
    list.push_back(Json{{"root", w.root}, {"workspaceID", w.workspaceID}, {"registeredAt", w.registeredAt}});
  return Json{{"workspaces", std::move(list)}};
}

Json fire_state_to_json(const FireState& state) {
  Json fired = Json::object();
  for (const auto& [key, value] : state.lastFired) fired[key] = value;
  return Json{{"lastFired", std::move(fired)}};
}

Json heartbeat_to_json(const Heartbeat& h) {
  // These keys are the names read_heartbeat looks up, so the two must change together.
  return Json{{"pid", h.pid},
              {"version", h.version},
              {"lastTickAt", h.lastTickAt},
              {"registeredWorkspaces", h.registeredWorkspaces},
              {"runnableAutomations", h.runnableAutomations}};
}

std::filesystem::path automations_dir() { return app_home_dir() / "automations"; }

Result<Registry> read_registry_file(const std::filesystem::path& path) {
  auto j = read_json_file(path);
  if (!j) return fail(j.error());
  try {
    expect_record(*j, 1, "Registry");
    const Json* list = member(*j, 0, "workspaces");
    if (list == nullptr) throw JsonReadError("missing field `workspaces`");
    if (!list->is_array()) throw JsonReadError("invalid type for `workspaces`: expected a sequence");
    Registry out;
    // One bad workspace rejects the whole registry: the exception leaves the loop and the entries
    // gathered so far are dropped.
    for (const auto& w : *list) {
      expect_record(w, 3, "RegisteredWorkspace");
      // The braces fill RegisteredWorkspace in its declared order. All three members are strings,
      // so swapped values would still compile.
      out.workspaces.push_back({read_string(member(w, 0, "root"), "root"),
                                read_string(member(w, 1, "workspaceID"), "workspaceID"),
                                read_string(member(w, 2, "registeredAt"), "registeredAt")});
    }
    return out;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Registry load_workspace_registry() {
  auto r = read_registry_file(automations_dir() / "workspaces.json");
  // The error text is dropped here; a caller that must tell an empty registry from an unreadable
  // one needs read_registry_file.
  return r ? *r : Registry{};
}

FireState read_fire_state() {
  auto j = read_json_file(automations_dir() / "state.json");
  if (!j) return {};
  try {
    expect_record(*j, 1, "FireState");
    const Json* fired = member(*j, 0, "lastFired");
    if (fired == nullptr || !fired->is_object()) return {};
    FireState out;
    // A value that read_string refuses discards the entries already read too, because the catch
    // returns a fresh FireState.
    for (const auto& [key, value] : fired->items()) out.lastFired[key] = read_string(&value, key);
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<Heartbeat> read_heartbeat() {
  auto j = read_json_file(automations_dir() / "heartbeat.json");
  if (!j) return std::nullopt;
  try {
    expect_record(*j, 5, "Heartbeat");
    Heartbeat h;
    h.pid = read_u32(member(*j, 0, "pid"), "pid");
    h.version = read_string(member(*j, 1, "version"), "version");
    h.lastTickAt = read_string(member(*j, 2, "lastTickAt"), "lastTickAt");
    h.registeredWorkspaces = read_u64(member(*j, 3, "registeredWorkspaces"), "registeredWorkspaces");
    h.runnableAutomations = read_u64(member(*j, 4, "runnableAutomations"), "runnableAutomations");
    return h;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Status write_json_atomic(const std::filesystem::path& path, const Json& value) {
  // A bare file name has an empty parent path, so there is no folder to create.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  // The text is complete before the target is touched, so a value that cannot be serialized leaves
  // the existing file as it was.
  auto text = serialize_store_checked(value);
  if (!text) return fail(text.error());
  ReplaceFileOptions options;
  options.sync = true;
  options.bare_errors = true;
  return replace_file_atomically(path, *text, options);
}

}  // namespace morvet
