// Rewind to a prompt: the checks, the agent's best-effort rewind, the journal cut and the index stamp.
#include "session_manager/rewind.hpp"
#include "session_manager/tables.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "acp/client.hpp"
#include "acp/mock.hpp"
#include "core/logging.hpp"
#include "stores/message_journal.hpp"
#include "stores/sessions_index.hpp"
#include "core/text_util.hpp"
#include "core/time_format.hpp"

namespace morvet {

namespace {

constexpr const char* kRewindSessionTarget = "session";

// How long a rewind waits, with no lock held, for its cut to be saved.
constexpr std::chrono::seconds kRewindCutWait{30};

bool running_turn(const SessionEntry& e) {
  return e.state == SessionState::Streaming || e.state == SessionState::AwaitingPermission || session_is_busy(e);
}

// A cut of the journal handed to the chat's writer: it runs after every save of the chat handed over before it
// and before any handed over after (a send's row among them), so the check its caller made under the entry's
// table lock still holds when it runs, and the disk's wait is the writer's, not the table's.
struct QueuedCut {
  QueuedJournalWrite write;
  // The rows kept; read once the write has ended.
  std::shared_ptr<size_t> kept;
};

using KeepRows = std::function<Result<std::vector<ChatMessageStored>>(std::vector<ChatMessageStored>)>;

// Called under the entry's table lock: a full queue refuses the cut rather than wait there.
Result<QueuedCut> queue_cut(SessionCore& m, const std::string& sid, KeepRows keep) {
  auto kept = std::make_shared<size_t>(0);
  auto queued = tables(m).journal_writers.submit_write(
      sid,
      [sid, keep = std::move(keep), kept]() -> Status {
        auto rows = keep(load_messages(sid));
        if (!rows) return fail(rows.error());
        if (auto st = save_messages(sid, *rows); !st) return st;
        *kept = rows->size();
        return {};
      },
      false);
  if (!queued) return fail("cannot rewind now: " + queued.error());
  return QueuedCut{std::move(*queued), std::move(kept)};
}

// Waits for the cut with no lock held, within its bound: the rows kept, or why not (a disk that has not
// answered is said so, the cut still queued).
Result<size_t> await_cut(const QueuedCut& cut) {
  if (auto st = cut.write.await(kRewindCutWait, "the rewind's cut of the journal"); !st) return fail(st.error());
  return *cut.kept;
}

}  // namespace

Result<Json> rewind_to_prompt_index(SessionCore& m, const AppHandle& app, uint32_t target, bool restore_files,
                                    const std::optional<std::string>& session_id) {
  std::string sid;
  bool live = false;
  std::string backend;
  std::shared_ptr<AcpClient> client;
  std::optional<std::string> agent_sid;
  if (auto st = tables(m).live.with([&](auto& slot) -> Status {
        if (session_id && !trim_unicode(*session_id).empty()) sid = *session_id;
        else if (slot) sid = slot->session_id;
        else return fail("no active session");
        if (slot && slot->session_id == sid) {
          if (running_turn(*slot)) return fail("cannot rewind while a turn is running");
          live = true;
          backend = slot->backend;
          client = slot->client;
          agent_sid = slot->meta.agentSessionId;
        }
        return {};
      });
      !st)
    return fail(st.error());
  // A background session mid-turn is refused too: its turn still writes to this journal.
  if (tables(m).background.with([&](auto& background) {
        auto it = background.find(sid);
        return it != background.end() && running_turn(it->second);
      }))
    return fail("cannot rewind while a turn is running");

  auto rows = load_messages(sid);
  size_t users = 0;
  for (const auto& r : rows) users += r.role == "user";
  if (users == 0) return fail("no user messages to rewind");
  if (target >= users) return fail(fmt::format("user prompt index out of range: {} (have {})", target, users));

  bool agent_ok = true;
  std::optional<std::string> agent_error;
  if (!live) {
    agent_ok = false;
    agent_error = "session not live; local journal only";
  } else if (runs_mock_agent(backend)) {
  } else if (!client) {
    agent_ok = false;
    agent_error = "agent not connected";
  } else if (!agent_sid) {
    return fail("chat has no agent session id");
  } else if (auto r = client->rewind_execute(*agent_sid, target, restore_files); !r) {
    agent_ok = false;
    agent_error = r.error();
    log_emit(LogLevel::Warn, kRewindSessionTarget, "agent rewind failed; applying local journal truncate only",
             {{"error", r.error()}});
  } else {
    log::info(kRewindSessionTarget, "rewind_to_prompt_index: agent rewound target={}", target);
  }

  // The cut is handed to the chat's writer under the session's table lock after a fresh check, so no turn can
  // begin (and queue its rows) between the check and the cut.
  auto cut = [&](const SessionEntry* e) -> Result<QueuedCut> {
    if (e && running_turn(*e)) return fail("cannot rewind while a turn is running");
    return queue_cut(
        m, sid, [target](std::vector<ChatMessageStored> rows) { return messages_before_user_prompt(rows, target); });
  };
  std::optional<Result<QueuedCut>> queued;
  tables(m).live.with([&](auto& slot) {
    if (slot && slot->session_id == sid) queued = cut(&*slot);
  });
  if (!queued) {
    queued = tables(m).background.with([&](auto& background) {
      auto it = background.find(sid);
      return cut(it != background.end() ? &it->second : nullptr);
    });
  }
  if (!*queued) return fail(queued->error());
  auto cut_kept = await_cut(**queued);
  if (!cut_kept) return fail(cut_kept.error());
  const size_t kept = *cut_kept;

  const UtcTime now = utc_now();
  bool stamped = false;
  (void)update_sessions_index([&](std::vector<SessionMeta>& records) -> Result<bool> {
    for (auto& r : records) {
      if (r.id != sid) continue;
      r.updatedAt = now;
      stamped = true;
      return true;
    }
    return false;
  });
  if (stamped && live) {
    tables(m).live.with([&](auto& slot) {
      if (slot && slot->session_id == sid) slot->meta.updatedAt = now;
    });
  }

  SessionSnapshot snap = build_session_snapshot(m);
  emit_session_snapshot(app, "session://state", snap);
  Json out = Json::object();
  out["snapshot"] = Json(snap);
  out["agentOk"] = agent_ok;
  out["agentError"] = agent_error ? Json(*agent_error) : Json(nullptr);
  out["localOk"] = true;
  out["keptCount"] = kept;
  return out;
}

Result<SessionSnapshot> rewind_drop_last_user_turn(SessionCore& m, const AppHandle& app,
                                                   const std::optional<std::string>& session_id) {
  std::string sid;
  std::shared_ptr<AcpClient> client;
  std::optional<std::string> agent_sid;
  size_t users = 0;
  if (auto st = tables(m).live.with([&](auto& slot) -> Status {
        if (!slot) return fail("no active session");
        if (session_id && *session_id != slot->session_id)
          return fail(fmt::format("CONNECT_FAILED: chat {} is not focused \u2014 reconnect and retry", *session_id));
        if (running_turn(*slot)) return fail("cannot edit while a turn is running");
        sid = slot->session_id;
        client = slot->client;
        agent_sid = slot->meta.agentSessionId;
        return {};
      });
      !st)
    return fail(st.error());
  // Read with no table lock held: the cut below checks the entry again under its lock.
  for (const auto& r : load_messages(sid)) users += r.role == "user";
  if (users == 0) return fail("no user message to rewind");

  // Only a session with an agent connection has an agent to rewind; one without (the mock agent's among
  // them) has its journal cut alone.
  if (client) {
    if (!agent_sid) return fail("chat has no agent session id");
    const uint32_t first = static_cast<uint32_t>(users >= 2 ? users - 2 : 0);
    const uint32_t second = static_cast<uint32_t>(users - 1);
    if (auto r = client->rewind_execute(*agent_sid, first, false)) {
      log::info(kRewindSessionTarget, "rewind_drop_last_user_turn: agent rewound target={} (user_turns={})",
                static_cast<int64_t>(users) - 2, users);
    } else {
      log_emit(LogLevel::Warn, kRewindSessionTarget,
               fmt::format("rewind_execute({}) failed; trying last-turn index {}", static_cast<int64_t>(users) - 2,
                           users - 1),
               {{"error", r.error()}});
      if (auto again = client->rewind_execute(*agent_sid, second, false); !again)
        log_emit(LogLevel::Warn, kRewindSessionTarget, "agent rewind failed; local journal still truncated",
                 {{"error", again.error()}});
    }
  }

  // The cut re-checks the live entry under its lock and is handed to the chat's writer there, so that no turn
  // can begin between check and cut.
  auto queued = tables(m).live.with([&](auto& slot) -> Result<QueuedCut> {
    if (slot && slot->session_id == sid && running_turn(*slot)) return fail("cannot edit while a turn is running");
    return queue_cut(m, sid, [](std::vector<ChatMessageStored> rows) -> Result<std::vector<ChatMessageStored>> {
      size_t cut = rows.size();
      for (size_t i = rows.size(); i-- > 0;) {
        if (rows[i].role == "user") {
          cut = i;
          break;
        }
      }
      rows.resize(cut);
      return rows;
    });
  });
  if (!queued) return fail(queued.error());
  if (auto kept = await_cut(*queued); !kept) return fail(kept.error());

  // Only the stamp is written back: the live copy of the record may be older than the index.
  const UtcTime now = utc_now();
  bool still_live = false;
  tables(m).live.with([&](auto& slot) {
    if (slot && slot->session_id == sid) {
      slot->meta.updatedAt = now;
      still_live = true;
    }
  });
  if (still_live) {
    (void)update_sessions_index([&](std::vector<SessionMeta>& records) -> Result<bool> {
      for (auto& r : records) {
        if (r.id != sid) continue;
        r.updatedAt = now;
        return true;
      }
      return false;
    });
  }

  SessionSnapshot snap = build_session_snapshot(m);
  emit_session_snapshot(app, "session://state", snap);
  return snap;
}

}  // namespace morvet
