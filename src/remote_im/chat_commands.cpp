// Slash commands, answers to pending picks and pressed menu buttons of chat scopes.
#include "remote_im/chat_commands.hpp"

#include <fmt/format.h>

#include "account/profiles.hpp"
#include "core/decimal.hpp"
#include "core/logging.hpp"
#include "core/text_util.hpp"
#include "remote_im/account_chat.hpp"
#include "remote_im/allow_list.hpp"
#include "remote_im/app_sessions.hpp"
#include "remote_im/control_plane.hpp"
#include "remote_im/menus.hpp"
#include "stores/message_journal.hpp"
#include "stores/redact.hpp"

namespace morvet {

namespace {

constexpr const char* kCommandTarget = "morvet_gui_lib::remote_im::chat_commands";

std::string project_name_of(const std::vector<TrustedProject>& projects, const ScopeBinding& b) {
  if (!b.projectId) return "";
  for (const auto& p : projects) {
    if (p.id == *b.projectId) return p.name;
  }
  return *b.projectId;
}

// A work folder as a chat may see it: the trusted project's name, else the folder's last name.
std::string chat_folder_label(const std::string& work_dir) {
  for (const auto& p : list_trusted_projects()) {
    if (p.path == work_dir) return p.name;
  }
  std::string name = fs::path(work_dir).filename().string();
  return name.empty() ? "-" : name;
}

std::string bound_reply(const ImEngine& e, const std::string& name) {
  return e.english() ? fmt::format("Bound **{}**\nNext message starts a **new** session.", name)
                     : fmt::format("已绑定 **{}**\n下一条消息将开启**新**会话。", name);
}

std::string resumed_reply(const ImEngine& e, const std::string& id) {
  return e.english() ? fmt::format("Resumed session `{}`. Continue chatting.", id) : fmt::format("已恢复会话 `{}`。继续对话即可。", id);
}

enum class MenuForm { FeishuCard, DingtalkCard, Telegram, Text };
MenuForm menu_form(const std::string& channel) {
  if (channel == "feishu" || channel == "lark") return MenuForm::FeishuCard;
  if (channel == "dingtalk") return MenuForm::DingtalkCard;
  if (channel == "telegram") return MenuForm::Telegram;
  return MenuForm::Text;
}

void send_menu_to(ImEngine& e, const InboundMessage& m, const Json& menu, const std::optional<std::string>& reply_to) {
  if (e.seams.send_menu) (void)e.seams.send_menu(*e.outbound, m.instance_id, m.chat_id, menu, reply_to);
}

void show_project_menu(ImEngine& e, const InboundMessage& m, const std::string& scope_key) {
  const auto projects = list_trusted_projects();
  if (projects.empty()) {
    (void)send_reply(e, m, project_menu_text(projects, e.reply_language));
    return;
  }
  PendingPick pick;
  pick.kind = PendingPick::Kind::Project;
  switch (menu_form(m.channel)) {
    case MenuForm::FeishuCard: send_menu_to(e, m, project_menu_feishu_card(projects, e.reply_language), m.message_id); break;
    case MenuForm::DingtalkCard: send_menu_to(e, m, project_menu_dingtalk_card(projects, e.reply_language), m.message_id); break;
    case MenuForm::Telegram: send_menu_to(e, m, project_menu_telegram(projects, e.reply_language, 0), m.message_id); break;
    case MenuForm::Text:
      remember_pending_pick(e, scope_key, m, pick);
      (void)send_reply(e, m, project_menu_text(projects, e.reply_language));
      return;
  }
  remember_pending_pick(e, scope_key, m, pick);
}

void show_session_menu(ImEngine& e, const InboundMessage& m, const std::string& scope_key,
                       const std::vector<SessionListEntry>& sessions) {
  if (sessions.empty()) {
    (void)send_reply(e, m, session_menu_text(sessions, e.reply_language));
    return;
  }
  PendingPick pick;
  pick.kind = PendingPick::Kind::Session;
  pick.sessions = sessions;
  switch (menu_form(m.channel)) {
    case MenuForm::FeishuCard: send_menu_to(e, m, session_menu_feishu_card(sessions, e.reply_language), m.message_id); break;
    case MenuForm::DingtalkCard: send_menu_to(e, m, session_menu_dingtalk_card(sessions, e.reply_language), m.message_id); break;
    case MenuForm::Telegram: send_menu_to(e, m, session_menu_telegram(sessions, e.reply_language, 0), m.message_id); break;
    case MenuForm::Text:
      remember_pending_pick(e, scope_key, m, pick);
      (void)send_reply(e, m, session_menu_text(sessions, e.reply_language));
      return;
  }
  remember_pending_pick(e, scope_key, m, pick);
}

void show_account_menu(ImEngine& e, const InboundMessage& m, const std::string& scope_key) {
  const AccountsIndex index = load_accounts_index();
  const auto rows = collect_account_rows(index.activeId, index.profiles, e);
  const std::string text = account_menu_text(rows, e.reply_language);
  if (!index.profiles.empty()) {
    PendingPick pick;
    pick.kind = PendingPick::Kind::Account;
    pick.accounts = index.profiles;
    remember_pending_pick(e, scope_key, m, pick);
  }
  if (m.channel == "telegram" && !index.profiles.empty())
    send_menu_to(e, m, account_menu_telegram(text, index.profiles, e.reply_language, 0), m.message_id);
  else
    (void)send_reply(e, m, text);
}

// Runs `job` on the engine's task pool, after the scope's running turn or task (one at a time per scope).
// Queued behind the scope's turn; a full queue is answered at once.
void run_scope_task(const std::shared_ptr<ImEngine>& engine, const InboundMessage& m, const std::string& scope_key,
                    std::function<void()> job) {
  if (submit_chat_task(engine, m, scope_key, ++engine->admitted_turns, std::move(job)) == TaskQueued::Full)
    reply_soon(engine, m, busy_reply(*engine), "busy:" + scope_key);
}

bool is_compact_marker(const ChatMessageStored& m) {
  return (m.marker && *m.marker == "context_compact") || starts_with(m.content, "context_compact|");
}

ContextCompactSnapshot read_compact_marker(const std::string& content) {
  ContextCompactSnapshot c;
  c.trigger = "auto";
  const size_t nl = content.find('\n');
  const std::string_view first = std::string_view(content).substr(0, nl);
  if (nl != std::string::npos) {
    std::string_view rest = trim_unicode(std::string_view(content).substr(nl + 1));
    if (!rest.empty()) c.summaryPreview = std::string(rest);
  }
  size_t start = 0;
  while (start <= first.size()) {
    const size_t bar = first.find('|', start);
    const std::string_view piece = first.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    if (piece == "manual" || piece == "auto") c.trigger = std::string(piece);
    else if (starts_with(piece, "tokens:")) {
      const std::string_view v = piece.substr(7);
      if (const size_t arrow = v.find("->"); arrow != std::string_view::npos) {
        c.tokensBefore = parse_decimal_u64(v.substr(0, arrow));
        c.tokensAfter = parse_decimal_u64(v.substr(arrow + 2));
      }
    } else if (starts_with(piece, "tokens_before:")) c.tokensBefore = parse_decimal_u64(piece.substr(14));
    else if (starts_with(piece, "tokens_after:")) c.tokensAfter = parse_decimal_u64(piece.substr(13));
    else if (starts_with(piece, "note:")) c.note = std::string(piece.substr(5));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return c;
}

std::string context_report(ImEngine& e, const std::string& scope_key, const std::string& default_dir) {
  const bool en = e.english();
  const ScopeBinding b = binding_snapshot(*e.bindings, scope_key, default_dir);
  const auto journal = load_messages(b.localSessionId);
  std::optional<size_t> j_index;
  for (size_t i = journal.size(); i-- > 0;) {
    if (is_compact_marker(journal[i])) {
      j_index = i;
      break;
    }
  }
  std::optional<ContextCompactSnapshot> j;
  if (j_index) j = read_compact_marker(journal[*j_index].content);
  const std::optional<ContextCompactSnapshot> c = b.lastCompact ? b.lastCompact : j;
  std::vector<std::string> lines{en ? "**Current session context**" : "**当前会话上下文**"};
  if (!b.agentSessionId && journal.empty()) {
    lines.push_back(en ? "- size: unavailable (no active agent session)" : "- 大小：暂无（当前没有 agent 会话）");
  } else {
    const auto& u = b.contextUsage;
    if (u && u->totalTokens) {
      lines.push_back(en ? fmt::format("- used: **{} tokens** (agent-reported)", format_thousands(*u->totalTokens))
                         : fmt::format("- 已用：**{} tokens**（agent 上报）", format_thousands(*u->totalTokens)));
    } else if (u) {
      lines.push_back(en ? "- used: total unavailable (partial agent report)" : "- 已用：总量暂无（agent 仅上报了部分指标）");
    } else if (c && !c->tokensAfter) {
      lines.push_back(en ? "- used: unavailable — the last compact event did not report token counts"
                         : "- 已用：暂无——最近一次压缩事件没有上报 token 数");
    } else if (c && j && j->tokensAfter) {
      const std::vector<ChatMessageStored> after(journal.begin() + static_cast<std::ptrdiff_t>(*j_index) + 1, journal.end());
      const uint64_t est = estimate_transcript_tokens(after);
      const uint64_t sum = *j->tokensAfter > UINT64_MAX - est ? UINT64_MAX : *j->tokensAfter + est;
      lines.push_back(en ? fmt::format("- used: **~{} tokens** (reported post-compact base + visible-message estimate)", format_thousands(sum))
                         : fmt::format("- 已用：**~{} tokens**（压缩后上报基线 + 后续可见消息估算）", format_thousands(sum)));
    } else if (c) {
      lines.push_back(en ? fmt::format("- last known: **{} tokens** after compact (current growth unavailable)", format_thousands(*c->tokensAfter))
                         : fmt::format("- 最近已知：压缩后 **{} tokens**（当前增量暂无）", format_thousands(*c->tokensAfter)));
    } else if (journal.empty()) {
      lines.push_back(en ? "- used: unavailable (send a message, then retry)" : "- 已用：暂无（发送一条消息后再试）");
    } else {
      const std::string est = format_thousands(estimate_transcript_tokens(journal));
      lines.push_back(en ? fmt::format("- used: **~{} tokens** (visible-message estimate, not model tokenizer output)", est)
                         : fmt::format("- 已用：**~{} tokens**（按可见消息估算，并非模型 tokenizer 精确值）", est));
    }
    if (u && (u->inputTokens || u->outputTokens)) {
      auto n = [](const std::optional<uint64_t>& v) { return v ? format_thousands(*v) : std::string("-"); };
      lines.push_back(fmt::format("- input / output: {} / {}", n(u->inputTokens), n(u->outputTokens)));
    }
  }
  if (c) {
    std::string detail;
    if (c->tokensBefore && c->tokensAfter)
      detail = fmt::format("{} → {} tokens", format_thousands(*c->tokensBefore), format_thousands(*c->tokensAfter));
    else if (c->tokensBefore) detail = fmt::format("before {} tokens", format_thousands(*c->tokensBefore));
    else if (c->tokensAfter) detail = fmt::format("after {} tokens", format_thousands(*c->tokensAfter));
    else detail = en ? "counts unavailable" : "未上报数值";
    lines.push_back(en ? fmt::format("- last compact: {} ({})", c->trigger, detail) : fmt::format("- 最近压缩：{}（{}）", c->trigger, detail));
  }
  if (b.agentSessionId) lines.push_back(fmt::format("- agent session: `{}`", *b.agentSessionId));
  return join_lines(lines);
}

void run_compact(ImEngine& e, const InboundMessage& m, const std::string& scope_key, const std::string& default_dir,
                 const std::optional<std::string>& note_arg) {
  const ScopeBinding b = binding_snapshot(*e.bindings, scope_key, default_dir);
  const std::string agent(b.agentSessionId ? trim_unicode(*b.agentSessionId) : "");
  if (agent.empty()) {
    (void)send_reply(e, m, e.text("当前没有可压缩的 agent 会话。请先发送一条消息，或使用 /r 恢复会话。",
                                  "No active agent session. Send a message or use /r first."));
    return;
  }
  const std::string note(note_arg ? trim_unicode(*note_arg) : "");
  const std::string prompt = note.empty() ? "/compact" : "/compact " + note;
  (void)send_reply(e, m, e.text("正在压缩当前会话…", "Compacting current session…"));
  std::optional<uint64_t> before;
  if (b.contextUsage && b.contextUsage->totalTokens) before = b.contextUsage->totalTokens;
  else if (b.lastCompact) before = b.lastCompact->tokensAfter;

  auto control = std::make_shared<AgentTurnControl>();
  AgentTurnResult r;
  {
    ScopeTurnRecord slot(e, scope_key, control);
    r = run_agent_turn(AgentTurnArgs{agent, b.workDir, prompt, e.allow_remote_yolo}, e.turn_time_limit, control);
  }
  if (r.error) {
    (void)send_reply(e, m, turn_failure_text(e.reply_language, classify_bridge_error(*r.error), *r.error));
    return;
  }
  const std::optional<uint64_t> usage_total = r.usage ? r.usage->totalTokens : std::nullopt;
  ContextCompactSnapshot s;
  if (r.compact) {
    s = *r.compact;
  } else {
    s.trigger = "manual";
    s.tokensBefore = before;
    s.tokensAfter = usage_total;
    if (!note.empty()) s.note = note;
  }
  if (!s.tokensBefore) s.tokensBefore = before;
  if (!s.tokensAfter) s.tokensAfter = usage_total;
  if (!s.note && !note.empty()) s.note = note;

  ScopeBinding nb = b;
  if (r.session_lost) nb.agentSessionId.reset();
  nb = binding_after_turn(nb, r.agent_session_id ? r.agent_session_id
                                                 : r.session_lost ? std::nullopt : std::optional<std::string>(agent));
  nb.lastCompact = s;
  if (r.usage) nb.contextUsage = r.usage;
  else if (s.tokensAfter) nb.contextUsage = ContextUsageSnapshot{s.tokensAfter, {}, {}, {}, {}, {}, "compact"};
  else nb.contextUsage.reset();
  save_scope_binding(*e.bindings, scope_key, nb);
  (void)append_compact_marker(e.seams.journal, nb, s, e.seams.events.get());
  const std::string delta = compact_delta_line(s.tokensBefore, s.tokensAfter);
  if (r.compact)
    (void)send_reply(e, m, e.english() ? fmt::format("Compaction completed.{}\nUse /context to inspect the current size.", delta)
                                       : fmt::format("会话压缩完成。{}\n可发送 /context 查看当前大小。", delta));
  else
    (void)send_reply(e, m, e.english() ? fmt::format("/compact was sent.{}\nThis CLI did not emit a compaction event; use /context to inspect the latest available size.", delta)
                                       : fmt::format("已发送 /compact。{}\n当前 CLI 未返回压缩事件，可发送 /context 查看最新可用大小。", delta));
}

void run_account_command(ImEngine& e, const InboundMessage& m, const std::string& scope_key, const std::optional<std::string>& query) {
  const AccountsIndex index = load_accounts_index();
  if (query) {
    if (index.profiles.empty()) {
      (void)send_reply(e, m, e.text("尚无已保存账号。请先在 Morvet GUI「设置 → 账号」登录或添加账号后再试。",
                                    "No saved accounts yet. Sign in / add accounts in Morvet GUI → Settings → Account, then try again."));
      return;
    }
    auto id = resolve_account_pick(index.profiles, *query);
    if (!id) {
      (void)send_reply(e, m, e.english() ? fmt::format("Account not found: `{}`. Send `/account` to list.", *query)
                                         : fmt::format("未找到账号：`{}`。发送 `/account` 查看列表。", *query));
      return;
    }
    clear_pending_picks(e, scope_key, m);
    request_account_switch(e, m, scope_key, *id);
    return;
  }
  (void)send_reply(e, m, e.text("正在拉取账号与额度…", "Loading accounts & quota…"));
  show_account_menu(e, m, scope_key);
}

}  // namespace

void run_slash_command(const std::shared_ptr<ImEngine>& engine, const SlashCommand& command, const InboundMessage& m,
                       const std::string& scope_key, const std::string& default_dir) {
  ImEngine& e = *engine;
  using K = SlashCommand::Kind;
  switch (command.kind) {
    case K::Help: (void)send_reply(e, m, help_text(e.reply_language)); return;
    case K::New: {
      const ScopeBinding old = binding_snapshot(*e.bindings, scope_key, default_dir);
      ScopeBinding fresh = new_scope_binding(old.workDir);
      fresh.projectId = old.projectId;
      save_scope_binding(*e.bindings, scope_key, fresh);
      (void)send_reply(e, m, e.english() ? fmt::format("New session: `{}`", fresh.localSessionId)
                                         : fmt::format("已开启新会话：`{}`", fresh.localSessionId));
      return;
    }
    case K::Whoami:
      (void)send_reply(e, m, fmt::format("**身份**\n- sender: `{}`\n- chat: `{}`\n- type: `{}`", m.sender_id, m.chat_id, m.chat_type));
      return;
    case K::Status: {
      const ScopeBinding b = binding_snapshot(*e.bindings, scope_key, default_dir);
      static constexpr const char* kModes[] = {"New", "Resume", "Continue"};
      (void)send_reply(e, m, fmt::format("**Status**\n- project: `{}`\n- work_dir: `{}`\n- agent_session: `{}`\n- mode: {}\n- turns: {}\n- zivo: `{}`\n- channel: `{}`",
                                         b.projectId.value_or("-"), chat_folder_label(b.workDir), b.agentSessionId.value_or("-"),
                                         kModes[static_cast<int>(b.pendingMode)], b.turnCount,
                                         fs::path(resolve_turn_cli()).filename().string(), m.channel));
      return;
    }
    case K::Stop: {
      // The flag stops the turn that runs now; the messages queued behind it each have their turn, whose
      // beginning lowers the flag again.
      const std::shared_ptr<AgentTurnControl> running = e.turns.stop_scope(scope_key);
      if (running) (void)running->stop();
      // The chat's turn that a reload let run on is the chat's running turn too.
      for (const auto& p : e.previous) {
        if (const std::shared_ptr<AgentTurnControl> before = p->turns.running_turn(scope_key)) (void)before->stop();
      }
      (void)send_reply(e, m, e.text("已发送中断信号（尽力而为）。", "Stop signal sent (best-effort)."));
      return;
    }
    case K::Unknown:
      (void)send_reply(e, m, e.english() ? fmt::format("Unknown command `/{}`. Send `/help`.", command.arg.value_or(""))
                                         : fmt::format("未知命令 `/{}`。发送 `/help` 查看。", command.arg.value_or("")));
      return;
    case K::Project: {
      const auto projects = list_trusted_projects();
      if (projects.empty()) {
        (void)send_reply(e, m, project_menu_text(projects, e.reply_language));
        return;
      }
      if (!command.arg) {
        show_project_menu(e, m, scope_key);
        return;
      }
      auto bound = resolve_project_pick(projects, *command.arg);
      if (!bound) {
        (void)send_reply(e, m, e.english() ? fmt::format("Not found: {}. Send /p again.", *command.arg)
                                           : fmt::format("未找到：{}。请重新发送 /p。", *command.arg));
        return;
      }
      save_scope_binding(*e.bindings, scope_key, *bound);
      (void)send_reply(e, m, bound_reply(e, project_name_of(projects, *bound)));
      return;
    }
    case K::Resume: {
      ScopeBinding b = binding_snapshot(*e.bindings, scope_key, default_dir);
      if (!b.projectId) {
        for (const auto& p : list_trusted_projects()) {
          if (p.path == b.workDir) {
            b.projectId = p.id;
            save_scope_binding(*e.bindings, scope_key, b);
            break;
          }
        }
        if (!b.projectId) {
          (void)send_reply(e, m, e.text("尚未绑定项目。请先发送 /p 选择项目。", "No project bound. Send /p first."));
          return;
        }
      }
      b = binding_snapshot(*e.bindings, scope_key, default_dir);
      const auto sessions = list_project_sessions(b.projectId);
      if (!command.arg) {
        show_session_menu(e, m, scope_key, sessions);
        return;
      }
      auto resumed = resolve_session_pick(b, sessions, *command.arg);
      if (!resumed) {
        (void)send_reply(e, m, e.english() ? fmt::format("Not found: {}. Send /r again. (No session was bound.)", *command.arg)
                                           : fmt::format("未找到：{}。请重新发送 /r。（未绑定任何会话）", *command.arg));
        return;
      }
      save_scope_binding(*e.bindings, scope_key, *resumed);
      (void)send_reply(e, m, resumed_reply(e, resumed->agentSessionId.value_or("")));
      return;
    }
    case K::Account:
      run_scope_task(engine, m, scope_key,
                     [engine, m, scope_key, q = command.arg] { run_account_command(*engine, m, scope_key, q); });
      return;
    case K::Context: (void)send_reply(e, m, context_report(e, scope_key, default_dir)); return;
    case K::Compact:
      run_scope_task(engine, m, scope_key, [engine, m, scope_key, default_dir, note = command.arg] {
        run_compact(*engine, m, scope_key, default_dir, note);
      });
      return;
  }
}

void answer_pending_pick(const std::shared_ptr<ImEngine>& engine, const InboundMessage& m, const PendingPick& pick,
                         const std::string& t, const std::string& scope_key, const std::string& sender_key,
                         const std::string& default_dir) {
  ImEngine& e = *engine;
  if (t == "0" || ascii_lower(t) == "cancel") {
    clear_pending_picks(e, scope_key, m);
    (void)send_reply(e, m, e.text("已取消。", "Cancelled."));
    return;
  }
  const ScopeBinding b = binding_snapshot(*e.bindings, scope_key, default_dir);
  switch (pick.kind) {
    case PendingPick::Kind::Project: {
      const auto projects = list_trusted_projects();
      auto bound = resolve_project_pick(projects, t);
      if (!bound) {
        log_emit(LogLevel::Warn, kCommandTarget, "remote_im: project text pick failed",
                 {{"pick", redact_secrets(t)}, {"err", redact_secrets(bound.error())}, {"n_projects", std::to_string(projects.size())}});
        (void)send_reply(e, m, e.english() ? fmt::format("Invalid pick `{}`. Send number (1–{}) or name, or 0 to cancel.", t, projects.size())
                                           : fmt::format("无效选择 `{}`。请发送序号（1–{}）或名称，或 0 取消。", utf8_first_chars(t, 40), projects.size()));
        return;
      }
      e.pending_picks.forget(scope_key);
      e.pending_picks.forget(sender_key);
      save_scope_binding(*e.bindings, scope_key, *bound);
      save_scope_binding(*e.bindings, sender_key, *bound);
      (void)send_reply(e, m, bound_reply(e, project_name_of(projects, *bound)));
      return;
    }
    case PendingPick::Kind::Session: {
      auto resumed = resolve_session_pick(b, pick.sessions, t);
      if (!resumed) {
        (void)send_reply(e, m, e.text("无效选择。请发送序号，或 0 取消。（未绑定任何会话）", "Invalid pick. Send number, or 0 to cancel. (No session was bound.)"));
        return;
      }
      e.pending_picks.forget(scope_key);
      save_scope_binding(*e.bindings, scope_key, *resumed);
      (void)send_reply(e, m, resumed_reply(e, resumed->agentSessionId.value_or(resumed->localSessionId)));
      return;
    }
    case PendingPick::Kind::Account: {
      auto id = resolve_account_pick(pick.accounts, t);
      if (!id) {
        (void)send_reply(e, m, e.english() ? fmt::format("Invalid pick `{}`. Send number (1–{}) or label, or 0 to cancel.", t, pick.accounts.size())
                                           : fmt::format("无效选择 `{}`。请发送序号（1–{}）或标签，或 0 取消。", utf8_first_chars(t, 40), pick.accounts.size()));
        return;
      }
      clear_pending_picks(e, scope_key, m);
      request_account_switch(e, m, scope_key, *id);
      return;
    }
    case PendingPick::Kind::ConfirmAccount: {
      clear_pending_picks(e, scope_key, m);
      const std::string answer = ascii_lower(t);
      if (answer != "yes" && answer != "y" && t != "确认" && t != "是") {
        (void)send_reply(e, m, e.text("已取消。", "Cancelled."));
        return;
      }
      run_scope_task(engine, m, scope_key,
                     [engine, m, id = pick.account_id] { switch_account_from_chat(*engine, id, m); });
      return;
    }
  }
}

namespace {

Status edit_menu_message(ImEngine& e, const InboundMessage& m, const Json& menu) {
  auto it = e.outbound->find(m.instance_id);
  if (it == e.outbound->end()) return fail(fmt::format("no outbound creds for {}", m.instance_id));
  if (it->second.channel != "telegram") {
    if (!e.seams.send_menu) return fail("no menu sender");
    return e.seams.send_menu(*e.outbound, m.instance_id, m.chat_id, menu, std::nullopt);
  }
  std::string_view digits = m.message_id;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  int64_t id = 0;
  if (digits.empty() || digits.size() > 18) return fail("invalid Telegram message_id");
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid Telegram message_id");
    id = id * 10 + (c - '0');
  }
  if (negative) id = -id;
  if (!e.seams.telegram_call) return fail("no Telegram caller");
  Json body{{"chat_id", m.chat_id},
            {"message_id", id},
            {"text", menu.contains("text") && menu["text"].is_string() ? menu["text"] : Json("Select:")},
            {"reply_markup", menu.contains("reply_markup") ? menu["reply_markup"] : Json{{"inline_keyboard", Json::array()}}}};
  return e.seams.telegram_call(it->second, "editMessageText", body);
}

void flip_menu_page(ImEngine& e, const InboundMessage& m, const std::string& scope_key, const ScopeBinding& b,
                    const std::string& kind, uint64_t page) {
  if (m.channel != "telegram") return;
  Json menu;
  if (kind == "project") {
    const auto projects = list_trusted_projects();
    if (projects.empty()) {
      (void)send_reply(e, m, project_menu_text(projects, e.reply_language));
      return;
    }
    remember_pending_pick(e, scope_key, m, PendingPick{PendingPick::Kind::Project, {}, {}, {}});
    menu = project_menu_telegram(projects, e.reply_language, page);
  } else if (kind == "session") {
    const auto sessions = list_project_sessions(b.projectId);
    if (sessions.empty()) {
      (void)send_reply(e, m, session_menu_text(sessions, e.reply_language));
      return;
    }
    remember_pending_pick(e, scope_key, m, PendingPick{PendingPick::Kind::Session, sessions, {}, {}});
    menu = session_menu_telegram(sessions, e.reply_language, page);
  } else if (kind == "account") {
    const AccountsIndex index = load_accounts_index();
    if (index.profiles.empty()) {
      (void)send_reply(e, m, e.text("尚无已保存账号。请先在 Morvet GUI 中添加账号。", "No saved accounts yet. Add accounts in Morvet GUI first."));
      return;
    }
    const auto rows = collect_account_rows(index.activeId, index.profiles, e);
    remember_pending_pick(e, scope_key, m, PendingPick{PendingPick::Kind::Account, {}, index.profiles, {}});
    menu = account_menu_telegram(account_menu_text(rows, e.reply_language), index.profiles, e.reply_language, page);
  } else {
    return;
  }
  if (!edit_menu_message(e, m, menu)) send_menu_to(e, m, menu, std::nullopt);
}

}  // namespace

void handle_card_action(const std::shared_ptr<ImEngine>& engine, const CardAction& action, const InboundMessage& m) {
  ImEngine& e = *engine;
  const std::optional<ChannelInstanceConfig> instance = find_engine_instance(e, m.instance_id);
  if (!instance) return;
  if (!sender_in_allow_from(instance->acl, m.sender_id)) {
    (void)send_reply(e, m, e.text("你不在 allow_from 白名单中。", "You are not on the allow_from list."));
    return;
  }
  const std::string scope_key = scope_key_of(m);
  const std::string sender_key = sender_key_of(m);
  const std::string default_dir = default_work_dir(instance->project_scope);
  std::optional<ScopeBinding> b = find_scope_binding(*e.bindings, scope_key);
  if (!b) b = find_scope_binding(*e.bindings, sender_key);
  if (!b) b = binding_snapshot(*e.bindings, scope_key, default_dir);
  if (action.kind == CardAction::Kind::Page) {
    flip_menu_page(e, m, scope_key, *b, action.menu, action.page);
    return;
  }
  e.pending_picks.forget(scope_key);
  e.pending_picks.forget(sender_key);
  switch (action.kind) {
    case CardAction::Kind::Project: {
      const auto projects = list_trusted_projects();
      auto bound = resolve_project_pick(projects, action.id);
      if (!bound) {
        (void)send_reply(e, m, e.text("未找到项目。请重新发送 /p。", "Project not found. Send /p again."));
        return;
      }
      save_scope_binding(*e.bindings, scope_key, *bound);
      save_scope_binding(*e.bindings, sender_key, *bound);
      (void)send_reply(e, m, bound_reply(e, project_name_of(projects, *bound)));
      return;
    }
    case CardAction::Kind::Session: {
      const auto sessions = b->projectId ? list_project_sessions(b->projectId) : std::vector<SessionListEntry>{};
      auto resumed = resolve_session_pick(*b, sessions, action.id);
      if (!resumed) {
        (void)send_reply(e, m, e.text("未找到会话。请重新发送 /r。", "Session not found. Send /r again."));
        return;
      }
      save_scope_binding(*e.bindings, scope_key, *resumed);
      (void)send_reply(e, m, resumed_reply(e, resumed->agentSessionId.value_or("")));
      return;
    }
    case CardAction::Kind::Account: {
      for (const auto& a : load_accounts_index().profiles) {
        if (a.id == action.id) {
          request_account_switch(e, m, scope_key, a.id);
          return;
        }
      }
      (void)send_reply(e, m, e.text("未找到账号。请重新发送 /account。", "Account not found. Send /account again."));
      return;
    }
    case CardAction::Kind::Cancel: (void)send_reply(e, m, e.text("已取消。", "Cancelled.")); return;
    case CardAction::Kind::Page: return;
  }
}

}  // namespace morvet
