// The pre-warm slot's filling: one agent process spawned, initialized and authenticated ahead of a session.
#include "session_manager/prewarm.hpp"
#include "session_manager/tables.hpp"

#include <thread>

#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text_util.hpp"
#include "providers/config_tables.hpp"
#include "session_manager/agent_spawn.hpp"
#include "session_manager/process_transit.hpp"
#include "session_manager/resolved_prefs.hpp"
#include "session_manager/spawn_options.hpp"
#include "stores/settings.hpp"

namespace morvet {

namespace {
constexpr const char* kPrewarmTarget = "morvet_gui_lib::session_manager::connect";
}  // namespace

// Works in three steps: claim the slot by marking it Spawning, start and initialize the agent with
// no slot lock held, then put the process into the slot. Between the first and last step the
// process is tracked as in transit.
void prewarm_agent_process(const std::shared_ptr<SessionCore>& m, bool force) {
  std::optional<PrewarmedProcess> replaced;
  // The check and the claim share one hold of the slot, so two callers cannot both start a
  // process. The other tables are locked inside this hold, so code holding one of them must not
  // wait for the slot.
  const bool start = tables(*m).prewarm.with([&](PrewarmSlot& slot) {
    // Tested before `force`, so even a forced call leaves a spawn in progress alone.
    if (slot.kind == PrewarmSlot::Kind::Spawning) return false;
    if (slot.kind == PrewarmSlot::Kind::Ready && !force && slot.ready && slot.ready->client &&
        slot.ready->client->alive())
      return false;
    if (!force) {
      bool running = false;
      tables(*m).parked.with([&](auto& parked) {
        for (const auto& [k, v] : parked) running = running || (v.client && v.client->alive());
      });
      if (!running) {
        tables(*m).background.with([&](auto& background) {
          for (const auto& [k, v] : background) running = running || v.client_alive();
        });
      }
      if (!running) {
        // This `slot` is the live session's entry and hides the pre-warm slot of the outer lambda.
        tables(*m).live.with([&](auto& slot) { running = slot && slot->client_alive(); });
      }
      if (running) return false;
    }
    // Only moved out here; the process is ended after the slot's lock is released.
    if (slot.ready) replaced = std::move(slot.ready);
    slot = PrewarmSlot{PrewarmSlot::Kind::Spawning, Clock::now(), std::nullopt};
    return true;
  });
  if (!start) return;
  if (replaced) {
    // Out of the pool and ended in one move.
    if (force) end_agent_process(*m, replaced->client);
    replaced.reset();
  }
  // Gives the claim back. An early return that skipped it would leave the slot Spawning, and later
  // calls would be turned away.
  auto set_empty = [&] { tables(*m).prewarm.with([](PrewarmSlot& slot) { slot = PrewarmSlot{}; }); };
  const AppSettings settings = load_settings();
  auto cli = resolve_agent_cli_path(settings.manualCliPath);
  if (!cli) return set_empty();

  std::optional<std::string> latest;
  {
    std::optional<SessionMeta> best;
    for (auto& r : load_sessions_index()) {
      if (r.archived) continue;
      // The most recently updated chat that is not archived supplies the preferences. On equal
      // times the one earlier in the index stays, as the comparison is strict.
      if (!best || r.updatedAt > best->updatedAt) best = r;
    }
    if (best) latest = best->id;
  }
  const ResolvedComposerPrefs prefs = resolve_composer_prefs(std::nullopt, latest);
  const PermissionPolicy policy = parse_permission_policy(prefs.permissionPolicy);
  const std::string agent_model = resolve_agent_model_id(prefs.modelId);
  (void)ensure_general_workspace();
  const std::string cwd = path_text(general_workspace_dir());
  // A stored profile that does not parse falls back to "workspace".
  const std::string sandbox = parse_sandbox_profile(settings.sandboxProfile).value_or("workspace");

  AgentSpawnOptions opts;
  opts.model_id = agent_model;
  opts.reasoning_effort = prefs.effort;
  opts.mode = prefs.mode;
  opts.permission_policy = prefs.permissionPolicy;
  opts.sandbox_profile = sandbox;
  auto spawned = spawn_agent_with_settings(*cli, cwd, opts);
  if (!spawned) {
    log_emit(
        LogLevel::Warn, kPrewarmTarget, "prewarm spawn failed",
        {{"code", std::string(session_error_code_name(spawned.error().code))}, {"error", spawned.error().message}});
    return set_empty();
  }
  auto client = spawned->client;
  const std::string label = label_of_new_process();
  // The pre-warm's own until it lands in the pool, not counted by the limit, as the pool is not.
  hold_started_process(*m, client, label, false);
  // Started before `initialize`, so that events the agent sends during the handshake already have
  // a reader.
  start_events_task(m, m->events_app(), label, std::move(spawned->events));
  if (auto st = client->initialize(); !st) {
    log_emit(LogLevel::Warn, kPrewarmTarget, "prewarm init failed",
             {{"code", std::string(session_error_code_name(st.error().code))}, {"error", st.error().message}});
    // Ended and taken out of transit in one hold of the tier moves, so no other move finds it
    // running but tracked nowhere.
    tables(*m).tier_moves.with([&](TierMovesState&) {
      end_agent_process(*m, client);
      leave_transit(*m, client);
    });
    return set_empty();
  }
  PrewarmedProcess ready;
  ready.process_label = label;
  ready.effort = prefs.effort;
  ready.sandbox_profile = sandbox;
  // Keeps the id from the preferences, while the process itself was started with `agent_model`,
  // resolved from it.
  ready.model_id = prefs.modelId;
  ready.created_at = Clock::now();
  ready.client = client;
  ready.permission_policy = policy;
  // No session exists yet, so the signature is made from the working directory and an empty
  // SessionMeta.
  ready.spawn_signature = spawn_signature(cwd, SessionMeta{});
  ready.custom_route = custom_provider_model().has_value();
  // Into the pool in the move that ends its transit; a pool another pre-warm filled meanwhile (after a
  // recycle emptied it) keeps that one, and this one is ended.
  const bool landed = tables(*m).tier_moves.with([&](TierMovesState&) {
    leave_transit(*m, client);
    const bool free = tables(*m).prewarm.with([&](PrewarmSlot& slot) {
      // Only a live process keeps its place; a Ready slot whose client has died is overwritten.
      if (slot.kind == PrewarmSlot::Kind::Ready && slot.ready && slot.ready->client && slot.ready->client->alive())
        return false;
      slot = PrewarmSlot{PrewarmSlot::Kind::Ready, {}, std::move(ready)};
      return true;
    });
    if (!free) end_agent_process(*m, client);
    return free;
  });
  if (!landed) return;
  log_emit(LogLevel::Info, "session", "prewarm ready (spawn+init+auth, no session)", {});
}

void prewarm_after_startup(const std::shared_ptr<SessionCore>& m, std::chrono::milliseconds delay) {
  // The timer holds no ownership: if the core is gone when the delay ends, nothing runs. As
  // `force` is false, an agent process started during the delay also makes the call do nothing.
  std::weak_ptr<SessionCore> weak = m;
  tables(*m).prewarm_timer = runtime::run_after(delay, [weak] {
    if (auto m = weak.lock()) prewarm_agent_process(m, false);
  });
}

void cancel_startup_prewarm(SessionCore& m) { tables(m).prewarm_timer.cancel(); }

void stop_startup_prewarm(SessionCore& m) { tables(m).prewarm_timer.stop(); }

}  // namespace morvet
