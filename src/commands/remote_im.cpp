// The remote IM bridge's commands: the doctor report, the channel instances and their secrets, the
// connection test and the registration of a bot by phone.
#include <chrono>
#include <functional>
#include <mutex>

#include "commands/app_context.hpp"
#include "commands/body.hpp"
#include "core/text_util.hpp"
#include "remote_im/bridge.hpp"
#include "remote_im/bridge_status.hpp"
#include "remote_im/doctor.hpp"
#include "remote_im/registration_flow.hpp"
#include "remote_im/state.hpp"
#include "remote_im/validate.hpp"

namespace morvet {

namespace {

// Decodes, stores and removes chat-channel instances, and starts or stops the bridge that serves
// them. An instance's settings live in the channels file and its secrets in a separate store,
// joined by the instance id, so saving and deleting touch both in turn and then bring the bridge
// into line. Work on the bridge runs inside the state's `with_bridge`, which hands out the
// `BridgeState` that the start, stop and persist calls need. Bridge commands reply with the status
// taken after their step, and an absent `app.remote_im` makes them fail.
struct SaveInstanceRequest {
  ChannelInstanceDto instance;
  SecretFields secrets;
  bool connect_after_save = false;
};

// Decodes the whole body before anything is stored, so a malformed request changes neither file.
// All three fields are required, even when `secrets` is an empty object, and the first fault found
// is the one reported.
Result<SaveInstanceRequest> decode_save_request(const Json& body) {
  if (!body.is_object()) return fail("invalid args `body`: expected an object");
  SaveInstanceRequest r;
  auto inst = body.find("instance");
  if (inst == body.end()) return fail("invalid args `body`: missing field `instance`");
  auto d = parse_channel_instance(*inst);
  if (!d) return fail("invalid args `body`: " + d.error());
  r.instance = std::move(*d);
  auto sec = body.find("secrets");
  if (sec == body.end()) return fail("invalid args `body`: missing field `secrets`");
  if (!sec->is_object()) return fail("invalid args `body`: `secrets`: expected an object of strings");
  for (const auto& [name, value] : sec->items()) {
    // The refusal names the secret but leaves its value out of the error text.
    if (!value.is_string()) return fail("invalid args `body`: secret `" + name + "`: expected a string");
    r.secrets[name] = value.get<std::string>();
  }
  auto connect = body.find("connectAfterSave");
  if (connect == body.end()) return fail("invalid args `body`: missing field `connectAfterSave`");
  if (!connect->is_boolean()) return fail("invalid args `body`: `connectAfterSave`: expected a boolean");
  r.connect_after_save = connect->get<bool>();
  return r;
}

}  // namespace

// Must run with the bridge lock held, as the `locked` argument implies. The enabled flag is set
// and persisted before the start, so a start that fails does not turn the flag back off.
Status enable_and_start_bridge(AppContext& app, RemoteImState& state, BridgeState& locked) {
  locked.config.enabled = true;
  persist_bridge_config(locked);
  return start_im_bridge(state, locked, bridge_start_options_for(app));
}

Result<Json> remote_im_save_instance(AppContext& app, const Json& body) {
  auto req = decode_save_request(body);
  if (!req) return fail(req.error());
  ChannelInstanceDto stored = std::move(req->instance);
  // The id is the key in both stores, so it is checked before either one is written.
  if (!valid_instance_id(stored.id)) return fail("invalid instance id: " + stored.id);

  bool have_secrets = false;
  auto st = update_channel_secrets([&](ChannelSecrets& all) {
    SecretFields merged;
    // Merging starts from the secrets already stored, so fields the request leaves out survive the
    // save.
    if (auto it = all.find(stored.id); it != all.end()) merged = std::move(it->second);
    for (const auto& [name, value] : req->secrets) {
      std::string v(trim_unicode(value));
      // A blank value means "keep what is stored", not "clear it". With {a: "x"} stored, a request
      // of {a: " ", b: "y "} ends as {a: "x", b: "y"}.
      if (!v.empty()) merged[name] = std::move(v);
    }
    // Set inside the update because it depends on the merged result, and read after it to fill in
    // the instance's credential flag. An instance with no secrets gets no entry at all, not an
    // empty one.
    have_secrets = !merged.empty();
    if (have_secrets) {
      all[stored.id] = std::move(merged);
    } else {
      all.erase(stored.id);
    }
  });
  if (!st) return fail(st.error());

  // Stored secrets raise the flag; without them the value sent in the request stands. Status and
  // last error are then rewritten, so neither is taken from the client.
  if (have_secrets) stored.hasCredentials = true;
  stored.status = stored.hasCredentials ? "configured" : "unconfigured";
  stored.lastError.reset();
  st = update_channels_file([&](ChannelsFile& f) {
    // An instance with the same id is replaced in place and keeps its position in the list; a new
    // one goes to the end.
    auto it = std::find_if(f.instances.begin(), f.instances.end(),
                           [&](const ChannelInstanceDto& d) { return d.id == stored.id; });
    if (it != f.instances.end()) {
      *it = stored;
    } else {
      f.instances.push_back(stored);
    }
  });
  if (!st) return fail(st.error());

  // Connecting also switches the bridge on in its configuration, even if it was off before. A
  // failed start is ignored here because the instance is already saved, and the reply is the
  // stored instance either way.
  if (req->connect_after_save && stored.enabled && stored.hasCredentials && app.remote_im) {
    app.remote_im->with_bridge(
        [&](BridgeState& locked) { (void)enable_and_start_bridge(app, *app.remote_im, locked); });
  }
  return Json(stored);
}

// Removes the instance from the channels file first, then its secrets, then adjusts the bridge. An
// unknown id is no error: both removals simply find nothing. If the first write fails, the secrets
// are left untouched.
Result<Json> remote_im_delete_instance(AppContext& app, const std::string& id) {
  auto st = update_channels_file([&](ChannelsFile& f) {
    std::erase_if(f.instances, [&](const ChannelInstanceDto& d) { return d.id == id; });
  });
  if (!st) return fail(st.error());
  st = update_channel_secrets([&](ChannelSecrets& all) { all.erase(id); });
  if (!st) return fail(st.error());
  if (app.remote_im) {
    RemoteImState& state = *app.remote_im;
    state.with_bridge([&](BridgeState& locked) {
      // A bridge that is neither enabled nor running is left alone, so a deletion does not start
      // it.
      if (!locked.config.enabled && !state.running()) return;
      // Checked after both files are updated, so the deleted instance no longer counts. With
      // another channel ready the bridge is started again; with none it is stopped.
      if (any_channel_ready()) {
        (void)start_im_bridge(state, locked, bridge_start_options_for(app));
      } else {
        stop_im_bridge(state, locked, true);
      }
    });
  }
  return Json(nullptr);
}

namespace {

// Seconds since the Unix epoch; a clock set before 1970 gives 0, since a negative count would wrap
// to a huge unsigned number.
uint64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() > 0 ? static_cast<uint64_t>(s.count()) : 0;
}

// Runs `step` under the bridge control lock and answers the status built before the lock is let go.
Result<Json> with_bridge(AppContext& app, const std::function<Status(RemoteImState&, BridgeState&)>& step) {
  // The one null check for the commands that go through this helper; their steps can use the state
  // without testing it again.
  if (!app.remote_im) return fail("remote IM state not managed");
  RemoteImState& state = *app.remote_im;
  return state.with_bridge([&](BridgeState& locked) -> Result<Json> {
    if (auto st = step(state, locked); !st) return fail(st.error());
    return build_bridge_status(state, locked, unix_now());
  });
}

// Lenient, unlike the save request's decoding: a value of the wrong type counts as absent instead
// of being refused.
std::optional<bool> opt_bool(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

void bind_remote_im_commands(CommandBodies& b) {
  b.bind("remote_im_bridge_status", [](AppContext& app, const Json&, const Invocation&) -> Result<Json> {
    // A step that does nothing and succeeds, leaving just the status to be built under the lock.
    return with_bridge(app, [](RemoteImState&, BridgeState&) { return Status{}; });
  });
  b.bind("remote_im_bridge_start", [](AppContext& app, const Json&, const Invocation&) -> Result<Json> {
    return with_bridge(app, [&](RemoteImState& s, BridgeState& locked) {
      return start_im_bridge(s, locked, bridge_start_options_for(app));
    });
  });
  b.bind("remote_im_bridge_stop", [](AppContext& app, const Json&, const Invocation&) -> Result<Json> {
    return with_bridge(app, [](RemoteImState& s, BridgeState& locked) {
      stop_im_bridge(s, locked, true);
      return Status{};
    });
  });
  b.bind("remote_im_bridge_set_config", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    const auto enabled = opt_bool(args, "enabled");
    const auto yolo = opt_bool(args, "allowRemoteYolo");
    std::optional<std::string> lifecycle;
    if (auto it = args.find("lifecycle"); it != args.end() && it->is_string()) lifecycle = it->get<std::string>();
    return with_bridge(app, [&](RemoteImState& s, BridgeState& locked) {
      // Only fields that were sent are changed; the others keep their current values. All are
      // applied before the single persist, and before a start or stop that may depend on them.
      if (enabled) locked.config.enabled = *enabled;
      if (lifecycle) locked.config.lifecycle = *lifecycle;
      if (yolo) locked.config.allow_remote_yolo = *yolo;
      persist_bridge_config(locked);
      // An unset optional equals neither true nor false, so a request without `enabled` neither
      // starts nor stops the bridge. A start failure is dropped here, and the reply is the status.
      if (enabled == true) (void)start_im_bridge(s, locked, bridge_start_options_for(app));
      if (enabled == false) stop_im_bridge(s, locked, true);
      return Status{};
    });
  });
  b.bind("remote_im_bridge_reload", [](AppContext& app, const Json&, const Invocation&) -> Result<Json> {
    // Every instance is reloaded: the arguments select nothing.
    return with_bridge(app,
                       [&](RemoteImState& s, BridgeState& locked) { return enable_and_start_bridge(app, s, locked); });
  });
  b.bind("remote_im_doctor",
         [](AppContext&, const Json&, const Invocation&) -> Result<Json> { return Json(remote_im_doctor_report()); });
  b.bind("remote_im_list_instances", [](AppContext&, const Json&, const Invocation&) -> Result<Json> {
    Json out = Json::array();
    for (const auto& d : load_channels_file().instances) out.push_back(Json(d));
    return out;
  });
  b.bind("remote_im_save_instance", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    return remote_im_save_instance(app, args.at("body"));
  });
  b.bind("remote_im_delete_instance", [](AppContext& app, const Json& args, const Invocation&) -> Result<Json> {
    return remote_im_delete_instance(app, args.at("instanceId").get<std::string>());
  });
  b.bind("remote_im_test_connection", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    auto r = validate_instance(args.at("channel").get<std::string>(), args.at("instanceId").get<std::string>());
    if (!r) return fail(r.error());
    return Json(*r);
  });
  b.bind("remote_im_scan_begin", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    // Stays unset when `options` is absent or not an object, whereas an empty object gives an
    // engaged, empty map. Entries whose value is not a string are skipped without an error.
    std::optional<ScanOptions> options;
    if (auto it = args.find("options"); it != args.end() && it->is_object()) {
      options.emplace();
      for (const auto& [k, v] : it->items()) {
        if (v.is_string()) (*options)[k] = v.get<std::string>();
      }
    }
    auto r = scan_begin(args.at("channel").get<std::string>(), options);
    if (!r) return fail(r.error());
    return Json(*r);
  });
  b.bind("remote_im_scan_poll", [](AppContext&, const Json& args, const Invocation&) -> Result<Json> {
    auto r = scan_poll(args.at("channel").get<std::string>(), args.at("deviceCode").get<std::string>());
    if (!r) return fail(r.error());
    return Json(*r);
  });
}

}  // namespace morvet
